// QvMachineGroup: a named group of machines (a configuration stanza of type
// machine_group) with its region, its member machines, its machine group
// instances and the summary figures of its members.
//
// Registry: every group lives in one index ordered by name
// (machinegroupNamePath), guarded by QvMachineGroupSync (traced as
// "QvMachineGroupSync"); the registry holds a reference on each group, and
// find_machine_group hands out a further one. Groups whose names begin with
// '+' are generated groups.
//
// Locks: the group's lock (`memberMachinesLock`, traced with the lock-name
// member, which is the group's name) guards the member table and the group's
// values; encoding and decoding a group expect the caller to hold it (shared
// to encode, exclusive to decode); the traversals take it shared themselves.
// The instance list has a lock of its own, taken inside a machine's lock.
// A member machine holds no reference on its group; the group holds one on
// each member.
//
// Routing: the name first, then the region, the stanza's values, the summary
// figures and the members. The members travel as machine objects (the filter below), or, on
// a route to a configuration buffer, as names only. A member machine is
// routed when its enableRoute() and the running transaction's
// enableRoute(machine) agree, and on a machine update only when it has
// changes. Decoding decodes each member into the registered machine of that
// name; a name that matches no machine is logged and skipped.
#ifndef QV_QVMACHINEGROUP_H
#define QV_QVMACHINEGROUP_H

#include <optional>
#include <vector>

#include "BT_Path.h"
#include "ChangeBits.h"
#include "Context.h"
#include "Hashtable.h"
#include "LockHold.h"
#include "QvConfigGeneration.h"
#include "QvMachine.h"
#include "QvString.h"
#include "Semaphore.h"
#include "UiList.h"

class QvMachineGroupInstance;

typedef enum { NONE = 0, READ = 1, WRITE = 2 } LockingType_t;

class QvMachineGroup : public Context, public QvConfigStamp {
public:
    QvMachineGroup();
    explicit QvMachineGroup(const string& name);
    ~QvMachineGroup() override;

    QV_Type sub_type() override { return QV_MachineGroupType; }
    const char* type_name() override { return "QvMachineGroup"; }
    const char* type_name() const override { return "QvMachineGroup"; }
    virtual int isCurrent() { return isCurrentGeneration() ? 1 : 0; }

    // ---- registry ----
    static Semaphore QvMachineGroupSync;
    static BTree machinegroupNameTree;
    static BT_Path machinegroupNamePath;  // walk under QvMachineGroupSync held for reading
    // The group of that name, with a reference; null when none.
    static QvMachineGroup* find_machine_group(const string& name);
    // The registered group of that name, made and registered when there is
    // none (through _allocFcn when set); returned with a reference.
    static QvMachineGroup* add_machine_group(const string& name);
    // Enters a group (the registry takes a reference): 1, or 0 when a group of
    // that name is already registered.
    static int register_machine_group(QvMachineGroup* g);
    // Takes a group out of the registry and gives back the registry's reference.
    static int remove_machine_group(QvMachineGroup* g);
    // Empties the registry.
    static void initialize();
    static int machineGroupCount();
    // The groups in name order, each with a reference for the caller.
    static void getMachineGroups(std::vector<QvMachineGroup*>& out);
    // The "default" machine group stanza (owned by the configuration loader).
    static QvMachineGroup* default_values;
    // The factory of group objects (a daemon may register its own class).
    static QvMachineGroup* (*_allocFcn)();
    // On decoding, members that match no machine are made and registered
    // (the client side, which holds no configuration) instead of skipped.
    static int create_unknown_members;

    // ---- values ----
    const string& get_name() const { return _name; }
    // Only before the group is registered.
    void set_name(const string& n);
    const string& get_region() const { return _region; }
    void set_region(const string& r);
    bool is_generated_machine_group() const { return _name.length() > 0 && _name[0] == '+'; }

    // What the group's stanza says (set by the configuration loader): its
    // classes, starter limits, machine mode, whether reservations are
    // permitted, its island, the machines it lists itself (machine_list)
    // and its machine speed.
    const Vector<string>& get_classes() const { return _classes; }
    void set_classes(const SimpleVector<string>& v);
    int get_max_starters() const { return _max_starters; }
    void set_max_starters(int v);
    int get_max_dstg_starters() const { return _max_dstg_starters; }
    void set_max_dstg_starters(int v);
    int get_prestarted_starters() const { return _prestarted_starters; }
    void set_prestarted_starters(int v);
    const string& get_machine_mode() const { return _machine_mode; }
    void set_machine_mode(const string& v);
    int get_reservation_permitted() const { return _reservation_permitted; }
    void set_reservation_permitted(int v);
    const string& get_island() const { return _island; }
    void set_island(const string& v);
    const Vector<string>& get_explicit_machines() const { return _explicit_machines; }
    void set_explicit_machines(const SimpleVector<string>& v);
    double get_machine_speed() const { return _machine_speed; }
    void set_machine_speed(double v);
    const string& lockName() const { return _lock_name; }

    // Summary figures (recomputed by consolidate_machine_info).
    int machineCount() const { return _machine_count; }
    int cpuCount() const { return _cpus; }
    long realMemory() const { return _real_memory; }
    long freeRealMemory() const { return _free_real_memory; }
    int startdUpCount() const { return _startd_up; }
    // Recomputes the summary figures from the members; the caller holds the
    // group's lock exclusively.
    virtual void consolidate_machine_info();

    // ---- members ----
    // Adds (removes) a member: the group takes (gives back) a reference and the
    // machine's group link is set (cleared). Take the group's lock themselves.
    int add_machine(QvMachine* m);
    int delete_machine(QvMachine* m);
    // The same with the group's lock held (exclusively) by the caller.
    int add_machine_locked(QvMachine* m);
    int delete_machine_locked(QvMachine* m);
    // The member of that name, with a reference; null when none.
    QvMachine* find_member(const string& name);
    // The same with the group's lock held by the caller.
    QvMachine* find_member_locked(const string& name);
    int memberCount();
    // Marks every attribute of every member changed (caller holds the group's lock).
    void setAllMachineChangeBits();

    // Applies `f` to every member machine, in table order. READ (the form the
    // daemons use) holds the group's lock shared for the whole walk, WRITE
    // exclusive, NONE takes no lock (the caller holds it). `f` must not take
    // the group's lock.
    template <class F>
    void traverseMemberMachines(F& f, LockingType_t locking);
    // Hands the name of every member to `f` (f(const string&)), in table
    // order, under the group's lock held shared.
    template <class F>
    void traverseMemberMachineNames(F& f);

    // ---- instances ----
    // The instance of that name, or the one similar to `probe`, with a reference; null when none.
    QvMachineGroupInstance* find_machine_group_instance(const string& name);
    QvMachineGroupInstance* find_similar_machine_group_instance(QvMachineGroupInstance* probe);
    // A name no instance of the group has: the group name, "." and a number.
    string generate_machine_group_instance_name();
    // Adds an instance (the group takes a reference); 0 when one of that name exists.
    int add_machine_group_instance(QvMachineGroupInstance* mgi);
    // Removes the instance of that name (giving back the reference); 0 when none.
    int delete_machine_group_instance(const string& name);
    int instanceCount();

    // ---- routing ----
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    Element* fetch(QV_Specification id) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    virtual Element* key() { return Element::allocate_string(_name); }
    virtual int matches(Element* k);
    virtual int enableRoute() { return 1; }
    // Whether member `m` goes into this encoding.
    virtual int routeMember(QvMachine* m, unsigned route_word);

    ChangeBits& getChangeBits() { return changebits; }

    Semaphore memberMachinesLock;

protected:
    ChangeBits changebits;

private:
    QvMachineGroup(const QvMachineGroup&) = delete;
    QvMachineGroup& operator=(const QvMachineGroup&) = delete;
    static int compareKey(void* key, void* element);
    // Caller holds the lock, or decodes a group no other thread can see yet
    // (then no lock is held, so there is no lock-mode check).
    void memberList(std::vector<QvMachine*>& out);
    int decodeMembers(QvStream& s, int id);
    int decodeMemberNames(QvStream& s, int id);

    string _name;
    string _lock_name;
    string _region;
    Vector<string> _classes;
    int _max_starters;
    int _max_dstg_starters;
    int _prestarted_starters;
    string _machine_mode;
    int _reservation_permitted;
    string _island;
    Vector<string> _explicit_machines;
    double _machine_speed;
    int _machine_count;
    int _cpus;
    long _real_memory;
    long _free_real_memory;
    int _startd_up;
    int _registered;
    int _instance_serial;
    Vector<string> _instance_names;  // as received, for display
    Hashtable<string, QvMachine*> _members;
    Semaphore _instances_lock;
    UiList<QvMachineGroupInstance> _instances;
};

// Collects the members into a list, taking a reference on each; the caller
// gives the references back.
class MachineListFunctor {
public:
    void operator()(QvMachine* m) {
        machine_list.insert_first(m);
        m->get_ref("void MachineListFunctor::operator()(QvMachine*)");
    }
    UiList<QvMachine> machine_list;
};

// Collect the member names (power policies; startd information).
class MachineNameListPowerPoicyFunctor {
public:
    void operator()(const string& name) { machine_names.push_back(name); }
    std::vector<string> machine_names;
};

class MachineNameListStartdInfoFunctor {
public:
    void operator()(const string& name) { machine_names.push_back(name); }
    std::vector<string> machine_names;
};

template <class F>
void QvMachineGroup::traverseMemberMachines(F& f, LockingType_t locking) {
    std::optional<SemReadHold> read_hold;
    std::optional<SemWriteHold> write_hold;
    if (locking == READ)
        read_hold.emplace(&memberMachinesLock, _lock_name, __PRETTY_FUNCTION__, __LINE__);
    else if (locking == WRITE)
        write_hold.emplace(&memberMachinesLock, _lock_name, __PRETTY_FUNCTION__, __LINE__);
    else
        LOCK_HELD_SHARED(memberMachinesLock);
    for (auto it = _members.begin(); it != _members.end(); ++it)
        if (it->_value) f(it->_value);
}

template <class F>
void QvMachineGroup::traverseMemberMachineNames(F& f) {
    READ_LOCK_HOLD(members_hold, memberMachinesLock, _lock_name);
    for (auto it = _members.begin(); it != _members.end(); ++it)
        if (it->_value) f(it->_value->getName());
}

#endif
