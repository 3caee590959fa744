// QvMachineGroupInstance: a set of machines of one machine group that look
// alike (architecture, operating system, processors, memory, speed, large
// pages, features): the startd reports the instance values of its machine
// ahead of the machine itself, and the machine is filed under the instance of
// its group that is similar, or under a new one with a generated name. The
// swap space travels with the instance but belongs to the machine: it is not
// part of the likeness.
//
// Members are kept by name (not referenced: each member machine holds a
// reference on its instance) under the lock "memberMachinesLock".
#ifndef QV_QVMACHINEGROUPINSTANCE_H
#define QV_QVMACHINEGROUPINSTANCE_H

#include <vector>

#include "ChangeBits.h"
#include "Context.h"
#include "Hashtable.h"
#include "QvConfigGeneration.h"
#include "QvString.h"
#include "Semaphore.h"
#include "Vector.h"

class QvMachine;

class QvMachineGroupInstance : public Context, public QvConfigStamp {
public:
    QvMachineGroupInstance();
    // Copies the name and the values (not the members or the change bits).
    QvMachineGroupInstance(const QvMachineGroupInstance& other);
    ~QvMachineGroupInstance() override;

    QV_Type sub_type() override { return QV_MachineGroupInstanceType; }
    const char* type_name() override { return "QvMachineGroupInstance"; }
    const char* type_name() const override { return "QvMachineGroupInstance"; }
    virtual int isCurrent() { return isCurrentGeneration() ? 1 : 0; }

    const string& get_name() const { return _name; }
    void set_name(const string& n);
    const string& get_group_name() const { return _group_name; }
    void set_group_name(const string& n);

    const string& get_architecture() const { return _architecture; }
    const string& get_opsys() const { return _opsys; }
    int get_cpus() const { return _cpus; }
    long get_real_memory() const { return _real_memory; }
    long get_total_real_memory() const { return _total_real_memory; }
    double get_machine_speed() const { return _machine_speed; }
    long get_swap_space() const { return _swap_space; }
    long get_large_page_size() const { return _large_page_size; }
    long get_large_page_count() const { return _large_page_count; }
    const Vector<string>& get_feature_list() const { return _feature_list; }

    void set_architecture(const string& v);
    void set_opsys(const string& v);
    void set_cpus(int v);
    void set_real_memory(long v);
    void set_total_real_memory(long v);
    void set_machine_speed(double v);
    // The machine takes a positive swap space over; the instance then keeps -1.
    virtual void set_swap_space(long v);
    void set_large_page_size(long v);
    void set_large_page_count(long v);
    void set_feature_list(const SimpleVector<string>& v);

    // The values of `m` (its swap space is not taken: the instance keeps -1).
    void fillFromMachine(QvMachine& m);
    // 1 when `other` has the same values (name, group and swap space aside).
    virtual int similar_machine_group_instance(QvMachineGroupInstance* other);

    // ---- members ----
    // Adds (removes) a member machine; 1 when the membership changed.
    int add_machine(QvMachine* m);
    int delete_machine(QvMachine* m);
    int isMember(const string& machine_name);
    // Number of members, read under "memberMachinesLock" held for reading.
    int size();
    // The names of the members (in table order).
    void memberNames(std::vector<string>& out);

    // ---- change bits ----
    // Marks every attribute changed except the swap space: a full-instance
    // report from a startd.
    void setChangeBits();
    ChangeBits& getChangeBits() { return changebits; }

    // ---- routing ----
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    Element* fetch(QV_Specification id) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    virtual Element* key() { return Element::allocate_string(_name); }
    virtual int matches(Element* k);
    virtual int enableRoute() { return 1; }

    Semaphore memberMachinesLock;

protected:
    ChangeBits changebits;

private:
    QvMachineGroupInstance& operator=(const QvMachineGroupInstance&) = delete;

    string _name;
    string _group_name;
    string _architecture;
    string _opsys;
    int _cpus;
    long _real_memory;
    long _total_real_memory;
    double _machine_speed;
    long _swap_space;
    long _large_page_size;
    long _large_page_count;
    Vector<string> _feature_list;
    Hashtable<string, QvMachine*> _members;
};

#endif
