/*
 * Carries a registration operation over the wire on top of the CmdParms attributes and puts
 * acknowledgement codes into words. encode writes the attributes, decode takes them back one by
 * one by their id, and registerType lets ContextFactory create the object.
 */
#include "RmRegistrationParms.h"

#include <mutex>

#include "ContextFactory.h"
#include "QvAttrRoute.h"
#include "QvStream.h"

// The texts are literals and must not be freed; an unlisted code gets a text too, never null.
const char* rmRegistrationAckText(int ack) {
    switch (ack) {
    case RM_REGISTRATION_OK: return "";
    case RM_REGISTRATION_USER_NOT_VALID: return "The requesting user is not valid on the resource manager's host.";
    case RM_REGISTRATION_NOT_ADMINISTRATOR: return "The requesting user is not an administrator.";
    case RM_REGISTRATION_NOT_REGISTERED: return "The scheduler id is not registered.";
    case RM_REGISTRATION_NOT_STORED:
        return "The resource manager could not store the registration (its spool file could not be opened, locked, "
               "read or saved); nothing was changed.";
    case RM_REGISTRATION_BAD_REQUEST: return "The resource manager could not read the request.";
    default: return "Unknown acknowledgement.";
    }
}

RmRegistrationParms::RmRegistrationParms() : CmdParms(CMD_FROM_USER), op(REGISTER) {}
RmRegistrationParms::~RmRegistrationParms() {}

int RmRegistrationParms::encode(QvStream& s) {
    return CmdParms::encode(s) && qv_attr::putInt(s, QV_VarRmRegistrationParmsOp, op);
}

// Only the operation's id is handled here; any other goes to the base class, which keeps its
// attributes readable.
int RmRegistrationParms::decode(QV_Specification id, QvStream& s) {
    if ((int)id == QV_VarRmRegistrationParmsOp) return qv_attr::getInt(s, id, op);
    return CmdParms::decode(id, s);
}

static Context* allocRmRegistrationParms() { return new RmRegistrationParms; }

// May be called repeatedly and from several threads: the body runs once, and an allocator already
// present is kept.
void RmRegistrationParms::registerType() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!ContextFactory::allocator(QV_RmRegistrationParmsType))
            ContextFactory::add_context_allocator(QV_RmRegistrationParmsType, allocRmRegistrationParms);
    });
}
