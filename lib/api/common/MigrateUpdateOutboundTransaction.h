// Command 239 outbound: a migration update to a step's schedd. The body is
// the MigrateUpdateData object; the receiver answers with an int and the
// end of the record. Three attempts, then it is given up (logged).
#ifndef QV_MIGRATEUPDATEOUTBOUNDTRANSACTION_H
#define QV_MIGRATEUPDATEOUTBOUNDTRANSACTION_H

#include "AnsweredObjectOutboundTransaction.h"

class MigrateUpdateData;

class MigrateUpdateOutboundTransaction : public AnsweredObjectOutboundTransaction {
public:
    // Takes a reference on `data`.
    explicit MigrateUpdateOutboundTransaction(MigrateUpdateData* data);
    MigrateUpdateData* data() const { return data_; }

protected:
    void givenUp() override;

    MigrateUpdateData* data_;  // the body, held by the base
};

#endif
