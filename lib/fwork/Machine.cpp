/*
 * Keeps the process-wide registry of machines and each machine's addresses and work queues. Names
 * and addresses are looked up with MachineSync held for reading, while entering, removing and
 * indexing take it for writing, so the tree and its two secondary maps are guarded as one.
 * Lifetime goes by reference count: the registry owns one reference from add_machine() to
 * remove_machine(), and lookups can hand out more. Queues hang off a block made on first use,
 * through which outbound transactions go to a MachineQueue and local work to a Strand. Where
 * MachineSync and addr_mutex are both held, MachineSync is taken first.
 */
#include "Machine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "DaemonKit.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "MachineQueue.h"
#include "NetStream.h"
#include "QvExcept.h"
#include "RefHold.h"
#include "Thread.h"
#include "TransAction.h"
#include "WorkerPool.h"

Semaphore Machine::MachineSync(1, 0, SEM_DEFAULT);
BTree Machine::machineNameTree(&Machine::compareKey, 64, 32, 32);
// Static objects in one source file are built in order of definition, so the tree must stay above
// the path that is constructed from it.
BT_Path Machine::machineNamePath(Machine::machineNameTree);
Machine* (*Machine::_allocFcn)() = nullptr;

namespace {

const char* const SYNC_NAME = "MachineSync";

// Secondary indexes of the registry, guarded by MachineSync like the tree:
// numeric address -> machine, and the short name of a full name -> machine.
std::unordered_map<std::string, Machine*>& addressIndex() {
    // Never deleted, so the map stays usable while static objects are being destroyed at process
    // end.
    static std::unordered_map<std::string, Machine*>* m = new std::unordered_map<std::string, Machine*>;
    return *m;
}
std::unordered_map<std::string, Machine*>& shortIndex() {
    static std::unordered_map<std::string, Machine*>* m = new std::unordered_map<std::string, Machine*>;
    return *m;
}

std::string lowered(const char* s, size_t n) {
    std::string out(s, n);
    // The hash maps compare bytes, so keys are lowered to match the tree, which ignores case. The
    // cast matters because tolower() is undefined for negative char values.
    for (char& c : out) c = (char)std::tolower((unsigned char)c);
    return out;
}

// The short form of a full name ("node01" of "node01.site.org"), empty when
// the name has no dot.
std::string shortKey(const char* name) {
    const char* dot = std::strchr(name, '.');
    // A name that starts with a dot has no first label and gives an empty key too; callers take
    // empty as "no short form".
    if (!dot || dot == name) return std::string();
    return lowered(name, (size_t)(dot - name));
}

}  // namespace

// ---------------------------------------------------------------- life

Machine::Machine()
    : last_known_version(NetStream::CURRENT_VERSION), cluster_member(1), registered(0), queue_block(nullptr) {}

Machine::Machine(const string& name) : Machine() { _name = name; }

Machine::~Machine() {
    // No lock is needed: the last reference is gone, so no other holder can be using the block.
    QueueBlock* b = queue_block.exchange(nullptr);
    if (!b) return;
    for (int i = 0; i < QUEUE_KIND_COUNT; ++i) {
        delete b->queues[i];
        b->queues[i] = nullptr;
    }
    delete b;
}

void Machine::registerAlloc(Machine* (*fn)()) { _allocFcn = fn; }

Machine* Machine::allocate(const string& name) {
    Machine* m = _allocFcn ? _allocFcn() : new Machine();
    if (m) m->setName(name);
    return m;
}

int Machine::get_ref(const char* label) {
    int n = __atomic_add_fetch(&ref_count, 1, __ATOMIC_ACQ_REL);
    if (dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(0x10000ULL))
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", _name.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int Machine::rel_ref(const char* label) {
    // The name outlives the machine for the trace line.
    bool trace = dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(0x10000ULL);
    string name = trace ? _name : string();
    // The acquire-release order makes what other threads wrote before giving back their references
    // visible to the thread that deletes.
    int n = __atomic_sub_fetch(&ref_count, 1, __ATOMIC_ACQ_REL);
    if (n < 0) qvexcept("Machine reference count below 0", __FILE__, __LINE__);
    if (n == 0) delete this;
    if (trace)
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name.c_str(), n,
                 label ? label : "NULL");
    // n is a local copy, so it can be returned after the delete; a caller that gets 0 must not
    // touch the machine again.
    return n;
}

// ---------------------------------------------------------------- names

int Machine::nameCompare(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    int c = strcasecmp(a, b);
    if (c == 0) return 0;
    const char* da = std::strchr(a, '.');
    const char* db = std::strchr(b, '.');
    // One short name, one full name: the same host when the short one is the
    // full one's first label.
    if (!da && db) {
        // For "node01" and "node01.site.org" the dot is at offset 6 and the short name is 6 long,
        // so they match. The length test keeps "node1" from matching "node10.site.org". Two full
        // names with different domains never match.
        size_t n = (size_t)(db - b);
        if (std::strlen(a) == n && strncasecmp(a, b, n) == 0) return 0;
    } else if (da && !db) {
        size_t n = (size_t)(da - a);
        if (std::strlen(b) == n && strncasecmp(a, b, n) == 0) return 0;
    }
    return c;
}

int Machine::nameCompare(const string& a, const string& b) { return nameCompare(a.c_str(), b.c_str()); }

// The tree's order is the whole text ignoring case, not nameCompare(): there "node01" equals both
// "node01.a" and "node01.b", which differ from each other, and a search tree cannot be ordered by
// such a rule.
int Machine::compareKey(void* key, void* element) {
    return strcasecmp(static_cast<const char*>(key), static_cast<Machine*>(element)->_name.c_str());
}

// Caller holds MachineSync.
Machine* Machine::lookup(const char* name) {
    LOCK_HELD_SHARED(MachineSync);
    if (!name || !*name) return nullptr;
    Machine* m = static_cast<Machine*>(machineNamePath.find_value(const_cast<char*>(name)));
    if (m) return m;
    // A full name falls back only to a machine registered under the bare short name. Asking for
    // "node01.a.org" does not return "node01.b.org", although both shorten to "node01".
    std::string s = shortKey(name);
    if (!s.empty()) {
        // A full name asked for; the machine may be registered by its short name.
        m = static_cast<Machine*>(machineNamePath.find_value(const_cast<char*>(s.c_str())));
        if (m && !std::strchr(m->_name.c_str(), '.')) return m;
        return nullptr;
    }
    // A short name asked for; the machine may be registered by its full name.
    auto it = shortIndex().find(lowered(name, std::strlen(name)));
    return it == shortIndex().end() ? nullptr : it->second;
}

Machine* Machine::find_machine(const char* name, int ref) {
    READ_LOCK_HOLD(hold, MachineSync, SYNC_NAME);
    Machine* m = lookup(name);
    // The reference is taken while MachineSync is still held; otherwise remove_machine() could
    // give back the registry's reference and delete the machine between the lookup and get_ref().
    if (m && ref) m->get_ref(__PRETTY_FUNCTION__);
    return m;
}

Machine* Machine::find_machine(const string& name, int ref) { return find_machine(name.c_str(), ref); }

// Without a reference, the pointer holds good only as long as the registry or another holder keeps
// the machine alive.
Machine* Machine::get_machine(const char* name) { return find_machine(name, 0); }

Machine* Machine::get_machine(const string& name) { return find_machine(name.c_str(), 0); }

Machine* Machine::find_machine_by_address(const string& address, int ref) {
    READ_LOCK_HOLD(hold, MachineSync, SYNC_NAME);
    Machine* m = nullptr;
    // The match is on the exact text, so two spellings of one IPv6 address are different keys.
    auto it = addressIndex().find(std::string(address.c_str()));
    if (it != addressIndex().end()) m = it->second;
    if (m && ref) m->get_ref(__PRETTY_FUNCTION__);
    return m;
}

int Machine::add_machine(Machine* m) {
    if (!m || m->_name.empty()) return 0;
    // The registry's reference, kept once the machine is entered.
    RefHold<Machine> entry(m, "Machine registry");
    int ok = 0;
    {
        WRITE_LOCK_HOLD(hold, MachineSync, SYNC_NAME);
        BT_Path::Cursor_t cursor;
        // The search leaves the cursor that insert_element() works from, so both stay under one
        // write lock. The search uses the exact name: "node01" and "node01.site.org" can both be
        // entered.
        if (!m->registered && !machineNamePath.locate_value(cursor, const_cast<char*>(m->_name.c_str()))) {
            ok = machineNamePath.insert_element(cursor, m);
            if (ok) {
                m->registered = 1;
                std::string s = shortKey(m->_name.c_str());
                // emplace() keeps an existing entry: when "node01.a.org" and then "node01.b.org"
                // are entered, "node01" still finds the first.
                if (!s.empty()) shortIndex().emplace(s, m);
                std::lock_guard<std::mutex> lk(m->addr_mutex);
                for (int i = 0; i < m->address_list.size(); ++i)
                    addressIndex().emplace(std::string(m->address_list[i].c_str()), m);
            }
        }
    }
    if (ok) entry.release();
    return ok;
}

int Machine::remove_machine(Machine* m) {
    if (!m) return 0;
    int removed = 0;
    {
        WRITE_LOCK_HOLD(hold, MachineSync, SYNC_NAME);
        BT_Path::Cursor_t cursor;
        if (m->registered && machineNamePath.locate_value(cursor, const_cast<char*>(m->_name.c_str())) == m) {
            machineNamePath.delete_element(cursor);
            m->registered = 0;
            removed = 1;
            // Goes by pointer rather than by address_list, because an address on the list may be
            // indexed for another machine. No entry for this one may remain, as the reference
            // given back below can be the last.
            for (auto it = addressIndex().begin(); it != addressIndex().end();) {
                if (it->second == m)
                    it = addressIndex().erase(it);
                else
                    ++it;
            }
            std::string s = shortKey(m->_name.c_str());
            auto it = shortIndex().find(s);
            // The short name may belong to another machine with the same first label, whose entry
            // must stay.
            if (it != shortIndex().end() && it->second == m) shortIndex().erase(it);
        }
    }
    // The registry gives back the reference add_machine took for it.
    if (removed) m->rel_ref("Machine registry");
    return removed;
}

Machine* Machine::find_or_add(const string& name, int member) {
    Machine* m = find_machine(name, 1);
    if (m) return m;
    Machine* fresh = allocate(name);
    if (!fresh) return nullptr;
    fresh->cluster_member = member;
    RefHold<Machine> held(fresh, __PRETTY_FUNCTION__);
    // On success the registry has its own reference and the one in held passes to the caller.
    if (add_machine(fresh)) return held.release();
    // Another thread entered the same name meanwhile: use that one.
    held.reset();
    // Can still be null, if that other machine has been removed again by now.
    return find_machine(name, 1);
}

int Machine::machineCount() {
    READ_LOCK_HOLD(hold, MachineSync, SYNC_NAME);
    return (int)machineNameTree.count;
}

void Machine::clearRegistry() {
    for (;;) {
        // The reference keeps the machine alive between the two locks: the read lock has to end
        // before remove_machine() takes MachineSync for writing. If another thread removes the
        // machine first, the loop simply goes on to the next.
        RefHold<Machine> m;
        {
            READ_LOCK_HOLD(hold, MachineSync, SYNC_NAME);
            BT_Path::Cursor_t cursor;
            m = RefHold<Machine>(static_cast<Machine*>(machineNamePath.locate_first(cursor)), __PRETTY_FUNCTION__);
        }
        if (!m) return;
        remove_machine(m.get());
    }
}

// ---------------------------------------------------------------- addresses

void Machine::addAddress(const string& address) {
    if (address.empty()) return;
    int isNew = 0;
    {
        std::lock_guard<std::mutex> lk(addr_mutex);
        if (address_list.locate(address) < 0) {
            address_list.insert(address);
            isNew = 1;
        }
    }
    if (!isNew) return;
    // addr_mutex is already free here, which keeps to the lock order of add_machine(). If the
    // machine is not registered yet, add_machine() will later index the address from address_list;
    // if it did so just now, emplace() changes nothing.
    WRITE_LOCK_HOLD(hold, MachineSync, SYNC_NAME);
    if (registered) addressIndex().emplace(std::string(address.c_str()), this);
}

int Machine::indexMemberAddresses() {
    // The references keep the members alive while their names are resolved, which can take long
    // and runs without MachineSync.
    std::vector<RefHold<Machine>> members;
    {
        READ_LOCK_HOLD(hold, MachineSync, SYNC_NAME);
        BT_Path::Cursor_t cur;
        for (Machine* m = static_cast<Machine*>(machineNamePath.locate_first(cur)); m;
             m = static_cast<Machine*>(machineNamePath.locate_next(cur))) {
            if (m->isClusterMember()) members.emplace_back(m, __PRETTY_FUNCTION__);
        }
    }

    int indexed = 0;
    for (const RefHold<Machine>& held : members) {
        Machine* m = held.get();
        std::vector<std::string> found;
        const char* name = m->_name.c_str();
        if (isNumericAddress(name)) {
            found.push_back(name);
        } else if (*name) {
            struct addrinfo hints;
            std::memset(&hints, 0, sizeof hints);
            hints.ai_family = AF_UNSPEC;
            // With the socket type left open, getaddrinfo() would return the same address once for
            // each type.
            hints.ai_socktype = SOCK_STREAM;
            struct addrinfo* res = nullptr;
            if (getaddrinfo(name, nullptr, &hints, &res) == 0) {
                for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
                    char text[INET6_ADDRSTRLEN];
                    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
                        found.push_back(text);
                }
                freeaddrinfo(res);
            }
        }
        for (const std::string& a : found) {
            string address(a.c_str());
            {
                std::lock_guard<std::mutex> lk(m->addr_mutex);
                if (m->address_list.locate(address) < 0) m->address_list.insert(address);
            }
            WRITE_LOCK_HOLD(hold, MachineSync, SYNC_NAME);
            // Asked again because the machine may have been removed while its name was being
            // resolved; an entry made now would never be cleared and would outlive it.
            if (m->registered) {
                // A free address is entered, one held by a non-member moves over, and one held by
                // another member stays there. Only the first two count, so a repeat with the same
                // members and resolver answers returns 0.
                auto it = addressIndex().find(a);
                if (it == addressIndex().end()) {
                    addressIndex().emplace(a, m);
                    ++indexed;
                } else if (it->second != m && !it->second->isClusterMember()) {
                    it->second = m;
                    ++indexed;
                }
            }
        }
    }
    return indexed;
}

SimpleVector<string> Machine::getAddresses() {
    std::lock_guard<std::mutex> lk(addr_mutex);
    // The caller gets a copy and can walk it without addr_mutex.
    return address_list;
}

int Machine::hasAddress(const string& address) {
    std::lock_guard<std::mutex> lk(addr_mutex);
    return address_list.locate(address) >= 0;
}

int Machine::resolveAddresses() {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    // A result of 0 means either that the name did not resolve or that it gave no new address.
    if (getaddrinfo(_name.c_str(), nullptr, &hints, &res) != 0) return 0;
    int added = 0;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        string a(text);
        // Asked for the sake of the count; addAddress() itself keeps duplicates out.
        if (!hasAddress(a)) {
            addAddress(a);
            ++added;
        }
    }
    freeaddrinfo(res);
    return added;
}

// ---------------------------------------------------------------- version

int Machine::getLastKnownVersion() { return __atomic_load_n(&last_known_version, __ATOMIC_ACQUIRE); }

void Machine::setLastKnownVersion(int version) { __atomic_store_n(&last_known_version, version, __ATOMIC_RELEASE); }

// ---------------------------------------------------------------- queues

Machine::QueueBlock* Machine::queueBlock() {
    // Acquire pairs with the release in the exchange below, so a thread that sees the pointer also
    // sees the finished block.
    QueueBlock* b = queue_block.load(std::memory_order_acquire);
    if (b) return b;
    QueueBlock* made = new QueueBlock;
    if (queue_block.compare_exchange_strong(b, made, std::memory_order_acq_rel)) return made;
    // Another thread made it first: `b` is theirs.
    delete made;
    return b;
}

MachineQueue* Machine::getQueue(MachineQueueKind kind) {
    if (kind < 0 || kind >= QUEUE_KIND_COUNT) return nullptr;
    QueueBlock* b = queueBlock();
    std::lock_guard<std::mutex> lk(b->mutex);
    // A queue, once made, stays until the destructor, so the returned pointer is good for as long
    // as the machine is.
    if (!b->queues[kind]) b->queues[kind] = new MachineQueue(this, kind);
    return b->queues[kind];
}

int Machine::queueTransaction(MachineQueueKind kind, OutboundTransAction* t) {
    MachineQueue* q = getQueue(kind);
    if (!q) {
        // Nobody takes the transaction: one reference taken and given back disposes of it.
        RefHold<OutboundTransAction> dropped(t, __PRETTY_FUNCTION__);
        return 0;
    }
    return q->enqueue(t);
}

void Machine::purgeQueues() {
    // Loads the pointer directly instead of calling queueBlock(), so purging a machine without
    // queues does not create a block. The local strand is left alone.
    QueueBlock* b = queue_block.load(std::memory_order_acquire);
    if (!b) return;
    std::lock_guard<std::mutex> lk(b->mutex);
    for (int i = 0; i < QUEUE_KIND_COUNT; ++i)
        if (b->queues[i]) b->queues[i]->purge();
}

int Machine::queueLocal(OutboundTransAction* t, bool hereWhenIdle) {
    if (!t) return 0;
    std::shared_ptr<Strand> strand;
    {
        QueueBlock* b = queueBlock();
        std::lock_guard<std::mutex> lk(b->mutex);
        if (!b->local_strand) b->local_strand = std::make_shared<Strand>();
        // The copy lets the strand be used without the block's mutex. A transaction run in place
        // below may ask this machine for a queue, which locks that same mutex and would deadlock.
        strand = b->local_strand;
    }
    // The references the queued work gives back when it has run; they stay
    // here (and go at the return) when the queue refuses the work.
    RefHold<Machine> machine(this, "local queue");
    RefHold<OutboundTransAction> trans(t, __PRETTY_FUNCTION__);
    t->machine = this;
    Machine* self = this;
    if (hereWhenIdle) {
        bool ran = strand->runIfIdle([self, t] {
            Thread* thread = Thread::getThread();
            // This is the caller's own thread, so its peer and control state are saved here and
            // put back after the run, whatever the transaction did to them. The pool job below
            // just clears both.
            Machine* peer = thread->remoteMachine;
            const int had = Thread::holdsControl();
            thread->remoteMachine = self;
            while (!t->reExecute()) {
            }
            if (had)
                Thread::gainControl();
            else
                Thread::loseControl();
            thread->remoteMachine = peer;
        });
        // The holds give the references back.
        if (ran) return 1;
    }
    // Also reached when runIfIdle() declined because of earlier work; posting behind that work
    // keeps the order. The lambda holds plain pointers and relies on the two references taken
    // above.
    int ok = strand->post([self, t] {
        Thread* thread = Thread::getThread();
        thread->remoteMachine = self;
        while (!t->reExecute()) {
        }
        Thread::loseControl();
        thread->remoteMachine = nullptr;
        // The transaction goes first because its machine field points to self, which may be
        // deleted by the next line.
        t->rel_ref("local queue");
        self->rel_ref("local queue");
    });
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: The local queue of %s is full (%d transactions); transaction %d is dropped.\n",
                 dprintf_command(), _name.c_str(), strand->maxLength(), t->getCommand());
        // trans still holds the transaction, so it is alive for the message and the cancel. At the
        // return its reference goes before the machine's, locals being destroyed in reverse order.
        t->cancel();
        return 0;
    }
    // The job may already have run and given both references back, so t must not be used after a
    // successful post; the holds only let go of their pointers.
    trans.release();
    machine.release();
    return 1;
}
