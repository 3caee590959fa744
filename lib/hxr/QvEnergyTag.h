// QvEnergyTag: one energy tag as the resource manager reads it from the
// database for the energy tag query: the tag's name, its user, the job or
// step and the last use of its highest-frequency row, and one entry per CPU
// frequency in each of the five measurement lists, highest frequency first.
#ifndef QV_QVENERGYTAG_H
#define QV_QVENERGYTAG_H

#include <time.h>

#include <vector>

#include "Context.h"
#include "QvString.h"

class QvEnergyTag : public Context {
public:
    // A tag never has more frequencies than a node: a peer sending more is refused.
    enum { MAX_ROWS = 4096 };

    QvEnergyTag() : _userid(-1), _last_used_time(0) {}
    QvEnergyTag(const string& name, int userid) : _name(name), _userid(userid), _last_used_time(0) {}
    ~QvEnergyTag() override {}

    QV_Type sub_type() override { return QV_EnergyTagType; }
    const char* type_name() override { return "QvEnergyTag"; }
    const char* type_name() const override { return "QvEnergyTag"; }

    const string& name() const { return _name; }
    int userid() const { return _userid; }
    const string& userName() const { return _user_name; }
    void userName(const string& v) { _user_name = v; }
    const string& jobStepId() const { return _job_step_id; }
    void jobStepId(const string& v) { _job_step_id = v; }
    time_t lastUsedTime() const { return _last_used_time; }
    void lastUsedTime(time_t v) { _last_used_time = v; }

    // One measured frequency (a row of the tag).
    void addRow(int frequency, double energy, double saving_pct, int exec_time, double degradation_pct);
    int rows() const { return (int)_frequencies.size(); }
    const std::vector<int>& frequencies() const { return _frequencies; }
    const std::vector<double>& estimatedEnergy() const { return _energy; }
    const std::vector<double>& energySavingPct() const { return _saving; }
    const std::vector<int>& estimatedExecTime() const { return _exec_time; }
    const std::vector<double>& perfDegradationPct() const { return _degradation; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    string _name;
    int _userid;
    string _user_name;
    string _job_step_id;
    time_t _last_used_time;
    std::vector<int> _frequencies;
    std::vector<double> _energy;
    std::vector<double> _saving;
    std::vector<int> _exec_time;
    std::vector<double> _degradation;
};

#endif
