// EnergyHost: what the energy tag and coefficient operations (EnergyDB) and
// the energy transactions (EnergyCmd.h, the energy tag query) need of the
// resource manager daemon, which implements it and installs itself as the
// process's host while it exists.
#ifndef QV_RESMGR_ENERGYHOST_H
#define QV_RESMGR_ENERGYHOST_H

class EnergyDB;

class EnergyHost {
public:
    // The process's host, null when none is installed.
    static EnergyHost* instance();
    // Installs `h` (null removes the host; a host removes only itself).
    static void install(EnergyHost* h);
    static void uninstall(EnergyHost* h);

    // Whether the process configuration takes its configuration from the
    // database (without it no tag operation connects).
    virtual bool energyDatabaseConfigured() = 0;
    // The local cluster's id in the database, -1 when not known.
    virtual int energyClusterId() = 0;
    // Whether the cluster's energy awareness is on (coefficients were read).
    virtual int energyAwareEnabled() = 0;
    // Days after which an unused energy tag is stale (below 1: never).
    virtual int staleTagDays() = 0;
    // The daemon's energy tag operations.
    virtual EnergyDB& energyDB() = 0;

protected:
    ~EnergyHost() = default;
};

#endif
