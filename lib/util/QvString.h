// The system's string class: a text with a 24-byte inline buffer, so texts of
// up to 23 characters never touch the heap. `rep` always points at a
// NUL-terminated text (the inline buffer or a heap block), `len` is its length.
#ifndef QV_STRING_H
#define QV_STRING_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

class string {
public:
    enum { FIXED_CAPACITY = 23 };

    string();
    string(const char* s);
    string(const char* s, int n);
    string(const string& other);
    string(string&& other) noexcept;
    explicit string(int value);
    explicit string(long value);
    explicit string(long long value);
    explicit string(unsigned long long value);
    explicit string(double value);
    ~string();

    string& operator=(const string& other);
    string& operator=(string&& other) noexcept;
    string& operator=(const char* s);

    string& operator+=(const string& other);
    string& operator+=(const char* s);
    string& operator+=(char c);
    string& operator+=(int value);

    friend string operator+(const string& a, const string& b);
    friend string operator+(const string& a, const char* b);
    friend string operator+(const char* a, const string& b);

    const char* data() const { return rep; }
    const char* c_str() const { return rep; }
    int length() const { return len; }
    bool empty() const { return len == 0; }
    int capacity() const { return cap; }
    bool onHeap() const { return rep != fixed_rep; }

    char& operator[](int i) { return rep[i]; }
    char operator[](int i) const { return rep[i]; }

    // Splits at the first occurrence of `delim`: head gets the text before it,
    // rest the text after it. Without a delimiter head is the whole text and
    // rest is empty. Returns 1 when the delimiter was found, 0 otherwise.
    int token(string& head, string& rest, const string& delim) const;

    // Index of the first occurrence of `s` at or after `from`, -1 when none.
    int find(const char* s, int from = 0) const;
    int find(char c, int from = 0) const;
    string substr(int pos, int n = -1) const;

    string& strlower();
    string& strupper();
    // Removes leading and trailing white space.
    string& strip();
    // Puts `n` blanks before every line of the text.
    string& margin(int n);

    int compare(const string& other) const { return std::strcmp(rep, other.rep); }
    int compare(const char* s) const { return std::strcmp(rep, s ? s : ""); }

    friend bool operator==(const string& a, const string& b) { return a.len == b.len && std::memcmp(a.rep, b.rep, a.len) == 0; }
    friend bool operator!=(const string& a, const string& b) { return !(a == b); }
    friend bool operator==(const string& a, const char* b) { return a.compare(b) == 0; }
    friend bool operator!=(const string& a, const char* b) { return a.compare(b) != 0; }
    friend bool operator<(const string& a, const string& b) { return a.compare(b) < 0; }
    friend bool operator>(const string& a, const string& b) { return a.compare(b) > 0; }

    // Appends the `n` characters at `s`.
    void append(const char* s, int n);

    // Fields, named as the data model names them.
    char fixed_rep[24];
    char* rep;
    int len;

private:
    int cap;  // usable characters in rep, excluding the terminator
    void assign(const char* s, int n);
    void reserve(int n);
    // Takes over the heap buffer of `other`, which must be on the heap;
    // `other` is left empty in its own buffer.
    void takeHeapOf(string& other) noexcept {
        rep = other.rep;
        len = other.len;
        cap = other.cap;
        other.rep = other.fixed_rep;
        other.len = 0;
        other.cap = FIXED_CAPACITY;
        other.fixed_rep[0] = '\0';
    }
};

namespace std {
template <> struct hash<::string> {
    size_t operator()(const ::string& s) const noexcept {
        size_t h = 0;
        for (int i = 0; i < s.len; ++i) h = h * 31 + (unsigned char)s.rep[i];
        return h;
    }
};
}  // namespace std

// The constructors and the destructor that every copy and move of a record
// runs are inline: most texts are short and never touch the heap.
inline string::string() : rep(fixed_rep), len(0), cap(FIXED_CAPACITY) { fixed_rep[0] = '\0'; }

inline string::string(const char* s, int n) : string() {
    if (s && n > 0) assign(s, n);
}

inline string::string(const string& other) : string() { assign(other.rep, other.len); }

inline string::string(string&& other) noexcept : string() {
    if (other.onHeap()) {
        takeHeapOf(other);
    } else {
        std::memcpy(fixed_rep, other.fixed_rep, sizeof fixed_rep);
        len = other.len;
    }
}

inline string::~string() {
    if (onHeap()) std::free(rep);
}

#endif
