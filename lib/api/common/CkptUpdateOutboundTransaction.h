// Command 93: a checkpoint update to a step's startd or schedd. The body is
// the CkptUpdateData object; the receiver answers with an int (1) and the
// end of the record. Three attempts, then it is given up (logged).
#ifndef QV_CKPTUPDATEOUTBOUNDTRANSACTION_H
#define QV_CKPTUPDATEOUTBOUNDTRANSACTION_H

#include "AnsweredObjectOutboundTransaction.h"

class CkptUpdateData;

class CkptUpdateOutboundTransaction : public AnsweredObjectOutboundTransaction {
public:
    // Takes a reference on `data`.
    explicit CkptUpdateOutboundTransaction(CkptUpdateData* data);
    CkptUpdateData* data() const { return data_; }

protected:
    void givenUp() override;

    CkptUpdateData* data_;  // the body, held by the base
};

#endif
