// QvMcm: one multi-chip module of a machine as its startd reports it: its
// number, its processors, the processors of it in use and the adapters
// attached to it.
// McmManager: the machine's MCMs in order; routed as an array of MCM objects
// that replaces the list when it arrives.
// CpuManager: the machine's processors that are available to jobs.
#ifndef QV_QVMCM_H
#define QV_QVMCM_H

#include <vector>

#include "BitVector.h"
#include "Context.h"
#include "QvString.h"
#include "Vector.h"

class QvMcm : public Context {
public:
    QvMcm() : _id(0) {}
    ~QvMcm() override {}

    QV_Type sub_type() override { return QV_McmType; }
    const char* type_name() override { return "QvMcm"; }
    const char* type_name() const override { return "QvMcm"; }

    int id() const { return _id; }
    void setId(int v) { _id = v; }
    const Vector<int>& cpus() const { return _cpus; }
    const Vector<int>& usedCpus() const { return _used_cpus; }
    const Vector<string>& adapters() const { return _adapters; }
    void setCpus(const SimpleVector<int>& v);
    void setUsedCpus(const SimpleVector<int>& v);
    void setAdapters(const SimpleVector<string>& v);

    // Appends the MCM's description: its name line, then (with `detail`)
    // one indented line each for its available and used processors and its
    // adapters.
    string& to_string(string& out, int detail);

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    int _id;
    Vector<int> _cpus;
    Vector<int> _used_cpus;
    Vector<string> _adapters;
};

class McmManager {
public:
    typedef size_t cursor_t;

    McmManager() {}
    ~McmManager() { clear(); }
    McmManager(const McmManager&) = delete;
    McmManager& operator=(const McmManager&) = delete;

    QvMcm* getFirstMCM(cursor_t& cur) {
        cur = 0;
        return getNextMCM(cur);
    }
    QvMcm* getNextMCM(cursor_t& cur) { return cur < _mcms.size() ? _mcms[cur++] : nullptr; }
    int size() const { return (int)_mcms.size(); }
    // Adds an MCM (taking a reference).
    void add(QvMcm* m);
    void clear();

    // Array of MCM objects; decoding replaces the list when every object
    // decodes (else the list stays as it was). `changed` is set when the
    // descriptions differ from those held.
    int encode(QvStream& s, int id);
    int decode(QvStream& s, int id, bool& changed);

private:
    std::vector<QvMcm*> _mcms;
};

class CpuManager {
public:
    // The available processors, one bit each.
    const BitVector& availCpusBArray() const { return _avail; }
    void setAvailCpus(const SimpleVector<int>& cpus);
    // The processor numbers as ranges: "[0-3,6]"; "[]" when none.
    string& toString(string& out) const;

private:
    BitVector _avail;
};

// Processor numbers as ranges: 0 1 2 3 6 gives "0-3,6".
string cpuRangeText(const SimpleVector<int>& cpus);

#endif
