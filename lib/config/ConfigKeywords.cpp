/*
 * Expands the keyword rows of the header into a static table and turns value texts into members of
 * ConfigSettings. Each table entry carries a pointer to the member its value belongs in;
 * parse_config_value picks a parser by the entry's kind and stores through that pointer. A new
 * ConfigSettings is filled by running an empty ConfigFile over the table, so defaults take the
 * same route as values read from a file. The number and boolean parsers return 1, or 0 with a
 * reason, and write their result only on success.
 */
#include "ConfigKeywords.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "ConfigFile.h"
#include "Dprintf.h"

namespace {

// QV_CFG_ENTRY pastes a row's KIND word onto QV_CFG_KIND_, so a word that has no line here stops
// the compilation instead of giving the entry a wrong kind.
#define QV_CFG_KIND_STRING CFG_STRING
#define QV_CFG_KIND_INT CFG_INT
#define QV_CFG_KIND_INT64 CFG_INT64
#define QV_CFG_KIND_BOOL CFG_BOOL
#define QV_CFG_KIND_LIST CFG_LIST
#define QV_CFG_KIND_DEBUG CFG_DEBUG

// The member pointer of an entry goes to the slot of its C++ type.
template <class T>
string ConfigSettings::*as_string(T ConfigSettings::*) {
    // The general template is taken for a member of any type but string, and the null marks the
    // slot as unused for that row. The other three pairs below work the same way for their types.
    return nullptr;
}
template <>
string ConfigSettings::*as_string<string>(string ConfigSettings::*m) {
    return m;
}
template <class T>
int ConfigSettings::*as_int(T ConfigSettings::*) {
    return nullptr;
}
// Serves INT and BOOL rows alike, since both kinds keep their value in an int.
template <>
int ConfigSettings::*as_int<int>(int ConfigSettings::*m) {
    return m;
}
template <class T>
long long ConfigSettings::*as_int64(T ConfigSettings::*) {
    return nullptr;
}
template <>
long long ConfigSettings::*as_int64<long long>(long long ConfigSettings::*m) {
    return m;
}
template <class T>
Vector<string> ConfigSettings::*as_list(T ConfigSettings::*) {
    return nullptr;
}
template <>
Vector<string> ConfigSettings::*as_list<Vector<string>>(Vector<string> ConfigSettings::*m) {
    return m;
}

// Pasted like the kinds: the SIGHUP word of a row must be YES, NO, PART or NONE, or the table does
// not compile.
#define QV_CFG_HUP_YES CFG_HUP_YES
#define QV_CFG_HUP_NO CFG_HUP_NO
#define QV_CFG_HUP_PART CFG_HUP_PART
#define QV_CFG_HUP_NONE CFG_HUP_NONE

// The initializers follow the field order of ConfigKeyword, so the two must change together;
// swapping the two bounds would still compile, as both are long long. All four as_ functions are
// called for every row and overload on the member's type. For SPOOL, a string, string_var becomes
// &ConfigSettings::spool and the other three are null.
#define QV_CFG_ENTRY(NAME, KIND, member, def, lo, hi, hup, text)                                               \
    {#NAME, QV_CFG_KIND_##KIND, def, (long long)(lo), (long long)(hi), QV_CFG_HUP_##hup, text,               \
     as_string(&ConfigSettings::member), as_int(&ConfigSettings::member), as_int64(&ConfigSettings::member),   \
     as_list(&ConfigSettings::member)},

const ConfigKeyword keyword_table[] = {QV_CONFIG_KEYWORDS(QV_CFG_ENTRY)};
#undef QV_CFG_ENTRY

// Taken from the array itself, so adding or removing a row needs no change here.
const int keyword_count = (int)(sizeof keyword_table / sizeof keyword_table[0]);

}  // namespace

// With no entries in `none`, each keyword falls back to its default text, which is then expanded
// and parsed.
ConfigSettings::ConfigSettings() {
    ConfigFile none;
    ConfigDiagnostics quiet;
    // Must be set before settings() runs, because diagnostics log each message as it is added. The
    // messages collected here are dropped with the local object.
    quiet.quiet = 1;
    none.settings(*this, quiet);
}

const ConfigSettings& config_defaults() {
    // Built at the first call and shared by all later ones; the language makes this happen once
    // even when threads call together.
    static const ConfigSettings defaults;
    return defaults;
}

// The array has no end marker, so a caller that walks it needs the count. `count` may be null.
const ConfigKeyword* config_keywords(int* count) {
    if (count) *count = keyword_count;
    return keyword_table;
}

// Compares the whole name without stripping it: "log" finds LOG, but " LOG" finds nothing. The
// result points into the static table and must not be freed.
const ConfigKeyword* find_config_keyword(const char* name) {
    if (!name) return nullptr;
    for (int i = 0; i < keyword_count; ++i)
        if (strcasecmp(keyword_table[i].name, name) == 0) return &keyword_table[i];
    return nullptr;
}

int parse_config_int64(const string& text, long long lo, long long& out, string& why) {
    string t(text);
    t.strip();
    if (t.empty()) {
        why = "no number given";
        return 0;
    }
    // strtoll sets errno on failure but does not clear it on success, so an ERANGE left by an
    // earlier call would otherwise be taken for this one's.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    // The whole stripped text must be digits with an optional sign: "300 " passes because the
    // blank is gone, "10MB" stops at 'M' and is refused.
    if (end == t.c_str() || *end != '\0') {
        why = "not a whole number";
        return 0;
    }
    // Tested before the lower bound, since strtoll hands back the nearest limit when the number
    // does not fit, and that limit could pass the bound and be stored.
    if (errno == ERANGE) {
        why = "the number is too large";
        return 0;
    }
    if (v < lo) {
        why = "the number is below ";
        why += string(lo);
        return 0;
    }
    out = v;
    return 1;
}

int parse_config_int(const string& text, long long lo, long long hi, int& out, string& why) {
    long long v = 0;
    // The lower bound is raised to INT_MIN when it lies below, so a number too small for an int is
    // refused in this step and the cast at the end loses nothing.
    if (!parse_config_int64(text, lo < INT_MIN ? INT_MIN : lo, v, why)) return 0;
    // Whichever of the two limits is smaller decides and is named in the reason: with hi 65535,
    // "65536" gives "the number is above 65535".
    if (v > hi || v > INT_MAX) {
        why = "the number is above ";
        why += string(hi < INT_MAX ? hi : (long long)INT_MAX);
        return 0;
    }
    out = (int)v;
    return 1;
}

int parse_config_bool(const string& text, int& out, string& why) {
    string t(text);
    t.strip();
    static const char* const yes[] = {"true", "yes", "on", "1", "t", "y"};
    static const char* const no[] = {"false", "no", "off", "0", "f", "n"};
    // The words are compared whole, so "Yes" and "T" are accepted while "tr", "2" and an empty
    // text match neither list.
    for (const char* w : yes)
        if (strcasecmp(t.c_str(), w) == 0) {
            out = 1;
            return 1;
        }
    for (const char* w : no)
        if (strcasecmp(t.c_str(), w) == 0) {
            out = 0;
            return 1;
        }
    why = "neither true nor false";
    return 0;
}

void parse_config_list(const string& text, Vector<string>& out) {
    // The new list replaces what `out` held, so parsing a value again does not add to the old
    // names.
    out.clear();
    const char* s = text.c_str();
    int i = 0;
    while (s[i]) {
        while (s[i] && (std::isspace((unsigned char)s[i]) || s[i] == ',')) ++i;
        int start = i;
        while (s[i] && !std::isspace((unsigned char)s[i]) && s[i] != ',') ++i;
        // After trailing separators the scan stands at the end of the text with nothing taken; the
        // test keeps that from adding an empty name. "a, b,," gives "a" and "b".
        if (i > start) out.insert(string(s + start, i - start));
    }
}

// Works on text that is already expanded: a $(NAME) still in it is not replaced here, but stored
// as it stands or refused as a number.
int parse_config_value(const ConfigKeyword& kw, const string& text, ConfigSettings& settings, string& why,
                       string* unknown) {
    switch (kw.kind) {
    case CFG_STRING:
        settings.*(kw.string_var) = text;
        return 1;
    case CFG_DEBUG: {
        string rest;
        // Only the words left over matter here, so the flags themselves are not kept. `rest` is
        // passed on even when it is empty, which tells the caller that no word was unknown.
        parse_debug_flags(text.c_str(), &rest);
        if (unknown) {
            *unknown = rest;
            unknown->strip();
        }
        settings.*(kw.string_var) = text;
        return 1;
    }
    case CFG_INT: {
        int v = 0;
        // Parsed into a local first, so a refused value leaves the setting as it was.
        if (!parse_config_int(text, kw.min_value, kw.max_value, v, why)) return 0;
        settings.*(kw.int_var) = v;
        return 1;
    }
    case CFG_INT64: {
        long long v = 0;
        if (!parse_config_int64(text, kw.min_value, v, why)) return 0;
        settings.*(kw.int64_var) = v;
        return 1;
    }
    case CFG_BOOL: {
        int v = 0;
        if (!parse_config_bool(text, v, why)) return 0;
        settings.*(kw.int_var) = v;
        return 1;
    }
    case CFG_LIST:
        parse_config_list(text, settings.*(kw.list_var));
        return 1;
    }
    // Reached only when the kind matches no case above, as would happen with a new enumerator that
    // has not been given one.
    why = "unknown kind of value";
    return 0;
}
