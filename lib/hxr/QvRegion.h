// QvRegion: a region of the cluster (a configuration stanza of type region):
// its name, the candidate region managers (primary first), the active region
// manager, the adapter heartbeat interval (seconds) and retry count, the
// UDP port of its heartbeats (from the stanza; kept in memory only, the
// region manager of the region listens on it), its
// machine groups, and the batch of startd verification requests its region
// manager sent. Every accessor takes the region lock itself (traced with the
// accessor's signature); the change bits record the region manager list
// (QV_VarRegionRegionMgrList) and the active region manager
// (QV_VarRegionActiveRegionMgr). Regions are reference counted; the cluster
// holds one reference on each of its regions.
#ifndef QV_QVREGION_H
#define QV_QVREGION_H

#include "ChangeBits.h"
#include "Context.h"
#include "Hashtable.h"
#include "QvConfigGeneration.h"
#include "QvString.h"
#include "Semaphore.h"
#include "Vector.h"

class OutboundTransAction;

typedef RefcountedHashtable<string, string, hashfunction<string>, std::equal_to<string>> QvHostTable;

class QvRegion : public Context, public QvConfigStamp {
public:
    QvRegion();
    explicit QvRegion(const string& name);
    ~QvRegion() override;

    QV_Type sub_type() override { return QV_RegionType; }
    const char* type_name() override { return "QvRegion"; }
    const char* type_name() const override { return "QvRegion"; }
    virtual int isCurrent() { return isCurrentGeneration() ? 1 : 0; }

    string get_name();
    void set_name(const string& n);

    // The active region manager's host name ("None" when it was taken out of service).
    void get_activeRegMgr(string& out);
    // Stores the name and marks QV_VarRegionActiveRegionMgr.
    void set_activeRegMgr(string name);
    int get_adapterHeartbeatInterval();
    int get_adapterHeartbeatRetries();
    void set_adapterHeartbeatInterval(int seconds);
    void set_adapterHeartbeatRetries(int retries);
    // 0 when no configuration set it.
    int get_adapterHeartbeatPort();
    void set_adapterHeartbeatPort(int port);
    // The candidate region managers, primary first.
    void get_region_mgr_list(Vector<string>& out);
    void set_region_mgr_list(const SimpleVector<string>& list);
    void get_machine_group_list(Vector<string>& out);
    void set_machine_group_list(const SimpleVector<string>& list);

    // The startd verification batch of the region manager: the region holds
    // one reference on the table; a second batch before the first was taken
    // is merged into it.
    void addStartdListToVerify(QvHostTable* hosts);
    // Takes the batch out (the caller gets the region's reference); null when none.
    QvHostTable* getStartdsToVerify();

    // Queues `t` to the region manager queue of the active region manager's
    // machine (the queue takes it over); without one the transaction is
    // dropped, logged. 1 when queued.
    int queueRegMgr(OutboundTransAction* t);

    // The oldest protocol version the masters of the region's region
    // manager candidates reported; -1 while none did. Lowering ignores -1
    // and never raises the stored value.
    int oldestRegMgrVersion();
    void oldestRegMgrVersion(int v);

    ChangeBits& getChangeBits() { return changebits; }
    int isChanged(int id) const { return changebits.isChanged(id); }

    virtual Element* key();
    virtual int matches(Element* k);
    virtual int enableRoute() { return 1; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    Element* fetch(QV_Specification id) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }

    Semaphore region_lock;

protected:
    ChangeBits changebits;
    int oldest_regmgr_version = -1;

private:
    QvRegion(const QvRegion&) = delete;
    QvRegion& operator=(const QvRegion&) = delete;

    string _name;
    Vector<string> _region_mgr_list;
    string _active_region_mgr;
    int _adapter_heartbeat_interval;
    int _adapter_heartbeat_retries;
    int _adapter_heartbeat_port;
    Vector<string> _machine_groups;
    QvHostTable* _startds_to_verify;
};

#endif
