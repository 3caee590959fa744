/*
 * Stores an energy tag's measurements as five parallel lists and routes them as a flat run of
 * attributes. The rows have no index or count on the stream: their boundaries come from the order
 * alone, a frequency opening a row and the measurements after it filling that row. Encode and
 * decode must therefore agree that the frequency comes first.
 */
#include "QvEnergyTag.h"

#include "QvAttrRoute.h"

// The only place where the lists grow, one element each, so an index valid for _frequencies is
// valid in the other four.
void QvEnergyTag::addRow(int frequency, double energy, double saving_pct, int exec_time, double degradation_pct) {
    _frequencies.push_back(frequency);
    _energy.push_back(energy);
    _saving.push_back(saving_pct);
    _exec_time.push_back(exec_time);
    _degradation.push_back(degradation_pct);
}

// The tag's fields, then each row as its frequency followed by its four
// measurements; a frequency starts a new row on decoding.
int QvEnergyTag::encode(QvStream& s) {
    using namespace qv_attr;
    if (!putString(s, QV_VarEnergyTagName, _name) || !putInt(s, QV_VarEnergyTagUserId, _userid) ||
        !putString(s, QV_VarEnergyTagUserName, _user_name) || !putString(s, QV_VarEnergyTagJobStepId, _job_step_id) ||
        !putInt64(s, QV_VarEnergyTagLastUsedTime, (long long)_last_used_time))
        return 0;
    for (int i = 0; i < (int)_frequencies.size(); ++i) {
        if (!putInt(s, QV_VarEnergyTagFrequency, _frequencies[i]) ||
            !putFloat(s, QV_VarEnergyTagEstimatedEnergy, _energy[i]) ||
            !putFloat(s, QV_VarEnergyTagEnergySavingPct, _saving[i]) ||
            !putInt(s, QV_VarEnergyTagEstimatedExecTime, _exec_time[i]) ||
            !putFloat(s, QV_VarEnergyTagPerfDegradationPct, _degradation[i]))
            return 0;
    }
    return Context::encode(s);
}

int QvEnergyTag::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    const int n = (int)id;
    // Index of the row being filled, or -1 before the first frequency. After two frequencies have
    // arrived the size is 2, so measurements go to row 1.
    const int last = (int)_frequencies.size() - 1;
    switch (n) {
    case QV_VarEnergyTagName: return getString(s, n, _name);
    case QV_VarEnergyTagUserId: return getInt(s, n, _userid);
    case QV_VarEnergyTagUserName: return getString(s, n, _user_name);
    case QV_VarEnergyTagJobStepId: return getString(s, n, _job_step_id);
    case QV_VarEnergyTagLastUsedTime: {
        long long v = 0;
        if (!getInt64(s, n, v)) return 0;
        // The time travels as 64 bits whatever the width of time_t on either side.
        _last_used_time = (time_t)v;
        return 1;
    }
    case QV_VarEnergyTagFrequency: {
        int f = 0;
        // With 4096 rows present, a further frequency fails the decode instead of adding a row.
        if (!getInt(s, n, f) || (int)_frequencies.size() >= MAX_ROWS) return 0;
        // The zeros stand until the row's measurements arrive; one that is never sent stays 0.
        addRow(f, 0, 0, 0, 0);
        return 1;
    }
    case QV_VarEnergyTagEstimatedEnergy:
    case QV_VarEnergyTagEnergySavingPct:
    case QV_VarEnergyTagPerfDegradationPct: {
        double v = 0;
        // The value is read before the row check, so a dropped measurement is still consumed and
        // the next attribute starts in the right place.
        if (!getFloat(s, n, v)) return 0;
        // A measurement before any frequency has no row to go to.
        if (last < 0) return 1;
        std::vector<double>& list = n == QV_VarEnergyTagEstimatedEnergy   ? _energy
                                    : n == QV_VarEnergyTagEnergySavingPct ? _saving
                                                                          : _degradation;
        list[last] = v;
        return 1;
    }
    case QV_VarEnergyTagEstimatedExecTime: {
        int v = 0;
        if (!getInt(s, n, v)) return 0;
        // As above, a time that precedes every frequency is read and dropped.
        if (last >= 0) _exec_time[last] = v;
        return 1;
    }
    default: return Context::decode(id, s);
    }
}
