// CtlParms: the parameters of a daemon control request (command 71 to a
// master, and the class lists and event names the master passes on to the
// startd with 61, 85 and 86). Routed as a data object of type
// QV_CtlParmsType: the CmdParms attributes (who asks), then the control
// sub-code and the command list.
#ifndef QV_CTLPARMS_H
#define QV_CTLPARMS_H

#include "QueryParms.h"

// The sub-codes of a control request.
enum CtlType {
    BOOT = 0,
    SHUTDOWN = 1,
    RECYCLE = 2,
    REREAD_CONFIG = 3,
    DRAIN = 4,
    DRAINSTARTD = 5,
    DRAINSCHEDD = 6,
    DRAINCLASS = 7,
    FLUSH = 8,
    PURGE = 9,
    SUSPEND = 10,
    RESUME = 11,
    RESUMESTARTD = 12,
    RESUMESCHEDD = 13,
    RESUMECLASS = 14,
    CAPTURE = 15,
    VERSION = 16,
    PURGESCHEDD = 17,
    BOOTDRAINED = 18,
    DUMPLOGS = 19,
    CKCONFIG = 20,
    RMSHM = 21,
    DUMPLOCKS = 22
};

enum CtlParmsVar { QV_VarCtlParmsType = 38001, QV_VarCtlParmsCommandList = 38002 };

class CtlParms : public CmdParms {
public:
    CtlParms();
    ~CtlParms() override;

    QV_Type type() override { return QV_ContextType; }
    QV_Type sub_type() override { return QV_CtlParmsType; }
    const char* type_name() override { return "CtlParms"; }
    const char* type_name() const override { return "CtlParms"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    // Sets the control type and the command list from a command's keyword
    // and the words after it (null-ended, or null); see docs/commands.md
    // (qvrctl) for the keywords and their words. 0 when they name a control
    // type; -1 an unknown keyword (or a word it does not take), -2 capture
    // without an event name, -3 dumplogs with a word that is not "buffer"
    // or "locks". Keywords and words are compared without regard to case.
    int setResmgrCtlParms(const char* keyword, char** words);

    // Registers the class with the context factory (once; idempotent).
    static void registerType();

    int ctl_type;                // CtlType
    Vector<string> command_list; // class names (DRAINCLASS, RESUMECLASS), the event name (CAPTURE)
};

#endif
