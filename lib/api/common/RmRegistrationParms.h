// RmRegistrationParms: the parameters of a scheduler's registration request
// (command 202): who asks (CmdParms), the operation and, in the request, the
// registration itself after the parameters. Routed as a data object of type
// QV_RmRegistrationParmsType: the CmdParms attributes, then
// QV_VarRmRegistrationParmsOp.
//
// The acknowledgement of 202 (one int) and its text for the client:
//   0 registered or unregistered
//   1 the requesting user is not valid on this host
//   2 the requesting user is not an administrator
//   3 unregister of a scheduler id that is not registered
//   4 the registrations file could not be opened, locked, read or saved:
//     nothing was changed
//   5 the request could not be decoded
#ifndef QV_RMREGISTRATIONPARMS_H
#define QV_RMREGISTRATIONPARMS_H

#include "QueryParms.h"

enum registration_op { REGISTER = 0, UNREGISTER = 1 };

enum rm_registration_ack {
    RM_REGISTRATION_OK = 0,
    RM_REGISTRATION_USER_NOT_VALID = 1,
    RM_REGISTRATION_NOT_ADMINISTRATOR = 2,
    RM_REGISTRATION_NOT_REGISTERED = 3,
    RM_REGISTRATION_NOT_STORED = 4,
    RM_REGISTRATION_BAD_REQUEST = 5
};

// The text of a 202 acknowledgement ("" for 0).
const char* rmRegistrationAckText(int ack);

class RmRegistrationParms : public CmdParms {
public:
    RmRegistrationParms();
    ~RmRegistrationParms() override;

    QV_Type type() override { return QV_ContextType; }
    QV_Type sub_type() override { return QV_RmRegistrationParmsType; }
    const char* type_name() override { return "RmRegistrationParms"; }
    const char* type_name() const override { return "RmRegistrationParms"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    // An operation other than REGISTER and UNREGISTER is refused.
    int verify_content() override { return op == REGISTER || op == UNREGISTER; }

    static void registerType();

    int op;  // registration_op
};

#endif
