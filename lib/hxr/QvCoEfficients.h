// QvCoEfficients: the energy coefficients of a cluster: for each CPU
// frequency (kHz) the six power factors A to F of its nodes. The resource
// manager makes it from the coefficient rows of the configuration database
// and hangs it on the cluster; the cluster query with the energy filter
// answers with it.
#ifndef QV_QVCOEFFICIENTS_H
#define QV_QVCOEFFICIENTS_H

#include <vector>

#include "Context.h"

class QvCoEfficients : public Context {
public:
    // One frequency and its factors, in the order of the database record.
    struct Entry {
        double power_frequency;
        double factor[6];
    };

    enum { MAX_ENTRIES = 4096 };

    QvCoEfficients() {}
    ~QvCoEfficients() override {}

    QV_Type sub_type() override { return QV_CoEfficientsType; }
    const char* type_name() override { return "QvCoEfficients"; }
    const char* type_name() const override { return "QvCoEfficients"; }

    const std::vector<Entry>& entries() const { return entries_; }
    void add(const Entry& e) { entries_.push_back(e); }
    int size() const { return (int)entries_.size(); }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    std::vector<Entry> entries_;
};

#endif
