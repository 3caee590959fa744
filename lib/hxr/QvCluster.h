// QvCluster: the cluster stanza: its name, administrators, security
// mechanism, central manager candidates, the resource manager's machine, the
// consumable resources it enforces, and its regions; plus the totals the
// cluster query recomputes from the configured machines. The cluster holds a
// reference on each region; getRegion hands out a further one.
#ifndef QV_QVCLUSTER_H
#define QV_QVCLUSTER_H

#include <atomic>
#include <vector>

#include "ChangeBits.h"
#include "Context.h"
#include "QvConfigGeneration.h"
#include "QvString.h"
#include "Semaphore.h"
#include "SocketFamily.h"
#include "Vector.h"

class QvRegion;

class QvCluster : public Context, public QvConfigStamp {
public:
    QvCluster();
    explicit QvCluster(const string& name);
    ~QvCluster() override;

    QV_Type sub_type() override { return QV_ClusterType; }
    const char* type_name() override { return "QvCluster"; }
    const char* type_name() const override { return "QvCluster"; }
    virtual int isCurrent() { return isCurrentGeneration() ? 1 : 0; }

    const string& get_name() const { return _name; }
    void set_name(const string& n) { storeMarked(_name, n, QV_VarQvClusterName); }

    // ---- regions ----
    // The region of that name, with a reference for the caller; null when none.
    QvRegion* getRegion(const string& name);
    // Adds a region (taking a reference); 0 when one of that name exists.
    int addRegion(QvRegion* r);
    int removeRegion(const string& name);
    void clearRegions();
    int regionCount();
    // The regions in order, each with a reference for the caller.
    void getRegions(std::vector<QvRegion*>& out);

    // ---- values ----
    const Vector<string>& get_administrators() const { return _administrators; }
    void set_administrators(const SimpleVector<string>& v);
    bool isAdministrator(const string& user) const;
    const string& get_resource_manager() const { return _resource_manager; }
    // Stores the name and marks QV_VarQvClusterResourceManager.
    void set_resource_manager(const string& host);
    const string& get_security_mechanism() const { return _security_mechanism; }
    void set_security_mechanism(const string& v) { storeMarked(_security_mechanism, v, QV_VarQvClusterSecurityMechanism); }
    // The central manager candidates and the resource manager candidates, in order.
    const Vector<string>& get_central_managers() const { return _central_managers; }
    void set_central_managers(const SimpleVector<string>& v);
    const Vector<string>& get_central_manager_list() const { return _central_managers; }
    void set_central_manager_list(const SimpleVector<string>& v) { set_central_managers(v); }
    const Vector<string>& get_resource_manager_list() const { return _resource_managers; }
    void set_resource_manager_list(const SimpleVector<string>& v);
    // Consumable resources the cluster enforces ("ConsumableCpus", ...).
    const Vector<string>& get_enforced_resources() const { return _enforced_resources; }
    void set_enforced_resources(const SimpleVector<string>& v);
    bool enforcesResource(const string& name) const;
    // Whether ConsumableMemory is limited by the total real memory (else the real memory).
    int get_use_total_real_memory() const { return _use_total_real_memory; }
    void set_use_total_real_memory(int v) { storeMarked(_use_total_real_memory, v, QV_VarQvClusterUseTotalRealMemory); }
    SocketFamily get_daemon_socket_family() const { return (SocketFamily)_socket_family; }
    void set_daemon_socket_family(SocketFamily f) { storeMarked(_socket_family, (int)f, QV_VarQvClusterDaemonSocketFamily); }
    // The cluster's energy-aware flag (coefficients were found).
    int get_energy_aware() const { return _energy_aware; }
    void set_energy_aware(int v) { storeMarked(_energy_aware, v, QV_VarQvClusterEnergyAware); }
    int get_energy_aware_enabled() const { return _energy_aware; }
    void set_energy_aware_enabled(int v) { set_energy_aware(v); }
    // The energy coefficients object (the cluster holds a reference; null
    // removes it), and its routing as one data object (a null object when
    // there is none).
    void set_energy_coeffs(Context* coeffs);
    Context* get_energy_coeffs() const { return _energy_coeffs; }
    int route_energy_coeffs(QvStream& s);
    // Days after which energy tags count as stale (below 1: never).
    int get_stale_energy_tag_days() const { return _stale_energy_tag_days; }
    void set_stale_energy_tag_days(int v) { storeMarked(_stale_energy_tag_days, v, QV_VarQvClusterStaleEnergyTagDays); }
    // The save-logs switch (SAVE_ALL_LOGS at the load; the master turns it
    // off and on with the log saving of its daemons). Not routed.
    int get_save_logs() const { return _save_logs.load(); }
    void set_save_logs(int on) { _save_logs.store(on ? 1 : 0); }
    const string& get_ras_directory() const { return _ras_directory; }
    void set_ras_directory(const string& v) { storeMarked(_ras_directory, v, QV_VarQvClusterRASDirectory); }

    // Totals of the configured (current) machines of the registry.
    virtual void consolidate_machine_info();
    int machineCount() const { return _machine_count; }
    int cpuCount() const { return _cpus; }
    long realMemory() const { return _real_memory; }
    int startdUpCount() const { return _startd_up; }

    ChangeBits& getChangeBits() { return changebits; }

    virtual Element* key() { return Element::allocate_string(_name); }
    virtual int matches(Element* k);
    virtual int enableRoute() { return 1; }

    // The regions travel by name: a receiver that has no region of a name gets one.
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    Element* fetch(QV_Specification id) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }

protected:
    ChangeBits changebits;

private:
    QvCluster(const QvCluster&) = delete;
    QvCluster& operator=(const QvCluster&) = delete;

    template <class T>
    void storeMarked(T& field, const T& v, int id) {
        if (field == v) return;
        field = v;
        changebits.setChangeBit(id);
    }
    void storeList(Vector<string>& field, const SimpleVector<string>& v, int id);

    string _name;
    Vector<string> _administrators;
    string _resource_manager;
    string _security_mechanism;
    Vector<string> _central_managers;
    Vector<string> _resource_managers;
    Context* _energy_coeffs;
    int _stale_energy_tag_days;
    Vector<string> _enforced_resources;
    int _use_total_real_memory;
    int _socket_family;
    int _energy_aware;
    string _ras_directory;
    std::atomic<int> _save_logs{0};
    int _machine_count;
    int _cpus;
    long _real_memory;
    int _startd_up;
    Semaphore _region_lock;
    Vector<QvRegion*> _regions;
};

#endif
