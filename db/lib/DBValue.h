// A value of one column or one bound parameter.
#ifndef QV_DBVALUE_H
#define QV_DBVALUE_H

#include <string>

struct DBValue {
    enum Kind { NUL, INT, DOUBLE, TEXT };
    Kind kind = NUL;
    long long i = 0;
    double d = 0.0;
    std::string s;

    DBValue() {}
    static DBValue null() { return DBValue(); }
    static DBValue integer(long long v) {
        DBValue x;
        x.kind = INT;
        x.i = v;
        return x;
    }
    static DBValue real(double v) {
        DBValue x;
        x.kind = DOUBLE;
        x.d = v;
        return x;
    }
    static DBValue text(const std::string& v) {
        DBValue x;
        x.kind = TEXT;
        x.s = v;
        return x;
    }
    bool isNull() const { return kind == NUL; }
    // The value as text for log lines (text quoted).
    std::string display() const;
    long long asInt() const;
    double asDouble() const;
    std::string asText() const;
};

#endif
