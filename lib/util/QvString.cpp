/*
 * Implements a text class that holds a zero-terminated buffer, its length and its capacity, which
 * leaves out the terminator. Replacing goes through assign and growing through append, which calls
 * reserve; strip and the case changes work in place. Both allocating methods abort the process
 * when memory runs out, so callers have no failure to check. Since growing can free the old
 * buffer, the operators first copy a source that may lie in the object's own text.
 */
#include "QvString.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

// Delegating to the default constructor sets up the members that assign reads; a null s leaves the
// text as that constructor made it.
string::string(const char* s) : string() { if (s) assign(s, (int)std::strlen(s)); }

string::string(int value) : string() {
    char buf[32];
    assign(buf, std::snprintf(buf, sizeof buf, "%d", value));
}

string::string(long value) : string() {
    char buf[32];
    assign(buf, std::snprintf(buf, sizeof buf, "%ld", value));
}

string::string(long long value) : string() {
    char buf[32];
    assign(buf, std::snprintf(buf, sizeof buf, "%lld", value));
}

string::string(unsigned long long value) : string() {
    char buf[32];
    assign(buf, std::snprintf(buf, sizeof buf, "%llu", value));
}

string::string(double value) : string() {
    // "%f" writes every digit before the point: up to 309 of them (and the
    // sign, the point and six decimals) for the largest doubles.
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%f", value);
    assign(buf, n < (int)sizeof buf ? n : (int)sizeof buf - 1);
}

string& string::operator=(const string& other) {
    if (this != &other) assign(other.rep, other.len);
    return *this;
}

string& string::operator=(string&& other) noexcept {
    if (this == &other) return *this;
    if (other.onHeap()) {
        if (onHeap()) std::free(rep);
        takeHeapOf(other);
    } else {
        // A text that is not on the heap has no block to hand over, so it is copied.
        assign(other.rep, other.len);
    }
    return *this;
}

string& string::operator=(const char* s) {
    if (!s) {
        assign("", 0);
    } else if (s >= rep && s <= rep + len) {
        string copy(s);  // the text lies inside our own buffer
        assign(copy.rep, copy.len);
    } else {
        assign(s, (int)std::strlen(s));
    }
    return *this;
}

string& string::operator+=(const string& other) {
    if (&other == this) {
        // Without the copy, append would read from the buffer that reserve may just have freed.
        string copy(other);
        append(copy.rep, copy.len);
    } else {
        append(other.rep, other.len);
    }
    return *this;
}

string& string::operator+=(const char* s) {
    if (s) {
        string copy(s);
        append(copy.rep, copy.len);
    }
    return *this;
}

string& string::operator+=(char c) {
    append(&c, 1);
    return *this;
}

string& string::operator+=(int value) {
    string v(value);
    append(v.rep, v.len);
    return *this;
}

string operator+(const string& a, const string& b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const string& a, const char* b) {
    string r(a);
    r += b;
    return r;
}

string operator+(const char* a, const string& b) {
    string r(a);
    r += b;
    return r;
}

void string::reserve(int n) {
    if (n <= cap) return;
    // Doubling keeps repeated short appends cheap: from capacity 20, a request for 21 gives 40 and
    // one for 50 gives 50.
    int newcap = cap * 2 > n ? cap * 2 : n;
    char* block = static_cast<char*>(std::malloc((size_t)newcap + 1));
    if (!block) std::abort();
    std::memcpy(block, rep, (size_t)len + 1);
    if (onHeap()) std::free(rep);
    rep = block;
    cap = newcap;
}

void string::assign(const char* s, int n) {
    if (n < 0) n = 0;
    if (n > cap) {
        // Grow without keeping the old text.
        char* block = static_cast<char*>(std::malloc((size_t)n + 1));
        if (!block) std::abort();
        if (onHeap()) std::free(rep);
        rep = block;
        cap = n;
    }
    // A source inside the present text is never longer than cap, so it was not freed above, and
    // memmove copes with the overlap.
    std::memmove(rep, s, (size_t)n);
    rep[n] = '\0';
    len = n;
}

// The source must not point into rep, because reserve may free that buffer before the copy.
void string::append(const char* s, int n) {
    if (n <= 0) return;
    reserve(len + n);
    std::memcpy(rep + len, s, (size_t)n);
    len += n;
    rep[len] = '\0';
}

// Splits at the first delimiter: "a,b,c" with "," gives head "a", rest "b,c" and 1. If delim is
// empty or not found, head gets the whole text, rest becomes empty and the result is 0.
int string::token(string& head, string& rest, const string& delim) const {
    string self(*this);  // head or rest may be this very object
    int at = delim.len ? self.find(delim.rep) : -1;
    if (at < 0) {
        head = self;
        rest = "";
        return 0;
    }
    head = string(self.rep, at);
    rest = string(self.rep + at + delim.len);
    return 1;
}

int string::find(const char* s, int from) const {
    // A start equal to len is allowed, so an empty s is found there.
    if (!s || from < 0 || from > len) return -1;
    const char* p = std::strstr(rep + from, s);
    return p ? (int)(p - rep) : -1;
}

int string::find(char c, int from) const {
    if (from < 0 || from > len) return -1;
    for (int i = from; i < len; ++i)
        if (rep[i] == c) return i;
    return -1;
}

string string::substr(int pos, int n) const {
    if (pos < 0) pos = 0;
    if (pos >= len) return string();
    // A negative n means up to the end, and a longer one is cut: "hello" with pos 3 and n 10 gives
    // "lo".
    if (n < 0 || pos + n > len) n = len - pos;
    return string(rep + pos, n);
}

string& string::strlower() {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char above 127 may become.
    for (int i = 0; i < len; ++i) rep[i] = (char)std::tolower((unsigned char)rep[i]);
    return *this;
}

string& string::strupper() {
    for (int i = 0; i < len; ++i) rep[i] = (char)std::toupper((unsigned char)rep[i]);
    return *this;
}

string& string::strip() {
    int b = 0, e = len;
    while (b < e && std::isspace((unsigned char)rep[b])) ++b;
    while (e > b && std::isspace((unsigned char)rep[e - 1])) --e;
    if (b == 0 && e == len) return *this;
    // In place: the text only gets shorter.
    std::memmove(rep, rep + b, (size_t)(e - b));
    len = e - b;
    rep[len] = '\0';
    return *this;
}

string& string::margin(int n) {
    if (n <= 0 || len == 0) return *this;
    string pad;
    for (int i = 0; i < n; ++i) pad += ' ';
    string out(pad);
    for (int i = 0; i < len; ++i) {
        out += rep[i];
        // A line end that closes the text gets no padding after it, so no line of mere blanks is
        // added.
        if (rep[i] == '\n' && i + 1 < len) out += pad;
    }
    *this = out;
    return *this;
}
