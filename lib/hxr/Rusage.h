// Rusage: a resource-usage record (18 64-bit words in the order of the
// system's rusage: user and system time in microseconds, then the counters)
// as a data object.
#ifndef QV_RUSAGE_H
#define QV_RUSAGE_H

#include <cstdint>

#include "Context.h"

struct rusage;

class Rusage : public Context {
public:
    enum { WORDS = 18 };

    Rusage() { clearUsage(); }
    ~Rusage() override {}

    QV_Type sub_type() override { return QV_RusageType; }
    const char* type_name() override { return "Rusage"; }
    const char* type_name() const override { return "Rusage"; }

    void clearUsage() {
        for (int i = 0; i < WORDS; ++i) _usage[i] = 0;
    }
    int64_t word(int i) const { return i >= 0 && i < WORDS ? _usage[i] : 0; }
    void setWord(int i, int64_t v) {
        if (i >= 0 && i < WORDS) _usage[i] = v;
    }
    // From the system's record.
    void set(const struct rusage& r);
    Rusage& operator=(const Rusage& o);

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;

private:
    Rusage(const Rusage&) = delete;
    int64_t _usage[WORDS];
};

#endif
