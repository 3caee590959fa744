// ResMgrMachine: the resource manager's machine object. Every machine the
// core library creates in this daemon (from the configuration or from the
// wire) is one of these, through ResMgrDaemon::allocResMgrMachine.
//
// Besides QvMachine it keeps the startd start time of the previous report,
// the administrator's consumable cpu count and, for a machine that acts as a
// region manager, the machines whose reports came through it. The flag word
// bits (QvMachine.h): 0x1 connected, 0x2 schedd up, 0x4 startd up, 0x10 active
// region manager, 0x20 Send All, 0x200 heard from, 0x1000 startd update seen.
//
// Fields are written under the machine's lock held for writing
// (writeLock/unlock), except where an operation says otherwise.
//
// Members are defined in ResMgrMachine.cpp, ReportChecks.cpp (the sane
// ranges of a report) and ScheddTracking.cpp (the schedd's reports).
#ifndef QV_RESMGR_RESMGRMACHINE_H
#define QV_RESMGR_RESMGRMACHINE_H

#include <atomic>
#include <memory>

#include "QvMachine.h"
#include "QvString.h"
#include "Semaphore.h"
#include "UiList.h"

class QvStream;
class ResMgrMachineHost;
class StartdIntakeHost;
struct StartdOutcome;

class ResMgrMachine : public QvMachine {
public:
    ResMgrMachine();
    ~ResMgrMachine() override;

    // The daemon every machine reaches (ResMgrMachineHost.h); none without
    // one. clearHost(h) forgets `h` when it is the host.
    static void setHost(ResMgrMachineHost* h);
    static void clearHost(ResMgrMachineHost* h);

    // ---- virtual operations of the machine ----
    // After a machine was decoded; inside a forwarded startd report (228)
    // it applies the report and notes the region manager it came through.
    int verify_content() override;
    int init(const string& name) override;
    // Inside the update to the central manager (0xC30000E4) only machines
    // with changes whose startd has reported through this daemon are sent.
    int enableRoute() override;
    // A machine of a forwarded report (228) is decoded under its lock; what
    // the report may not change is kept before and put back after, and the
    // move to the sending region manager's list happens after the lock is
    // given back.
    void beforeLockedDecode() override;
    void afterLockedDecode() override;
    // An inbound transaction of the collector family from this machine.
    void heardFrom() override;

    // ---- set-up ----
    // Per-machine set-up of every current machine at each configuration.
    void resdInit(string name);
    // Bit 0x1; the caller holds the machine lock.
    void set_connected(int value);
    ResMgrMachine* get_my_region_manager() { return my_region_manager; }
    void set_my_region_manager(ResMgrMachine* m) { my_region_manager = m; }
    void add_to_machine_list_of_this_region(ResMgrMachine* m);
    void remove_from_machine_list_of_this_region(ResMgrMachine* m);

    // ---- startd ----
    // Applies one startd report read from `stream`; nonzero when taken.
    int startdInfo(QvStream& stream);
    // Decodes the machine group instance of a report and files the machine
    // under an instance of its group; the decoding result.
    int receive_machine_group_instance(QvStream& stream);
    // Marks the startd down (event, RAS record); caller holds the lock.
    void startd_down();

    // ---- schedd and region manager ----
    // Marks the schedd down when it was up (event, RAS record); caller holds the lock.
    void schedd_down();
    // Applies one schedd report (19) read from `stream`; takes the machine's
    // lock itself. Nonzero when the report decoded.
    int scheddInfo(QvStream& stream);
    // Marks the schedd up and running, queues it the full registration list
    // (210 REPLACE) and a job-manager-up event; caller holds the lock (and Queues).
    void schedd_reset(int cmd_code);
    void schedd_up();
    int check_schedd();
    // The machine stopped serving as its region's region manager.
    void this_region_manager_down();


    // The administrator's consumable cpu count from "ConsumableCpus".
    void setAdminConsumableCpu();

    // What a startd report leaves as it was: the flag word and time stamp
    // (this daemon's bookkeeping) and the configured machine group, region
    // and power policy. Taken before a decode, put back after it.
    struct Owned {
        explicit Owned(QvMachine& m);
        void restore(QvMachine& m);
        unsigned int flags;
        int stamp;
        string group;
        string region;
        string policy;
        bool group_marked;
        bool region_marked;
        bool policy_marked;
    };

    // The values a startd report sets that are checked against their sane
    // ranges (ReportChecks.cpp), as they stood before a report.
    struct Reported {
        int cpus;
        long total_real_memory, real_memory, free_real_memory, swap_space, disk;
        string architecture, opsys, startd_state;
        int power_state;
    };
    Reported reported() const;
    // Puts back, with a log line each, the values of the report just
    // decoded that are out of their ranges; the rest of the report stays.
    // The number of values put back.
    int refuseOutOfRange(const Reported& before);

    int start_time_stamp;
    unsigned int admin_consumable_cpu;
    ResMgrMachine* my_region_manager;

private:
    // A region manager's machines, made with the first: most machines are
    // no region manager and carry only the pointer.
    struct RegionList {
        RegionList() : lock(1, SEM_DEFAULT, SEM_LAZY) {}
        UiList<ResMgrMachine> machines;
        Semaphore lock;  // traced as "machine_list_of_this_region_lock"
    };
    RegionList* regionList();
    std::atomic<RegionList*> region_list_;
    // During a forwarded report's decode: what the decode must not change,
    // and the checked values as they stood before it.
    struct Kept {
        explicit Kept(ResMgrMachine& m) : owned(m), values(m.reported()) {}
        Owned owned;
        Reported values;
    };
    Kept* kept_;
    ResMgrMachine* pending_region_manager_;
    void consumableFixups(StartdIntakeHost* host);
    // The report applied, under the machine's write hold except on the
    // forwarded road (228), whose caller holds the lock; `host` (none
    // without a daemon) is the daemon's part inside the hold. What follows
    // the hold is left in `out`.
    void applyStartdReport(QvStream& stream, StartdIntakeHost* host, StartdOutcome& out);
    // The power steps of the report; the caller holds the lock.
    void applyStartdPower(StartdIntakeHost* host, StartdOutcome& out);
};

#endif
