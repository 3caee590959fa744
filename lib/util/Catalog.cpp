#include "Catalog.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Printer.h"
#include "QvPaths.h"
#include "RefHold.h"
#include "TrustedEnv.h"

namespace {
const nl_catd no_catalog = (nl_catd)-1;

nl_catd openIn(const char* dir, const char* name) {
    std::string path = std::string(dir) + "/" + name;
    return catopen(path.c_str(), NL_CAT_LOCALE);
}

std::mutex shared_lock;  // constant-initialised, trivially destroyed
// Never destroyed: texts taken from the catalogues stay valid until exit.
std::map<std::string, nl_catd>& sharedCatalogs() {
    static std::map<std::string, nl_catd>* m = new std::map<std::string, nl_catd>;
    return *m;
}

// Argument classes as va_arg sees them on this platform.
enum ArgClass : char {
    A_NONE = 0,
    A_INT = 'i',     // int and shorter, char, wint_t
    A_LONG = 'l',    // long, long long, intmax_t, size_t, ptrdiff_t
    A_DOUBLE = 'd',
    A_LDOUBLE = 'D',
    A_STRING = 's',
    A_WSTRING = 'w',
    A_POINTER = 'p',
    A_COUNT = 'n',   // %n
};

struct FormatArgs {
    std::vector<char> types;  // by argument position
    bool positional = false;
    bool sequential = false;
    bool count = false;
};

bool setArg(FormatArgs& fa, int pos, char type) {
    if (pos < 0 || pos > 1000) return false;
    if ((int)fa.types.size() <= pos) fa.types.resize(pos + 1, A_NONE);
    if (fa.types[pos] != A_NONE && fa.types[pos] != type) return false;
    fa.types[pos] = type;
    return true;
}

// Reads "n$" at p; returns n-1 and moves p past it, or -1 leaving p alone.
int readPosition(const char*& p) {
    const char* q = p;
    int n = 0;
    while (*q >= '0' && *q <= '9') {
        n = n * 10 + (*q - '0');
        if (n > 1000) return -1;
        ++q;
    }
    if (q != p && *q == '$' && n > 0) {
        p = q + 1;
        return n - 1;
    }
    return -1;
}

bool parseFormat(const char* f, FormatArgs& fa) {
    int next = 0;
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        int pos = readPosition(p);
        if (pos >= 0) fa.positional = true;
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        // width and precision, each a number or '*' taking an int argument
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (*p != '.') break;
                ++p;
            }
            if (*p == '*') {
                ++p;
                int wpos = readPosition(p);
                if (wpos >= 0) {
                    fa.positional = true;
                    if (!setArg(fa, wpos, A_INT)) return false;
                } else {
                    fa.sequential = true;
                    if (!setArg(fa, next++, A_INT)) return false;
                }
            } else {
                while (*p >= '0' && *p <= '9') ++p;
            }
        }
        int longs = 0;
        bool ldouble = false;
        for (;;) {
            if (*p == 'h') ++p;
            else if (*p == 'l') ++longs, ++p;
            else if (*p == 'L' || *p == 'q') ldouble = true, longs = 2, ++p;
            else if (*p == 'j' || *p == 'z' || *p == 'Z' || *p == 't') longs = 1, ++p;
            else break;
        }
        char type;
        switch (*p) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
            type = longs ? A_LONG : A_INT;
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            type = ldouble ? A_LDOUBLE : A_DOUBLE;
            break;
        case 'c': case 'C':
            type = A_INT;
            break;
        case 's':
            type = longs ? A_WSTRING : A_STRING;
            break;
        case 'S':
            type = A_WSTRING;
            break;
        case 'p':
            type = A_POINTER;
            break;
        case 'n':
            type = A_COUNT;
            fa.count = true;
            break;
        case 'm':
            continue;  // takes no argument
        default:
            return false;  // unknown conversion or the text ends inside one
        }
        if (pos >= 0) {
            if (!setArg(fa, pos, type)) return false;
        } else {
            fa.sequential = true;
            if (!setArg(fa, next++, type)) return false;
        }
    }
    return true;
}
}  // namespace

nl_catd Catalog::open(const char* name) {
    if (!name || !*name) return no_catalog;
    if (std::strchr(name, '/')) return catopen(name, NL_CAT_LOCALE);
    // catopen searches NLSPATH and the system's locale directories. The C
    // library ignores NLSPATH only in a program started set-user-id or
    // set-group-id; a process whose environment does not count for another
    // reason (its ids differ) leaves that search out.
    bool env_counts = TrustedEnv::counts();
    nl_catd c = no_catalog;
    if (env_counts || TrustedEnv::secureExec()) c = catopen(name, NL_CAT_LOCALE);
    if (c != no_catalog) return c;
    c = openIn(QV_NLS_DIR, name);
    if (c != no_catalog) return c;
    // The build directory is no place for a privileged program to read from.
    if (env_counts && !TrustedEnv::secureExec()) c = openIn(QV_BUILD_NLS_DIR, name);
    return c;
}

void Catalog::close(nl_catd catd) {
    if (catd != no_catalog) catclose(catd);
}

const char* Catalog::get(nl_catd catd, int set, int number, const char* def) {
    if (catd == no_catalog) return def;
    const char* t = catgets(catd, set, number, def);
    if (!t || t == def) return def;
    if (def && !formatsCompatible(def, t)) return def;
    return t;
}

nl_catd Catalog::shared(const char* name) {
    if (!name) return no_catalog;
    const char* nlspath = TrustedEnv::get("NLSPATH");
    std::string key = std::string(name) + '\n' + (nlspath ? nlspath : "");
    std::lock_guard<std::mutex> g(shared_lock);
    std::map<std::string, nl_catd>& m = sharedCatalogs();
    auto it = m.find(key);
    if (it != m.end()) return it->second;
    nl_catd c = open(name);
    m[key] = c;
    return c;
}

nl_catd Catalog::defaultCatalog() { return shared(QV_CATALOG_NAME); }

void Catalog::resetShared() {
    std::lock_guard<std::mutex> g(shared_lock);
    std::map<std::string, nl_catd>& m = sharedCatalogs();
    for (auto& e : m) close(e.second);
    m.clear();
}

int Catalog::formatsCompatible(const char* def, const char* text) {
    if (!def || !text) return 0;
    FormatArgs d, t;
    if (!parseFormat(def, d) || !parseFormat(text, t)) return 0;
    if (t.count) return 0;
    if (t.positional && t.sequential) return 0;
    if (t.types.size() > d.types.size()) return 0;
    for (size_t i = 0; i < t.types.size(); ++i)
        if (t.types[i] == A_NONE || t.types[i] != d.types[i]) return 0;
    return 1;
}

const char* qv_catgets(int set, int number, const char* def) {
    RefHold<Printer> p = RefHold<Printer>::adopt(Printer::holdDefPrinter(), "qv_catgets");
    if (!p) return Catalog::get(Catalog::defaultCatalog(), set, number, def);
    return p->catalogText(set, number, def);
}
