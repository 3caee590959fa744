/*
 * Fills the context factory with creators for the data-model types, so that decoding can build an
 * object from its type alone. qv_data_model_ready runs the registration once per process, while
 * qv_register_data_model can also be called directly. Repeating it is harmless, since a type that
 * already has a creator is skipped.
 */
#include "QvDataModel.h"

#include <mutex>

#include "ContextFactory.h"
#include "QvAdapter.h"
#include "QvAggregateAdapter.h"
#include "QvCluster.h"
#include "QvClusterAttribute.h"
#include "QvCoEfficients.h"
#include "QvEnergyTag.h"
#include "QvInfiniBandAdapter.h"
#include "QvInfiniBandAdapterPort.h"
#include "QvMachineGroup.h"
#include "QvMachineGroupInstance.h"
#include "QvRegion.h"
#include "QvResource.h"
#include "QvStripedAdapter.h"
#include "QvSwitchAdapter.h"
#include "Rusage.h"
#include "Status.h"

namespace {

// Gives each class a plain function with the factory's signature; the new object is
// default-constructed.
template <class T>
Context* make() {
    return new T;
}

// A machine announced by a stream that is decoded as a whole object (not into
// a machine of the registry): a machine of the daemon's class, not registered.
Context* makeMachine() { return QvMachine::allocateMachine(string()); }

// A group class installed through _allocFcn takes precedence; without a hook, or when the hook
// returns null, a plain QvMachineGroup is made. The hook is read at each creation, so one
// installed after registration still takes effect.
Context* makeMachineGroup() {
    QvMachineGroup* g = QvMachineGroup::_allocFcn ? QvMachineGroup::_allocFcn() : nullptr;
    return g ? g : new QvMachineGroup;
}

void addIfAbsent(QV_Type type, ContextFactory::Allocator fn) {
    if (!ContextFactory::allocator(type)) ContextFactory::add_context_allocator(type, fn);
}

std::once_flag registered;

}  // namespace

// Concurrent first callers wait here until the table is filled. The registration only stores
// function pointers and builds no data-model object, which matters because their constructors call
// this function and re-entering call_once on the same flag would deadlock.
void qv_data_model_ready() { std::call_once(registered, qv_register_data_model); }

void qv_register_data_model() {
    addIfAbsent(QV_AdapterType, make<QvAdapter>);
    addIfAbsent(QV_SwitchAdapterType, make<QvSwitchAdapter>);
    addIfAbsent(QV_InfiniBandAdapterType, make<QvInfiniBandAdapter>);
    addIfAbsent(QV_InfiniBandAdapterPortType, make<QvInfiniBandAdapterPort>);
    addIfAbsent(QV_StripedAdapterType, make<QvStripedAdapter>);
    addIfAbsent(QV_AggregateAdapterType, make<QvAggregateAdapter>);
    addIfAbsent(QV_ResourceType, make<QvResource>);
    addIfAbsent(QV_MachineGroupInstanceType, make<QvMachineGroupInstance>);
    addIfAbsent(QV_MachineGroupType, makeMachineGroup);
    addIfAbsent(QV_MachineType, makeMachine);
    addIfAbsent(QV_RegionType, make<QvRegion>);
    addIfAbsent(QV_ClusterType, make<QvCluster>);
    addIfAbsent(QV_StatusType, make<Status>);
    addIfAbsent(QV_RusageType, make<Rusage>);
    addIfAbsent(QV_LmClusterAttributeType, QvClusterAttribute::createNew);
    addIfAbsent(QV_CoEfficientsType, make<QvCoEfficients>);
    addIfAbsent(QV_EnergyTagType, make<QvEnergyTag>);
}
