// TransActionCounter: a machine's counts of connections and of inbound and
// outbound transactions, each changed atomically (a lock state for a few
// counters would cost every machine heard from more than the counters).
#ifndef QV_TRANSACTIONCOUNTER_H
#define QV_TRANSACTIONCOUNTER_H

enum countType {
    TOTAL_CONNECTIONS = 0,
    FAILED_CONNECTIONS = 1,
    TOTAL_IN_TRANSACTIONS = 2,
    FAILED_IN_TRANSACTIONS = 3,
    TOTAL_OUT_TRANSACTIONS = 4,
    FAILED_OUT_TRANSACTIONS = 5
};

class TransActionCounter {
public:
    TransActionCounter();

    // Adds one to the named counter.
    void incrData(countType which);
    // The named counter's value (0 for an unknown kind).
    int getData(countType which);
    // Sets every counter back to 0.
    void reset();

    int totalConnections;
    int failedConnections;
    int totalInboundTransactions;
    int failedInboundTransactions;
    int totalOutboundTransactions;
    int failedOutboundTransactions;

private:
    int* slot(countType which);
    TransActionCounter(const TransActionCounter&) = delete;
    TransActionCounter& operator=(const TransActionCounter&) = delete;
};

#endif
