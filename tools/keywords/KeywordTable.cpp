/*
 * Builds the keyword tables of a document from the keyword rows and from the program sources.
 * readersOf lists the sources, strips comments and literals, learns which names denote the
 * settings object and notes which settings members are accessed through them, giving each keyword
 * the labels of the programs that read it. generate takes that result, checks the document's
 * markers and each row's SIGHUP entry against it, and rewrites the text between the markers. The
 * C++ is matched token by token, not parsed, so scopes and types are unknown to it.
 */
#include "KeywordTable.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "ConfigKeywords.h"

namespace kwtable {

namespace {

bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

// Identifiers (and numbers) are one token each; "::" and "->" too; any
// other character that is not blank is a token of its own.
std::vector<std::string> tokens(const std::string& code) {
    // `a->b::c1` becomes a, ->, b, ::, c1. The two-character operators stay whole so that callers
    // can compare one token for a member access or a qualified name.
    std::vector<std::string> out;
    size_t i = 0, n = code.size();
    while (i < n) {
        char c = code[i];
        if (identChar(c)) {
            size_t j = i;
            while (j < n && identChar(code[j])) ++j;
            out.push_back(code.substr(i, j - i));
            i = j;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (i + 1 < n && ((c == ':' && code[i + 1] == ':') || (c == '-' && code[i + 1] == '>'))) {
            out.push_back(code.substr(i, 2));
            i += 2;
        } else {
            out.push_back(std::string(1, c));
            ++i;
        }
    }
    return out;
}

// Numbers are tokens as well, but start with a digit and so fail here.
bool isIdent(const std::string& t) { return !t.empty() && identStart(t[0]); }

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

bool isSource(const std::string& name) {
    for (const char* ext : {".h", ".hpp", ".cpp", ".cc"}) {
        size_t l = std::char_traits<char>::length(ext);
        // The name must be longer than the extension, so a file called just ".h" is no source.
        if (name.size() > l && name.compare(name.size() - l, l, ext) == 0) return true;
    }
    return false;
}

bool isHeader(const std::string& path) {
    return path.size() > 2 && (path.compare(path.size() - 2, 2, ".h") == 0 ||
                               (path.size() > 4 && path.compare(path.size() - 4, 4, ".hpp") == 0));
}

// The sources under `dir` (relative to `root`), sorted.
void listSources(const std::string& root, const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir((root + "/" + dir).c_str());
    // A folder that cannot be opened adds nothing and is not reported.
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    // Closed before the recursion, so that only one directory is open at a time however deep the
    // tree is.
    closedir(d);
    // readdir gives no fixed order; sorting keeps the result the same on each machine.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string rel = dir + "/" + name;
        struct stat st;
        if (stat((root + "/" + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            listSources(root, rel, out);
        else if (S_ISREG(st.st_mode) && isSource(name))
            out.push_back(rel);
    }
}

// The folder entry of a source, or null when no program folder holds it.
const ProgramDir* programOf(const std::string& rel) {
    // The first matching folder wins, so the order of programDirs() decides: lib/api/x.cpp belongs
    // to "commands" and not to "lib". The added slash keeps a folder such as "library" from
    // matching "lib".
    for (const ProgramDir& p : programDirs()) {
        std::string prefix = std::string(p.dir) + "/";
        if (rel.compare(0, prefix.size(), prefix) == 0) return &p;
    }
    return nullptr;
}

// The table itself names every member: it reads none of them.
bool isTheTable(const std::string& rel) {
    return rel == "lib/config/ConfigKeywords.h" || rel == "lib/config/ConfigKeywords.cpp";
}

// Limits that equal the ends of the int range are left out: 1 and INT_MAX give "number, 1 or
// more", 1 and 10 give "number, 1 to 10", and INT_MIN with INT_MAX just "number".
std::string kindText(const ConfigKeyword& k) {
    switch (k.kind) {
        case CFG_STRING:
            return "text";
        case CFG_BOOL:
            return "switch";
        case CFG_LIST:
            return "list";
        case CFG_DEBUG:
            return "debug";
        case CFG_INT64:
            return k.min_value == 0 ? "size" : "size, " + std::to_string(k.min_value) + " or more";
        case CFG_INT:
            if (k.min_value <= INT_MIN && k.max_value >= INT_MAX) return "number";
            if (k.max_value >= INT_MAX) return "number, " + std::to_string(k.min_value) + " or more";
            return "number, " + std::to_string(k.min_value) + " to " + std::to_string(k.max_value);
    }
    return "text";
}

const char* reconfigText(ConfigReconfig r) {
    switch (r) {
        case CFG_HUP_YES:
            return "yes";
        case CFG_HUP_NO:
            return "no";
        case CFG_HUP_PART:
            return "partly";
        case CFG_HUP_NONE:
            break;
    }
    return "—";
}

// A table cell: "|" would end it.
std::string cell(const std::string& text) {
    // `a|b` comes out as `a\|b`, which Markdown shows as a plain bar within the cell.
    std::string out;
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// The trailing space belongs to the marker: the name of the block's first keyword follows directly
// after it.
const char* const kBegin = "<!-- BEGIN KEYWORDS ";
const char* const kEnd = "<!-- END KEYWORDS -->";

}  // namespace

// Nested folders must stand before the folder that holds them, because programOf takes the first
// match. Folders may share a label, as the two "commands" entries do, but then need the same
// daemon flag: generate keeps one flag per label.
const std::vector<ProgramDir>& programDirs() {
    static const std::vector<ProgramDir> dirs = {
        {"master", "master", true},
        {"resmgr", "resource manager", true},
        {"regmgr", "region manager", true},
        {"configurator", "configurator", true},
        {"commands", "commands", false},
        {"schedd", "user proxy", false},
        // The client interface of the commands.
        {"lib/api", "commands", false},
        // The reading of the configuration into the cluster object, in
        // every program.
        {"lib/config", "configuration reader", true},
        {"lib", "core library", true},
        {"db", "database library", true},
    };
    return dirs;
}

std::string stripCode(const std::string& text) {
    std::string out;
    size_t i = 0, n = text.size();
    out.reserve(n);
    while (i < n) {
        char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            size_t e = text.find("*/", i + 2);
            i = e == std::string::npos ? n : e + 2;
            out += ' ';
        } else if (c == 'R' && i + 1 < n && text[i + 1] == '"' && (i == 0 || !identChar(text[i - 1]))) {
            // R"delim( ... )delim"
            size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            // The delimiter is the text between the quote and the parenthesis: for `R"x(` the
            // literal ends at `)x"`, and quotes or backslashes before that mean nothing.
            std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            size_t e = text.find(close, open + 1);
            i = e == std::string::npos ? n : e + close.size();
            out += " \"\" ";
        } else if (c == '"' || (c == '\'' && (i == 0 || !identChar(text[i - 1])))) {
            // A quote after a digit is a digit separator, not a literal.
            ++i;
            while (i < n && text[i] != c && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
            ++i;
            out += " \"\" ";
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Collects the variables and functions declared with the settings type: `const ConfigSettings& s =
// x;` gives s. The token after the name decides. For a header just ";" and "(" are accepted, since
// its names are later applied to every source and a parameter name from there would match
// unrelated variables.
void settingsNames(const std::string& code, bool header, std::set<std::string>& names) {
    std::vector<std::string> t = tokens(code);
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != "ConfigSettings") continue;
        size_t j = i + 1;
        while (j < t.size() && (t[j] == "const" || t[j] == "&" || t[j] == "*")) ++j;
        if (j >= t.size() || !isIdent(t[j])) continue;
        // A qualified name (`Master::settings`) declares its last part.
        while (j + 2 < t.size() && t[j + 1] == "::" && isIdent(t[j + 2])) j += 2;
        if (j + 1 >= t.size()) continue;
        const std::string& next = t[j + 1];
        bool member = next == ";" || next == "(";
        bool local = member || next == "=" || next == "," || next == ")" || next == "{" || next == "[";
        if (header ? member : local) names.insert(t[j]);
    }
}

// Returns the members accessed through one of `names`, as in `s.member`, `s->member` or
// `settings().member`. What follows a known name but is not in `members` is ignored.
std::set<std::string> membersRead(const std::string& code, const std::set<std::string>& names,
                                  const std::set<std::string>& members) {
    std::set<std::string> out;
    std::set<std::string> known = names;
    std::vector<std::string> t = tokens(code);
    for (size_t i = 0; i + 2 < t.size(); ++i) {
        // `auto& s = QvConfig::settings();`, `const auto& s = d->settings;`:
        // the name takes the settings' place from here on.
        if (t[i] == "auto") {
            size_t j = i + 1;
            while (j < t.size() && (t[j] == "const" || t[j] == "&" || t[j] == "*")) ++j;
            if (j + 1 < t.size() && isIdent(t[j]) && t[j + 1] == "=") {
                size_t e = j + 2;
                while (e < t.size() && t[e] != ";") ++e;
                size_t last = e;
                // A call without arguments is cut off so that the function's name is the last
                // token. In `auto& s = QvConfig::settings();` that leaves `settings`, which is
                // known, so s becomes known too. For `auto v = s.member;` the last token is the
                // member, and v is not added.
                if (last >= 2 && t[last - 1] == ")" && t[last - 2] == "(") last -= 2;
                if (last > j + 2 && known.count(t[last - 1])) known.insert(t[j]);
            }
            // Moves on by one token and not to the semicolon, so reads within the initializer are
            // still found.
            continue;
        }
        // Naming a member by its type, as a pointer to member does, counts as a read.
        if (t[i] == "ConfigSettings" && t[i + 1] == "::") {
            if (members.count(t[i + 2])) out.insert(t[i + 2]);
            continue;
        }
        if (!known.count(t[i])) continue;
        size_t j = i + 1;
        // A function returning the settings: `settings()`.
        if (t[j] == "(" && j + 1 < t.size() && t[j + 1] == ")") j += 2;
        if (j + 1 >= t.size() || (t[j] != "." && t[j] != "->")) continue;
        if (members.count(t[j + 1])) out.insert(t[j + 1]);
    }
    return out;
}

// The rows' macro list is expanded with a macro that keeps just the keyword and its settings
// member, both as text, so this map follows the rows without being maintained by hand.
const std::map<std::string, std::string>& keywordMembers() {
    static const std::map<std::string, std::string> m = {
#define QV_KW_MEMBER(NAME, KIND, member, def, lo, hi, hup, text) {#NAME, #member},
        QV_CONFIG_KEYWORDS(QV_KW_MEMBER)
#undef QV_KW_MEMBER
    };
    return m;
}

// Works in two passes, since a header sorted late may declare a name that an earlier source uses:
// the names from the headers must be complete before the first file is searched.
Readers readersOf(const std::string& root) {
    std::vector<std::string> files;
    std::set<std::string> seenDir;
    for (const ProgramDir& p : programDirs())
        if (seenDir.insert(p.dir).second) listSources(root, p.dir, files);
    std::sort(files.begin(), files.end());
    // The folders overlap: lib/api and lib/config are listed on their own and again under lib, so
    // their files arrive twice.
    files.erase(std::unique(files.begin(), files.end()), files.end());

    std::map<std::string, std::string> code;
    std::set<std::string> global;
    for (const std::string& f : files) {
        if (isTheTable(f)) continue;
        std::string text;
        if (!readFile(root + "/" + f, text)) continue;
        code[f] = stripCode(text);
        if (isHeader(f)) settingsNames(code[f], true, global);
    }
    std::set<std::string> members;
    std::map<std::string, std::string> keywordOf;
    for (const auto& km : keywordMembers()) {
        members.insert(km.second);
        keywordOf[km.second] = km.first;
    }
    // member -> indexes of programDirs() that read it
    std::map<std::string, std::set<size_t>> reads;
    const std::vector<ProgramDir>& dirs = programDirs();
    for (const auto& fc : code) {
        // A fresh copy for each file keeps its local names, often a short `s`, from counting in
        // the others.
        std::set<std::string> names = global;
        settingsNames(fc.second, false, names);
        const ProgramDir* p = programOf(fc.first);
        for (const std::string& m : membersRead(fc.second, names, members))
            reads[m].insert((size_t)(p - dirs.data()));
    }
    Readers out;
    for (const auto& r : reads) {
        std::vector<std::string>& labels = out[keywordOf[r.first]];
        for (size_t i : r.second) {
            // Two folders with the same label give it once.
            bool have = false;
            for (const std::string& l : labels) have = have || l == dirs[i].label;
            if (!have) labels.push_back(dirs[i].label);
        }
    }
    return out;
}

// Returns 1 with the new document in `out`, or 0 with the reasons in `why` and `out` left as it
// was. A broken marker ends the work at once, because the blocks after it cannot be told apart;
// the later checks gather their complaints, so one run reports them together.
int generate(const std::string& doc, const Readers& readers, std::string& out, std::vector<std::string>& why) {
    why.clear();
    int count = 0;
    const ConfigKeyword* rows = config_keywords(&count);
    auto indexOf = [&](const std::string& name) {
        for (int i = 0; i < count; ++i)
            if (name == rows[i].name) return i;
        return -1;
    };
    std::map<std::string, bool> isDaemon;
    for (const ProgramDir& p : programDirs()) isDaemon[p.label] = p.daemon;

    // The blocks: where each begins and ends in `doc`, and its first row.
    struct Block {
        size_t begin, end;  // the text between the marker lines
        int first;
    };
    std::vector<Block> blocks;
    size_t pos = 0;
    while ((pos = doc.find(kBegin, pos)) != std::string::npos) {
        size_t nameAt = pos + std::char_traits<char>::length(kBegin);
        size_t close = doc.find("-->", nameAt);
        size_t eol = doc.find('\n', nameAt);
        if (close == std::string::npos || eol == std::string::npos || close > eol) {
            why.push_back("a BEGIN KEYWORDS marker is not closed on its line");
            return 0;
        }
        std::string name = doc.substr(nameAt, close - nameAt);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        size_t end = doc.find(kEnd, eol);
        size_t nextBegin = doc.find(kBegin, eol);
        // Another BEGIN ahead of the next END means that this block lacks its own; going on would
        // overwrite the text between the two blocks.
        if (end == std::string::npos || (nextBegin != std::string::npos && nextBegin < end)) {
            why.push_back("the block of " + name + " has no END KEYWORDS marker");
            return 0;
        }
        int first = indexOf(name);
        if (first < 0) {
            why.push_back(name + " (a BEGIN KEYWORDS marker) is not a keyword");
            return 0;
        }
        // The range starts after the marker line and stops at the END marker, so both markers
        // survive and the result can be generated again.
        blocks.push_back({eol + 1, end, first});
        pos = end;
    }
    if (blocks.empty()) {
        why.push_back("no BEGIN KEYWORDS marker");
        return 0;
    }
    // Each table runs up to the next block's first row. Rows ahead of the first block would appear
    // nowhere, and an equal or smaller start would give an empty table, so both are refused.
    if (blocks[0].first != 0) why.push_back(std::string("the first block must begin with ") + rows[0].name);
    for (size_t b = 1; b < blocks.size(); ++b)
        if (blocks[b].first <= blocks[b - 1].first)
            why.push_back(std::string("the block of ") + rows[blocks[b].first].name +
                          " is out of the rows' order");

    // The SIGHUP column says what a daemon does with the value: it must
    // say "no daemon" exactly when no daemon reads it.
    for (int i = 0; i < count; ++i) {
        auto r = readers.find(rows[i].name);
        bool daemon = false;
        if (r != readers.end())
            for (const std::string& l : r->second) daemon = daemon || isDaemon[l];
        if (daemon && rows[i].reconfig == CFG_HUP_NONE)
            why.push_back(std::string(rows[i].name) +
                          " is read by a daemon, but its row says none does: give YES, NO or PART");
        if (!daemon && rows[i].reconfig != CFG_HUP_NONE)
            why.push_back(std::string(rows[i].name) + " is read by no daemon, but its row says " +
                          reconfigText(rows[i].reconfig) + ": give NONE");
    }
    if (!why.empty()) return 0;

    out.clear();
    size_t at = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        // Copies what lies outside the tables, from the previous END marker through this block's
        // BEGIN line.
        out += doc.substr(at, blocks[b].begin - at);
        // With blocks starting at rows 0 and 12 of 30, the first table holds rows 0 to 11 and the
        // second 12 to 29.
        int last = b + 1 < blocks.size() ? blocks[b + 1].first : count;
        out += "| Keyword | Kind | Default | Read by | SIGHUP | Meaning |\n";
        out += "|---|---|---|---|---|---|\n";
        for (int i = blocks[b].first; i < last; ++i) {
            const ConfigKeyword& k = rows[i];
            std::string def = *k.default_text ? "`" + std::string(k.default_text) + "`" : "(empty)";
            std::string by;
            auto r = readers.find(k.name);
            if (r != readers.end())
                for (const std::string& l : r->second) by += (by.empty() ? "" : ", ") + l;
            if (by.empty()) by = "—";
            out += "| `" + std::string(k.name) + "` | " + kindText(k) + " | " + cell(def) + " | " + by + " | " +
                   reconfigText(k.reconfig) + " | " + cell(k.description) + " |\n";
        }
        at = blocks[b].end;
    }
    // The rest of the document, beginning with the last END marker.
    out += doc.substr(at);
    return 1;
}

}  // namespace kwtable
