// Machine: one host of the cluster as the framework knows it: its name, the
// addresses it was seen at or configured with, its transaction counters, the
// protocol version it last spoke, and its queues (outbound queues to its
// daemons and the local queue of work this process does on its behalf).
//
// Machines live in one registry ordered by name (machineNamePath, guarded by
// MachineSync). The registry holds a reference of its own; find_machine(name,
// 1) hands out a further reference that the caller gives back with rel_ref and
// a label naming the releasing function; the machine is deleted when the last
// reference goes. The data model derives its machine class from this one.
#ifndef QV_MACHINE_H
#define QV_MACHINE_H

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "BT_Path.h"
#include "QvString.h"
#include "Semaphore.h"
#include "SimpleVector.h"
#include "TransActionCounter.h"

#include "Context.h"

class MachineQueue;
class OutboundTransAction;
class Strand;

// The outbound queues a machine has, one per daemon and transport.
enum MachineQueueKind {
    QUEUE_MASTER_STREAM = 0,  // the machine's master, stream port
    QUEUE_MASTER_DGRAM,       // the machine's master, datagram port
    QUEUE_SCHEDD,
    QUEUE_STARTD,
    QUEUE_RESD,               // the resource manager on that machine
    QUEUE_REGMGR,             // the region manager on that machine
    QUEUE_NEGOTIATOR,         // the central manager's negotiator
    QUEUE_COLLECTOR,          // the central manager's collector
    QUEUE_KIND_COUNT
};

class Machine : public Context {
public:
    Machine();
    explicit Machine(const string& name);
    ~Machine() override;

    // ---- registry ----
    static Semaphore MachineSync;    // traced as "MachineSync"
    static BTree machineNameTree;
    static BT_Path machineNamePath;  // walk under MachineSync held for reading

    // The machine of that name (short and full host names match), with a
    // reference when `ref` is nonzero; null when none. The lookups take
    // MachineSync for reading themselves: callers may hold it for reading,
    // never for writing.
    static Machine* find_machine(const string& name, int ref);
    static Machine* find_machine(const char* name, int ref);
    // The same without a reference: for reaching a machine's queues.
    static Machine* get_machine(const string& name);
    static Machine* get_machine(const char* name);
    // The machine seen at or configured with that numeric address, with a
    // reference when `ref` is nonzero.
    static Machine* find_machine_by_address(const string& address, int ref);
    // Enters a machine (the registry takes a reference): 1, or 0 when a
    // machine of that name is already registered.
    static int add_machine(Machine* m);
    // Takes a machine out of the registry and gives back its reference.
    static int remove_machine(Machine* m);
    // The registered machine of that name, created through the allocation
    // function and entered when there is none; returned with a reference.
    // `member` says whether a created machine belongs to the cluster.
    static Machine* find_or_add(const string& name, int member);
    // Number of registered machines.
    static int machineCount();
    // Takes every machine out of the registry (tests and process end).
    static void clearRegistry();

    // The factory of machine objects (a daemon registers its own class).
    static Machine* (*_allocFcn)();
    static void registerAlloc(Machine* (*fn)());
    static Machine* allocate(const string& name);

    // 0 when the two names are the same host: equal ignoring case, or one is
    // the short form of the other ("node01" and "node01.site.org"); otherwise
    // the order of the texts ignoring case.
    static int nameCompare(const string& a, const string& b);
    static int nameCompare(const char* a, const char* b);
    int nameCompare(const string& other) const { return nameCompare(_name, other); }

    const string& getName() const { return _name; }
    // Only before the machine is registered.
    void setName(const string& name) { _name = name; }

    // ---- reference counting (traced with the label) ----
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // ---- addresses ----
    // Adds a numeric address (kept once) and indexes it when registered.
    void addAddress(const string& address);
    SimpleVector<string> getAddresses();
    int hasAddress(const string& address);
    // Resolves the name through the resolver and adds the addresses found;
    // the count added.
    int resolveAddresses();
    // The address index of the configuration in force, filled the same way
    // by every daemon at its configuration commit (after the membership is
    // set): each registered cluster member is known by its name when the name
    // is a numeric address, and by every address its name resolves to. An
    // address indexed for a machine that is no member any more passes to the
    // member. The names are resolved without MachineSync held. The count of
    // addresses indexed anew.
    static int indexMemberAddresses();

    // ---- what the framework records of the peer ----
    TransActionCounter& getTransActionCounter() { return transactionCounter; }
    // The protocol version the machine last spoke (read and written
    // atomically: a lock for one word would cost each machine that has been
    // heard from a lock state of its own); the current version until it has
    // been heard from.
    int getLastKnownVersion();
    void setLastKnownVersion(int version);
    // Called when an inbound transaction of the collector family from this
    // machine starts; the data model marks the machine heard from.
    virtual void heardFrom() {}
    // Whether the machine is one of the cluster's configured machines
    // (a peer that is not is refused when machine authentication is on).
    virtual int isClusterMember() { return cluster_member; }
    void setClusterMember(int member) { cluster_member = member; }

    // ---- queues ----
    // Each takes the transaction over (see MachineQueue); 1 queued, 0 dropped.
    int queueTransaction(MachineQueueKind kind, OutboundTransAction* t);
    int queueStreamMaster(OutboundTransAction* t) { return queueTransaction(QUEUE_MASTER_STREAM, t); }
    int queueDgramMaster(OutboundTransAction* t) { return queueTransaction(QUEUE_MASTER_DGRAM, t); }
    int queueSchedd(OutboundTransAction* t) { return queueTransaction(QUEUE_SCHEDD, t); }
    int queueStartd(OutboundTransAction* t) { return queueTransaction(QUEUE_STARTD, t); }
    int queueResd(OutboundTransAction* t) { return queueTransaction(QUEUE_RESD, t); }
    int queueRegMgr(OutboundTransAction* t) { return queueTransaction(QUEUE_REGMGR, t); }
    int queueNegotiator(OutboundTransAction* t) { return queueTransaction(QUEUE_NEGOTIATOR, t); }
    int queueCollector(OutboundTransAction* t) { return queueTransaction(QUEUE_COLLECTOR, t); }
    // Work this process does for the machine: run on the shared worker pool,
    // one transaction at a time in queueing order. The transaction is never
    // sent; its do_command runs with this machine as the thread's peer.
    // `hereWhenIdle`: when nothing of the machine's is waiting or running,
    // the transaction runs at once on the calling thread instead (the
    // thread's control and peer are as they were when it returns), which
    // spares a short one the hand-off to the pool; the order and the one at
    // a time hold either way.
    int queueLocal(OutboundTransAction* t, bool hereWhenIdle = false);
    // The queue of that kind (made on first use).
    MachineQueue* getQueue(MachineQueueKind kind);
    // Drops every transaction waiting on this machine's outbound queues.
    void purgeQueues();

    TransActionCounter transactionCounter;

protected:
    string _name;

private:
    static int compareKey(void* key, void* element);
    static Machine* lookup(const char* name);

    int last_known_version;
    int cluster_member;
    int registered;
    std::mutex addr_mutex;
    SimpleVector<string> address_list;
    // The machine's queues, made when the first is asked for: most machines
    // of a large cluster never have one, and the block is most of a
    // machine's framework part.
    struct QueueBlock {
        std::mutex mutex;
        MachineQueue* queues[QUEUE_KIND_COUNT] = {};
        std::shared_ptr<Strand> local_strand;
    };
    QueueBlock* queueBlock();
    std::atomic<QueueBlock*> queue_block;

    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
};

#endif
