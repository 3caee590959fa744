// MachineUsage: how a node uses one of its machines: the machine's name, the
// virtual address the node has there, and the processor usage of each of the
// node's task instances on it (the processors of all entries in one list,
// with the length of each entry beside it).
#ifndef QV_MACHINEUSAGE_H
#define QV_MACHINEUSAGE_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"
#include "UiList.h"
#include "Vector.h"


class MachineUsage : public Context {
public:
    MachineUsage();
    ~MachineUsage() override;

    QV_Type sub_type() override { return QV_MachineUsageType; }
    const char* type_name() const override { return "MachineUsage"; }

    const string& machineName() const { return _machine_name; }
    void machineName(const string& v) { _machine_name = v; }
    const string& virtualAddr() const { return _virtual_addr; }
    void virtualAddr(const string& v) { _virtual_addr = v; }
    const Vector<int>& cpus() const { return _cpus; }
    void cpus(const Vector<int>& v) { _cpus = v; }
    const Vector<int>& cpuCounts() const { return _cpu_counts; }
    void cpuCounts(const Vector<int>& v) { _cpu_counts = v; }
    // Appends one processor usage entry.
    void addCpuUsage(const Vector<int>& cpus);
    // The texts of the entries, in order (see TaskInstance::cpuUsageText);
    // entries that the processor list cannot fill are left out.
    Vector<string> cpuUsageTexts() const;

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new MachineUsage; }
    static MachineUsage* make() { return new MachineUsage; }

private:
    MachineUsage(const MachineUsage&) = delete;
    MachineUsage& operator=(const MachineUsage&) = delete;
    static const qv_job::Attr<MachineUsage>* attrs(int& n);

    string _machine_name;
    string _virtual_addr;
    Vector<int> _cpus;
    Vector<int> _cpu_counts;
};

#endif
