// Reading of the configuration file: `KEYWORD = value` lines.
//
// Lines: a line whose first non-blank character is '#' is a comment (also in
// the middle of a continued line); a line ending in a backslash continues on
// the next line (the two parts are joined with one blank); blank lines are
// ignored. Keywords are compared ignoring case. A keyword given twice takes
// the later value. `$(KEYWORD)` in a value is replaced by the expanded value
// of that keyword: its value in the file, else its default in the keyword
// table; a name defined nowhere expands to nothing (reported).
//
// Every problem is reported through ConfigDiagnostics with the file and line:
// lines that are not `KEYWORD = value`, unknown keywords (reportUnknown;
// names used in $(...) expansions are taken as macros and not reported),
// values that do not parse (the default is used), undefined names and loops
// in expansions.
#ifndef QV_CONFIGFILE_H
#define QV_CONFIGFILE_H

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ConfigKeywords.h"
#include "QvString.h"

enum ConfigSeverity { CFG_WARNING = 0, CFG_ERROR = 1 };

struct ConfigMessage {
    ConfigSeverity severity;
    string file;
    int line;  // 0 when the message is not about one line
    string keyword;
    string text;  // the whole message as logged
};

// The messages of one load. Each is logged (D_ALWAYS) as it is added.
class ConfigDiagnostics {
public:
    ConfigDiagnostics() : quiet(0) {}
    void warning(const string& file, int line, const string& keyword, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void error(const string& file, int line, const string& keyword, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    int errorCount() const;
    int count() const { return (int)messages.size(); }
    // Nonzero when some message's text contains `text`.
    int contains(const char* text) const;
    // The first message about `keyword` (case ignored), null when none.
    const ConfigMessage* find(const char* keyword) const;

    std::vector<ConfigMessage> messages;
    int quiet;  // nonzero: collect without logging

private:
    void add(ConfigSeverity severity, const string& file, int line, const string& keyword, const char* format,
             va_list ap);
};

// std::isspace(c), without calling it for the blank, the tab and the
// printable ASCII characters (no locale makes those white space or not),
// which are most of a file.
inline bool config_space(char c) {
    const unsigned char u = (unsigned char)c;
    if (u == ' ' || u == '\t') return true;
    return (u < ' ' || u >= 0x7f) && std::isspace(u);
}

// One logical line of a configuration or administration file.
struct ConfigLine {
    string text;   // continuation lines joined, the leading blanks and the line end removed
    int line;      // number of its first physical line
    int indented;  // nonzero when the first physical line began with a blank or a tab
};

// Reads the logical lines of one file in order, one at a time, straight out
// of one buffer that holds the whole file: no list of lines is built, and the
// line handed out reuses its text's memory from one line to the next.
class ConfigLineReader {
public:
    // Reads the file. Returns 1, or 0 (reported) when it cannot be read.
    int open(const string& path, ConfigDiagnostics& diag);
    // The physical lines that begin at the left margin with something other
    // than a comment: at least as many as the logical lines not indented.
    size_t marginLines() const;
    // The next logical line into `out` (comments and blank lines dropped);
    // 0 at the end of the file.
    int next(ConfigLine& out);
    // The same, the text handed out where it lies: `text` and `length` stay
    // valid until the next call (the text may hold any byte, NUL included).
    int next(const char*& text, size_t& length, int& line, int& indented);
    // Nonzero when the file holds a NUL byte somewhere.
    int holdsNul() const { return std::memchr(data_.data(), '\0', data_.size()) != nullptr; }

private:
    string path_;
    ConfigDiagnostics* diag_ = nullptr;
    std::string data_;
    size_t pos_ = 0;
    int number_ = 0;  // physical lines read
    std::string logical_;
};

// Reads the logical lines of `path` (comments and blank lines dropped).
// Returns 1, or 0 (reported) when the file cannot be read.
int read_config_lines(const string& path, std::vector<ConfigLine>& out, ConfigDiagnostics& diag);

// Splits "key = value" at the first '=' (both parts stripped). 0 when there is
// no '=' or the key is empty.
int split_config_assignment(const string& text, string& key, string& value);

// The name of the file an entry or a stanza was read from. The entries of
// one file share one text: copying the name copies a reference, so that the
// thousands of entries of an administration file do not each hold a copy.
class ConfigFileName {
public:
    ConfigFileName() {}
    ConfigFileName(const string& name) : text_(name.empty() ? nullptr : std::make_shared<const string>(name)) {}
    ConfigFileName(const char* name) : ConfigFileName(string(name)) {}

    const string& str() const { return text_ ? *text_ : none(); }
    operator const string&() const { return str(); }
    const char* c_str() const { return str().c_str(); }
    int length() const { return str().length(); }
    bool empty() const { return str().empty(); }
    friend bool operator==(const ConfigFileName& a, const ConfigFileName& b) { return a.str() == b.str(); }
    friend bool operator!=(const ConfigFileName& a, const ConfigFileName& b) { return !(a == b); }

private:
    static const string& none() {
        static const string* empty = new string;
        return *empty;
    }
    std::shared_ptr<const string> text_;
};

struct ConfigEntry {
    string keyword;  // as written
    string value;    // as written (not expanded)
    ConfigFileName file;
    int line;
};

class ConfigFile {
public:
    ConfigFile() {}

    // Reads one file; its entries are added after those read before.
    // Returns 1, or 0 (reported) when the file cannot be read.
    int read(const string& path, ConfigDiagnostics& diag);
    // Adds an entry as if read from a file (tests, command-line settings).
    void set(const string& keyword, const string& value, const string& file = "", int line = 0);

    // The entry that sets `keyword` (the last one), null when none.
    const ConfigEntry* find(const string& keyword) const;
    // The expanded value of `keyword`: from the file, else the table default.
    // Returns 1, or 0 when it is defined in neither (out empty).
    int lookup(const string& keyword, string& out, ConfigDiagnostics& diag) const;
    // `text` with every $(NAME) expanded; problems reported at file/line.
    string expand(const string& text, const string& file, int line, ConfigDiagnostics& diag) const;

    // Fills every keyword of the table: the file's value (expanded and
    // parsed) or, when it is missing or does not parse, the default. Reports
    // bad values. Returns the number of bad values.
    int settings(ConfigSettings& out, ConfigDiagnostics& diag) const;
    // Reports the names set in the file that are not keywords, except those
    // used in a $(...) of the file or among `more_references` (macros).
    void reportUnknown(ConfigDiagnostics& diag, const std::vector<string>& more_references) const;

    std::vector<ConfigEntry> entries;
    std::vector<string> files;  // the files read, in order

private:
    int expandInto(const string& text, const string& file, int line, ConfigDiagnostics& diag, string& out,
                   std::vector<string>& active) const;
    int lookupInto(const string& keyword, const string& file, int line, ConfigDiagnostics& diag, string& out,
                   std::vector<string>& active) const;
};

// Names used in $(NAME) references of `text` (appended upper-cased).
void config_references(const string& text, std::vector<string>& out);

// Case-insensitive comparison of two keywords (0 when equal).
int config_keyword_compare(const char* a, const char* b);

#endif
