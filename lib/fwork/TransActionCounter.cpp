/*
 * Keeps six int counters and maps a countType to one of them through slot(), which the increment
 * and the read share. Increments, reads and resets are relaxed atomics, so concurrent increments
 * are not lost, but nothing orders one counter against another.
 */
#include "TransActionCounter.h"

#include <initializer_list>

TransActionCounter::TransActionCounter()
    : totalConnections(0),
      failedConnections(0),
      totalInboundTransactions(0),
      failedInboundTransactions(0),
      totalOutboundTransactions(0),
      failedOutboundTransactions(0) {}

int* TransActionCounter::slot(countType which) {
    switch (which) {
    case TOTAL_CONNECTIONS: return &totalConnections;
    case FAILED_CONNECTIONS: return &failedConnections;
    case TOTAL_IN_TRANSACTIONS: return &totalInboundTransactions;
    case FAILED_IN_TRANSACTIONS: return &failedInboundTransactions;
    case TOTAL_OUT_TRANSACTIONS: return &totalOutboundTransactions;
    case FAILED_OUT_TRANSACTIONS: return &failedOutboundTransactions;
    }
    // Reached for a value outside the enum.
    return nullptr;
}

void TransActionCounter::incrData(countType which) {
    int* p = slot(which);
    if (!p) return;
    __atomic_add_fetch(p, 1, __ATOMIC_RELAXED);
}

int TransActionCounter::getData(countType which) {
    int* p = slot(which);
    if (!p) return 0;
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

void TransActionCounter::reset() {
    // Each store is atomic by itself, not the six together: a reader running meanwhile can see
    // some counters cleared and others not.
    for (int* p : {&totalConnections, &failedConnections, &totalInboundTransactions, &failedInboundTransactions,
                   &totalOutboundTransactions, &failedOutboundTransactions})
        __atomic_store_n(p, 0, __ATOMIC_RELAXED);
}
