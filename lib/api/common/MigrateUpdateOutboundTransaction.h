// Command 239 outbound: a migration update to a step's schedd. The body is
// the MigrateUpdateData object; the receiver answers with an int and the
// end of the record. Three attempts, then it is given up (logged).
#ifndef QV_MIGRATEUPDATEOUTBOUNDTRANSACTION_H
#define QV_MIGRATEUPDATEOUTBOUNDTRANSACTION_H

#include "TransAction.h"

class MigrateUpdateData;

class MigrateUpdateOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on `data`.
    explicit MigrateUpdateOutboundTransaction(MigrateUpdateData* data);
    ~MigrateUpdateOutboundTransaction() override;

    void do_command() override;
    int reInit(int failures) override;

    MigrateUpdateData* data() const { return data_; }
    // The answer of the receiver (-1 until one came).
    int ack() const { return ack_; }

protected:
    MigrateUpdateData* data_;
    int tries_left_;
    int ack_;
};

#endif
