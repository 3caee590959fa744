// What a checkpoint update (command 93) carries from the master to the
// step's startd and schedd: the step, the event, the start and end times,
// the return code and the error text. Routed as a data object of type
// QV_CkptUpdateDataType.
#ifndef QV_CKPTUPDATEDATA_H
#define QV_CKPTUPDATEDATA_H

#include <time.h>

#include "Context.h"
#include "QvString.h"

enum CkptEvent { CKPT_REQUEST = 0, CKPT_START = 1, CKPT_END = 2, CKPT_STATUS = 3, CKPT_START_FAIL = 4, CKPT_REMOTE = 5 };

enum CkptUpdateDataVar {
    QV_VarCkptUpdateStepId = 39201,
    QV_VarCkptUpdateEvent = 39202,
    QV_VarCkptUpdateStartTime = 39203,
    QV_VarCkptUpdateEndTime = 39204,
    QV_VarCkptUpdateReturnCode = 39205,
    QV_VarCkptUpdateErrorText = 39206
};

class CkptUpdateData : public Context {
public:
    CkptUpdateData();
    ~CkptUpdateData() override;

    QV_Type sub_type() override { return QV_CkptUpdateDataType; }
    const char* type_name() override { return "CkptUpdateData"; }
    const char* type_name() const override { return "CkptUpdateData"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    // Appends to the error text.
    void ckptErrmsg(const string& text) { error_text += text; }
    // "CKPT_START" and the like, "UNKNOWN".
    static const char* eventName(int event);
    const char* eventName() const { return eventName(event); }
    static void registerType();

    string step_id;
    int event;  // CkptEvent
    time_t start_time;
    time_t end_time;
    int rc;
    string error_text;
};

#endif
