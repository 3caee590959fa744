// Walks of the machine registry (Machine::machineNamePath under
// Machine::MachineSync) and of the machine group registry
// (QvMachineGroup::machinegroupNamePath under QvMachineGroupSync), in name
// order. The plain walks take the registry lock for reading for the whole
// walk; the *Locked walks are for a caller that already holds it (checked).
//
// The visitor gets each entry; when it returns bool, false ends the walk.
// It must not take the registry lock itself, and any lock it takes is inner
// to the registry's (docs/developing.md, "Locks").
//
//   forEachMachine([&](Machine* m) { ... });
//   forEachMachineGroup([&](QvMachineGroup* g) { return keepGoing; });
#ifndef QV_REGISTRYWALK_H
#define QV_REGISTRYWALK_H

#include <type_traits>

#include "BT_Path.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvMachineGroup.h"
#include "Semaphore.h"

namespace registry_walk_detail {

// Calls f(x); true unless f returns bool and answered false.
template <class F, class T>
bool visit(F& f, T* x) {
    if constexpr (std::is_same_v<decltype(f(x)), bool>) {
        return f(x);
    } else {
        f(x);
        return true;
    }
}

template <class T, class F>
void walk(BT_Path& path, F& f) {
    BT_Path::Cursor_t cur;
    for (void* e = path.locate_first(cur); e; e = path.locate_next(cur))
        if (!visit(f, static_cast<T*>(e))) return;
}

}  // namespace registry_walk_detail

// Every registered machine; the caller holds MachineSync (either mode).
template <class F>
void forEachMachineLocked(F f) {
    LOCK_HELD_SHARED(Machine::MachineSync);
    registry_walk_detail::walk<Machine>(Machine::machineNamePath, f);
}

// Every registered machine, under MachineSync held for reading.
template <class F>
void forEachMachine(F f) {
    READ_LOCK_HOLD(hold, Machine::MachineSync, "MachineSync");
    registry_walk_detail::walk<Machine>(Machine::machineNamePath, f);
}

// Every registered machine of the daemon's own machine class M (the entries
// of another class are passed over).
template <class M, class F>
void forEachMachineOf(F f) {
    forEachMachine([&f](Machine* e) {
        M* m = dynamic_cast<M*>(e);
        return m ? registry_walk_detail::visit(f, m) : true;
    });
}

template <class M, class F>
void forEachMachineOfLocked(F f) {
    forEachMachineLocked([&f](Machine* e) {
        M* m = dynamic_cast<M*>(e);
        return m ? registry_walk_detail::visit(f, m) : true;
    });
}

// Every registered machine group; the caller holds QvMachineGroupSync
// (either mode).
template <class F>
void forEachMachineGroupLocked(F f) {
    LOCK_HELD_SHARED(QvMachineGroup::QvMachineGroupSync);
    registry_walk_detail::walk<QvMachineGroup>(QvMachineGroup::machinegroupNamePath, f);
}

// Every registered machine group, under QvMachineGroupSync held for reading.
template <class F>
void forEachMachineGroup(F f) {
    READ_LOCK_HOLD(hold, QvMachineGroup::QvMachineGroupSync, "QvMachineGroupSync");
    registry_walk_detail::walk<QvMachineGroup>(QvMachineGroup::machinegroupNamePath, f);
}

#endif
