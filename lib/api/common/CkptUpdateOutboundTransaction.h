// Command 93: a checkpoint update to a step's startd or schedd. The body is
// the CkptUpdateData object; the receiver answers with an int (1) and the
// end of the record. Three attempts, then it is given up (logged).
#ifndef QV_CKPTUPDATEOUTBOUNDTRANSACTION_H
#define QV_CKPTUPDATEOUTBOUNDTRANSACTION_H

#include "TransAction.h"

class CkptUpdateData;

class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on `data`.
    explicit CkptUpdateOutboundTransaction(CkptUpdateData* data);
    ~CkptUpdateOutboundTransaction() override;

    void do_command() override;
    int reInit(int failures) override;

    CkptUpdateData* data() const { return data_; }

protected:
    CkptUpdateData* data_;
    int tries_left_;
};

#endif
