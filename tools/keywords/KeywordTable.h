// The keyword tables of docs/configuration.md, generated from the rows of
// QV_CONFIG_KEYWORDS (lib/config/ConfigKeywords.h).
//
// Which programs read a keyword is found in the programs' sources: a read is
// a member of ConfigSettings reached through a name declared with that type
// (`settings.spool`, `settings().comm`, `d->settings.log`, a local
// `const ConfigSettings& s = ...; s.bin` or `auto& s = settings();`, a
// function returning one, `cfg().kbdd`) or a pointer to the member
// (`&ConfigSettings::acct`). The sources are read as tokens, with comments
// and literals dropped, so a member of another structure that happens to
// have the same name (`in.master`) is not taken for a read. The program is
// the folder the source is in. Names a header declares (a daemon's copy
// `settings`, `QvConfig::settings()`) count in every file; names a source
// declares (a local alias, a parameter) count in that file.
#ifndef QV_KEYWORDTABLE_H
#define QV_KEYWORDTABLE_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kwtable {

// A folder of the source tree and the name of the program (or of the reader)
// the table gives the reads found there; the first folder that holds a file
// names it.
struct ProgramDir {
    const char* dir;
    const char* label;
    bool daemon;  // a program that a reconfiguration (SIGHUP) reaches
};
const std::vector<ProgramDir>& programDirs();

// The code of a C++ source without comments, string and character literals.
std::string stripCode(const std::string& text);

// The names declared with the type ConfigSettings in `code` (variables,
// parameters, functions returning one). With `header`, only members and
// functions (followed by ";" or "("): parameters stay with their file.
void settingsNames(const std::string& code, bool header, std::set<std::string>& names);

// The members of ConfigSettings that `code` reads through one of `names`,
// among `members`.
std::set<std::string> membersRead(const std::string& code, const std::set<std::string>& names,
                                  const std::set<std::string>& members);

// The member of each keyword row (keyword name -> member name).
const std::map<std::string, std::string>& keywordMembers();

// Keyword name -> the labels of the programs whose sources under `root`
// read it, in the order of programDirs().
typedef std::map<std::string, std::vector<std::string>> Readers;
Readers readersOf(const std::string& root);

// `doc` with every block between "<!-- BEGIN KEYWORDS FIRST -->" and
// "<!-- END KEYWORDS -->" replaced by the table of the rows from FIRST up to
// the first keyword of the next block. Returns 0 with the reasons in `why`
// when the markers do not cover the rows in order, or when a row's SIGHUP
// column does not fit who reads it.
int generate(const std::string& doc, const Readers& readers, std::string& out, std::vector<std::string>& why);

}  // namespace kwtable

#endif
