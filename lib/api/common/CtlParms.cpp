#include "CtlParms.h"

#include <mutex>

#include "ContextFactory.h"
#include "QvAttrRoute.h"
#include "QvStream.h"

CtlParms::CtlParms() : CmdParms(CMD_FROM_USER), ctl_type(-1), command_list(0, 5) {}

CtlParms::~CtlParms() {}

int CtlParms::encode(QvStream& s) {
    using namespace qv_attr;
    return CmdParms::encode(s) && putInt(s, QV_VarCtlParmsType, ctl_type) &&
           putStrings(s, QV_VarCtlParmsCommandList, command_list);
}

int CtlParms::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarCtlParmsType: return getInt(s, id, ctl_type);
    case QV_VarCtlParmsCommandList: return getStrings(s, id, command_list);
    default: return CmdParms::decode(id, s);
    }
}

static Context* allocCtlParms() { return new CtlParms; }

void CtlParms::registerType() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!ContextFactory::allocator(QV_CtlParmsType)) ContextFactory::add_context_allocator(QV_CtlParmsType, allocCtlParms);
    });
}
