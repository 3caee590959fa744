/*
 * Text helpers for commands: copying and comparing strings that may be null, host names, an ASCII
 * check of arguments, time text, joined lists and the parsing of job ids. Ownership differs
 * between them: strdupx and VectorStringToChar4 return malloc memory for the caller to free, while
 * ConvertToProcId returns storage that belongs to the calling thread.
 */
#include "QvTextUtil.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DaemonKit.h"
#include "Dprintf.h"
#include "Machine.h"
#include "RefHold.h"

char* strdupx(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

int strcmpx(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

int stricmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

// Cuts the name in place, so the buffer must be writable: "node1.example.com" becomes "node1".
// Numeric addresses are left whole, since their dots do not set off a domain.
char* trim_domain(char* name) {
    if (!name || isNumericAddress(name)) return name;
    char* dot = std::strchr(name, '.');
    if (dot) *dot = '\0';
    return name;
}

// A known machine's own name wins; next, a name with a dot or a numeric address is returned as
// given. Only a short unknown name reaches the resolver, which may block.
string adjustHostName(const char* name) {
    if (!name || !*name) return string(name ? name : "");
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(name, 1), "string adjustHostName(const char*)");
    if (m) return m->getName();
    if (std::strchr(name, '.') || isNumericAddress(name)) return string(name);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    string out(name);
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        // The canonical name is taken only if nameCompare finds it equal to the name asked for;
        // otherwise the input is returned unchanged.
        if (res->ai_canonname && *res->ai_canonname && Machine::nameCompare(name, res->ai_canonname) == 0)
            out = res->ai_canonname;
        freeaddrinfo(res);
    }
    return out;
}

int nls_verify_string(const char* program, const char* word) {
    if (!word) return 0;
    // The bytes are read as unsigned because plain char may be signed, and then no byte would
    // compare above 0x7F.
    for (const unsigned char* p = (const unsigned char*)word; *p; ++p) {
        if (*p > 0x7F) {
            dprintfx(D_FULLDEBUG, "%s: the word \"%s\" holds the byte 0x%02x, which is not ASCII.\n",
                     program ? program : "", word, *p);
            return 1;
        }
    }
    return 0;
}

int NLS_CommandLineCheck(int argc, char** argv, const char* program) {
    if (!argv) return 0;
    for (int i = 0; i < argc; ++i) {
        int rc = nls_verify_string(program, argv[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

// The buffer must hold NLS_TIME_BUFSIZE bytes; it becomes an empty string if the time cannot be
// converted.
char* NLS_Time_r(char* buffer, time_t t) {
    if (!buffer) return buffer;
    struct tm tmv;
    if (!localtime_r(&t, &tmv) || std::strftime(buffer, NLS_TIME_BUFSIZE, "%a %b %d %H:%M:%S %Y", &tmv) == 0)
        buffer[0] = '\0';
    return buffer;
}

char* VectorStringToChar4(const Vector<string>* list, const char* separator, int limit) {
    if (!list) return nullptr;
    const char* sep = separator ? separator : "";
    size_t seplen = std::strlen(sep);
    std::string out;
    for (int i = 0; i < list->size(); ++i) {
        const string& e = (*list)[i];
        size_t add = (size_t)e.length() + (i > 0 ? seplen : 0);
        // Elements are never split: ab, cd, ef with "," and limit 5 give "ab,cd", as the third
        // would make 8. The limit leaves out the closing null, and 0 or less means no limit.
        if (limit > 0 && out.size() + add > (size_t)limit) break;
        if (i > 0) out += sep;
        out.append(e.c_str(), (size_t)e.length());
    }
    return strdupx(out.c_str());
}

// ---------------------------------------------------------------- job ids

namespace {

bool allDigits(const std::string& s) {
    // Nine digits at most keep the later atoi within a 32-bit int.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit((unsigned char)c)) return false;
    return true;
}

// Host texts handed out in ids: kept once each for the life of the process.
char* internHost(const std::string& host) {
    static std::mutex mtx;
    // The set is never destroyed and its nodes do not move on insert, so the pointers stay valid.
    // The text is shared between ids and must not be written through.
    static std::set<std::string>* hosts = new std::set<std::string>;
    std::lock_guard<std::mutex> g(mtx);
    return const_cast<char*>(hosts->insert(host).first->c_str());
}

}  // namespace

// The next call on the same thread overwrites the result, so a caller that needs two ids must copy
// the first. Null means the text is no job id or the local host name could not be read.
PROC_ID* ConvertToProcId(const char* text) {
    static thread_local PROC_ID id;
    if (!text || !*text) return nullptr;
    std::string s(text);
    if (s.size() > 1024) return nullptr;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    for (const std::string& p : parts)
        if (p.empty()) return nullptr;
    size_t n = parts.size();
    // Counts the numeric parts from the right, since a host name may itself contain dots and
    // digits.
    size_t numeric = 0;
    while (numeric < n && allDigits(parts[n - 1 - numeric])) ++numeric;
    if (numeric == 0) return nullptr;

    size_t hostParts;
    int job, step;
    // "nodeA.12.3" gives host nodeA, job 12, step 3, and "12.3" the same job and step on the local
    // host. "nodeA.12" has one numeric part and takes the other branch, where step -1 stands for
    // no step.
    if (numeric >= 2 && (n > 2 || numeric == n)) {
        // host.job.step, or job.step on the local host
        hostParts = n >= 3 ? n - 2 : 0;
        job = std::atoi(parts[n - 2].c_str());
        step = std::atoi(parts[n - 1].c_str());
    } else {
        // host.job, or job on the local host
        hostParts = n - 1;
        job = std::atoi(parts[n - 1].c_str());
        step = -1;
    }
    // Job 0 is refused, but step 0 is accepted.
    if (job <= 0) return nullptr;

    std::string host;
    for (size_t i = 0; i < hostParts; ++i) {
        if (i) host += '.';
        host += parts[i];
    }
    if (host.empty()) {
        char local[256];
        if (gethostname(local, sizeof local) != 0) return nullptr;
        // gethostname need not end a name that it had to cut short.
        local[sizeof local - 1] = '\0';
        host = local;
    }
    id.cluster = job;
    id.proc = step;
    id.from_host = internHost(host);
    return &id;
}
