#include "QvCoEfficients.h"

#include "QvAttrRoute.h"

// Each entry travels as its frequency followed by its six factors; a
// frequency starts a new entry on decoding.
int QvCoEfficients::encode(QvStream& s) {
    for (const Entry& e : entries_) {
        if (!qv_attr::putFloat(s, QV_VarCoEfficientsFrequency, e.power_frequency)) return 0;
        for (int k = 0; k < 6; ++k)
            if (!qv_attr::putFloat(s, QV_VarCoEfficientsFactorA + k, e.factor[k])) return 0;
    }
    return Context::encode(s);
}

int QvCoEfficients::decode(QV_Specification id, QvStream& s) {
    int n = (int)id;
    if (n == QV_VarCoEfficientsFrequency) {
        Entry e = {0, {0, 0, 0, 0, 0, 0}};
        if (!qv_attr::getFloat(s, n, e.power_frequency)) return 0;
        // A cluster has a few dozen frequencies: a peer sending more is refused.
        if (entries_.size() >= MAX_ENTRIES) return 0;
        entries_.push_back(e);
        return 1;
    }
    if (n >= QV_VarCoEfficientsFactorA && n <= QV_VarCoEfficientsFactorF) {
        double v = 0;
        if (!qv_attr::getFloat(s, n, v)) return 0;
        // A factor before any frequency has no entry to go to.
        if (!entries_.empty()) entries_.back().factor[n - QV_VarCoEfficientsFactorA] = v;
        return 1;
    }
    return Context::decode(id, s);
}
