// The long machine listing (-l at machine level), the adapter listing (-a)
// and the fabric connectivity text of qvrstatus.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Dprintf.h"
#include "PowerStates.h"
#include "QvAdapter.h"
#include "QvAggregateAdapter.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "QvResource.h"
#include "QvRunpolicy.h"
#include "QvSwitchAdapter.h"
#include "QvTextUtil.h"
#include "QvrApi.h"
#include "qvrstatus.h"

namespace {

// Copies a machine's state into a record of heap strings and numbers, and prints that record as
// the long listing; adapters have a smaller record of their own. Filling is split into steps that
// run in a fixed order, since later ones read fields set by earlier ones. Display is split the
// same way, with each step adding lines to one text. Records own their strings, so they must be
// zeroed before the first fill and released with the matching free function. A source text must
// not point into the field it replaces, as the old value is freed first.
void setText(char*& field, const char* text) {
    std::free(field);
    field = strdupx(text ? text : "");
    if (!field) OutOfMemory();
}

// Lets string objects go through the same replacement step; the characters are copied, so the
// field does not depend on the string's lifetime.
void setText(char*& field, const string& text) { setText(field, text.c_str()); }

// Values other than 0, 1 and 2, negative ones included, give RSET_NONE. The name for 0 is compared
// again when the listing decides whether to print the MCM line, so the two spellings must stay
// equal.
const char* rsetName(int type) {
    switch (type) {
    case 0: return "RSET_MCM_AFFINITY";
    case 1: return "RSET_CONS_CPUS";
    case 2: return "RSET_USER_DEFINED";
    default: return "RSET_NONE";
    }
}

// States 1 and 3 both read as enabled; a value such as 2 or -1 falls through to "Not Supported".
const char* smtText(int state) {
    switch (state) {
    case 0: return "Disabled";
    case 1:
    case 3: return "Enabled";
    default: return "Not Supported";
    }
}

// Both standby variants share one word. States not named here are shown as "Pending", so a newly
// added power state gets that text until it has its own case.
const char* powerText(int state) {
    switch (state) {
    case PowerWorking: return "Working";
    case PowerAutoS3:
    case PowerManualS3: return "Standby";
    case PowerError: return "Error";
    case PowerOff: return "Poweroff";
    case PowerUnknown: return "Unknown";
    default: return "Pending";
    }
}

// Compares with each entry already held, so the first occurrence keeps its place and later equal
// texts are dropped. The cost grows with the square of the list, which suits the short lists used
// here.
void addOnce(Vector<string>& list, const string& text) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == text) return;
    list.insert(text);
}

// Returns a heap string that the caller stores directly in a record field, where the record's free
// function later releases it. The multi-line flag is passed on unchanged.
char* joined(Vector<string>& list, int multi_line) {
    char* t = VectorStringToChar3(&list, multi_line);
    if (!t) OutOfMemory();
    return t;
}

// A size as its decimal value and the unit text ("12 kb").
string sizeText(int64_t value, const char* unit) {
    char buf[48];
    // The widest 64-bit value takes 20 characters with its sign, which leaves ample room in the
    // buffer for the blank and a short unit.
    std::snprintf(buf, sizeof buf, "%" PRId64 " %s", value, unit);
    return string(buf);
}

string timeText(int t) {
    char buf[NLS_TIME_BUFSIZE];
    // The formatted time is copied into the returned string before the local buffer goes out of
    // scope.
    return string(NLS_Time_r(buf, (time_t)t));
}

const char* text(const char* value) { return value ? value : ""; }

}  // namespace

// Scales a byte count by steps of 1024 and prints three decimals. 1536 gives "1.500 kb" and
// 1048576 gives "1.000 mb". Counts below 1024 are printed whole, as in "1023 b", and negative ones
// become "0 b".
string AbbreviatedByteFormat2(int64_t bytes) {
    static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%" PRId64 " %s", bytes < 0 ? (int64_t)0 : bytes, units[0]);
        return string(buf);
    }
    double v = (double)bytes;
    int u = 0;
    // The second condition keeps the index on the last unit, so the table is not read past its
    // end.
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    std::snprintf(buf, sizeof buf, "%.3f %s", v, units[u]);
    return string(buf);
}

// Builds name(network type,interface name,IPv4 address,state). The result also serves as the key
// for dropping duplicates in both adapter listings, so a change to this text changes which
// adapters count as equal. A null adapter gives an empty string.
string AdapterDisplayText(QvAdapter* a) {
    string t;
    if (!a) return t;
    t = a->adapterName();
    t += "(";
    t += a->networkType();
    t += ",";
    t += a->interfaceName();
    t += ",";
    t += a->interfaceAddressIpv4();
    t += ",";
    t += QvAdapter::adapterStateName((int)a->adapterConnectionStateValue());
    t += ")";
    return t;
}

// Produces a list of network:status pairs in the order the networks are first met. It first
// collects the switch adapters, then reduces them to one entry per network. A null machine leaves
// the text untouched, while a machine with no switch adapters clears it.
void MachineConnectivityInfo(QvMachine* machine, string& text) {
    if (!machine) return;
    std::vector<QvAdapter*> taken;
    auto consider = [&taken](QvAdapter* a) {
        // Striped adapters also count as switch adapters in this type test, so they have to be
        // ruled out explicitly.
        if (a && a->isKindOf(QV_SwitchAdapterType) && !a->isKindOf(QV_StripedAdapterType)) taken.push_back(a);
    };
    QvMachine::AdapterCursor cur;
    // When the machine has an aggregate adapter, only the members of its aggregates are
    // considered; adapters outside an aggregate are then passed over. Without one, the machine's
    // own adapters are examined directly.
    bool aggregate = MachineHasAggregateAdapter(machine) != 0;
    for (QvAdapter* a = machine->getFirstAdapter(cur); a; a = machine->getNextAdapter(cur)) {
        if (!aggregate) {
            consider(a);
        } else if (a->isKindOf(QV_AggregateAdapterType)) {
            // The kind test above is what justifies the unchecked cast. Going through the
            // aggregate type lets the compiler convert correctly to its manager base.
            QvAdapterManager* members = static_cast<QvAggregateAdapter*>(a);
            QvAdapterManager::cursor_t mc;
            for (QvSwitchAdapter* s = members->getFirstManagedAdapter(mc); s; s = members->getNextManagedAdapter(mc))
                consider(s);
        }
    }
    struct Conn {
        unsigned long long network_id;
        int connect_status;
    };
    std::vector<Conn> conns;
    for (QvAdapter* a : taken) {
        QvSwitchAdapter* s = dynamic_cast<QvSwitchAdapter*>(a);
        if (!s) continue;
        // Connected when any of its ports is.
        int connected = 0;
        // Only port state 1 counts as connected, and the scan stops at the first such port.
        for (int p = 0; p < s->portCount() && !connected; ++p) connected = s->portConnectionState(p) == 1 ? 1 : 0;
        Conn c = {(unsigned long long)s->networkId(), connected};
        bool merged = false;
        for (Conn& e : conns)
            if (e.network_id == c.network_id) {
                // A network's status can rise from 0 to 1 but does not fall back. Adapters on
                // networks 5 (down), 7 (up) and 5 (up) therefore give "5:1,7:1".
                if (c.connect_status == 1) e.connect_status = 1;
                merged = true;
                break;
            }
        if (!merged) conns.push_back(c);
    }
    text = "";
    for (size_t i = 0; i < conns.size(); ++i) {
        char buf[48];
        // The comma goes before each entry but the first. A 20-digit network number with its
        // separators and a one-digit status fits the buffer.
        std::snprintf(buf, sizeof buf, "%s%llu:%d", i ? "," : "", conns[i].network_id, conns[i].connect_status);
        text += buf;
    }
}

// Frees the strings named in the table and nulls them, so the record can be freed again or
// refilled. Numeric fields are left alone. A string field added to the record must also be added
// here.
void FreeMachStatusLong(MACH_STATUS_LONG* r) {
    if (!r) return;
    char** texts[] = {&r->name,          &r->startd_state,  &r->op_sys,         &r->arch,
                      &r->full_name,     &r->start_expr,    &r->suspend_expr,   &r->continue_expr,
                      &r->vacate_expr,   &r->kill_expr,     &r->machine_mode,   &r->mach_prio,
                      &r->sys_prio,      &r->config_classes, &r->avail_classes, &r->draining_classes,
                      &r->drained_classes, &r->pool_list,   &r->switchConnectivity, &r->adapter_list,
                      &r->feature_list,  &r->consumable_res, &r->mcms,          &r->rset_sup_type,
                      &r->subnet,        &r->schedd_state,  &r->step_ids,       &r->cluster_name,
                      &r->smt_state,     &r->region,        &r->machine_group,  &r->topology_group,
                      &r->island,        &r->supported_power_frequency, &r->power_state, &r->power_policy};
    for (char** t : texts) {
        std::free(*t);
        *t = nullptr;
    }
}
namespace {

// The machine's name, its startd's and schedd's states, and its run policy's
// expressions.
void fillMachineState(QvMachine* m, MACH_STATUS_LONG* r, QvRunpolicy* policy) {
    setText(r->name, m->getName());
    int schedd_state = m->get_schedd_state();
    // A schedd counts as available in each state except down, so a draining one still gives 1.
    r->schedd_avail = schedd_state == scheddDown ? 0 : 1;
    const string& startd = m->get_startd_state();
    r->startd_avail = startd == "Down" ? 0 : 1;
    setText(r->schedd_state, ScheddStateText(schedd_state));
    // Must be set before the drain test below, which reads it to choose between the two words.
    r->startd_jobs_running = m->get_startd_running();
    // The startd reports one "Drain" state, which is split here by its running count: with 2
    // running it shows "Draining", with 0 "Drained". Other states are copied unchanged.
    if (startd == "Drain")
        setText(r->startd_state, r->startd_jobs_running != 0 ? "Draining" : "Drained");
    else
        setText(r->startd_state, startd);
    setText(r->arch, m->get_architecture());
    setText(r->op_sys, m->get_opsys());
    setText(r->full_name, m->getName());
    // Without a run policy the expressions and the machine mode keep what the record held, which
    // is null in a fresh one.
    if (policy) {
        auto expr = [](char*& field, const string& text) {
            std::free(field);
            field = nullptr;
            // An empty expression is stored as null rather than as an empty string; the listing
            // prints both as a blank value, but other readers of the record must expect null.
            if (!text.empty()) setText(field, text);
        };
        expr(r->start_expr, policy->start());
        expr(r->suspend_expr, policy->suspend());
        expr(r->continue_expr, policy->cont());
        expr(r->vacate_expr, policy->vacate());
        expr(r->kill_expr, policy->kill());
        setText(r->machine_mode, policy->get_machine_mode());
    }
}

// Mostly copies numbers as the machine reports them. Negative memory and page figures are kept in
// the record and are brought to 0 only where certain lines are printed.
void fillMachineFigures(QvMachine* m, MACH_STATUS_LONG* r) {
    r->virt_mem = m->get_swap_space();
    r->real_mem = m->get_real_memory();
    r->entered_cur_state = m->get_startd_enteredstate();
    r->exe_disk = m->get_disk();
    // Idle time is capped, so 12000 is stored as 9999.
    r->kbd_idle = m->get_keyboard_idle() > 9999 ? 9999 : m->get_keyboard_idle();
    r->tmp = m->get_tmp();
    // A negative load average is stored as 0.0.
    r->load_avg = m->get_load_average() < 0 ? 0.0 : m->get_load_average();
    r->free_real_memory = m->get_free_real_memory();
    r->pages_freed = m->get_pages_freed();
    r->pages_scanned = m->get_pages_scanned();
    r->pages_paged_in = m->get_pages_paged_in();
    r->pages_paged_out = m->get_pages_paged_out();
    r->large_page_size = m->get_large_page_size();
    r->large_page_count = m->get_large_page_count();
    r->large_page_free = m->get_large_page_free();
    r->total_real_mem = m->get_total_real_memory();
}

void fillRegionAndPools(QvMachine* m, MACH_STATUS_LONG* r, QvRegion* region) {
    // Without a region both heartbeat values become 0, and an interval of 0 makes the listing
    // leave out both heartbeat lines.
    r->adapter_heartbeat_interval = region ? region->get_adapterHeartbeatInterval() : 0;
    r->adapter_heartbeat_retries = region ? region->get_adapterHeartbeatRetries() : 0;
    std::free(r->region);
    r->region = nullptr;
    // The name comes from the machine itself, not from the region object, so it can be present
    // even when no region was passed. An empty name leaves the field null.
    if (!m->getMyRegion().empty()) setText(r->region, m->getMyRegion());

    string pools;
    const Vector<int>& pl = m->get_pool_list();
    for (int i = 0; i < pl.size(); ++i) {
        char buf[24];
        // Each pool number is followed by a blank, so pools 1 and 4 give "1 4 "; no pools give an
        // empty string.
        std::snprintf(buf, sizeof buf, "%d ", pl[i]);
        pools += buf;
    }
    setText(r->pool_list, pools);
}

// The consumable resources, each once, and the machine's MCMs.
void fillResources(QvMachine* m, MACH_STATUS_LONG* r) {
    Vector<string> resources(0, 5);
    QvResourceList::cursor_t rc;
    // -1 means the InfiniBand question has not been asked yet. It is asked at the first RDMA
    // resource and the answer is reused for the rest of the loop.
    int ib = -1;
    int rset = m->get_rset_support_type();
    for (QvResource* res = m->getFirstResource(rc); res; res = m->getNextResource(rc)) {
        string text;
        // For support types 0 and 1 the text for ConsumableCpus comes from the machine's CPU
        // manager instead of the resource's own display. The name is compared without regard to
        // case.
        if ((rset == 0 || rset == 1) && stricmp(res->name().c_str(), "ConsumableCpus") == 0) {
            string cpus;
            text = res->name();
            text += m->getCpuManager()->toString(cpus);
        } else {
            if (stricmp(res->name().c_str(), "RDMA") == 0) {
                if (ib < 0) ib = isMachineHasIBswitchAdapters(m);
                // An RDMA resource is left out of the list when the check answers 1; the loop
                // moves on before adding anything.
                if (ib == 1) continue;
            }
            int bits = res->display(text, nullptr, 0);
            // These flags live outside this function and are only ever set here, not cleared, so
            // they gather over the machines filled so far.
            if (bits & 2) resources_from_startd = 1;
            if (bits & 4) resource_generated = 1;
        }
        addOnce(resources, text);
    }
    std::free(r->consumable_res);
    // The new string is stored as returned rather than copied, which is why the old one is freed
    // by hand first.
    r->consumable_res = VectorStringToChar4(&resources, " ", 2048);
    if (!r->consumable_res) OutOfMemory();

    setText(r->rset_sup_type, rsetName(m->get_rset_support_type()));
    std::free(r->mcms);
    // Cleared for each support type, so a record refilled for a machine without MCM affinity does
    // not keep an old list.
    r->mcms = nullptr;
    if (rset == 0) {
        // Continuation lines line up under the value column.
        string text;
        McmManager* mcms = m->getMcmManager();
        McmManager::cursor_t mc;
        for (QvMcm* mcm = mcms->getFirstMCM(mc); mcm; mcm = mcms->getNextMCM(mc)) mcm->to_string(text, 1);
        text.margin(22);
        text.strip();
        setText(r->mcms, text);
    }
}

void fillAdaptersAndFeatures(QvMachine* m, MACH_STATUS_LONG* r) {
    Vector<string> adapters(0, 5);
    QvMachine::AdapterCursor ac;
    for (QvAdapter* a = m->getFirstAdapter(ac); a; a = m->getNextAdapter(ac)) addOnce(adapters, AdapterDisplayText(a));
    // The joined list is already a heap string owned by the record, so it replaces the old pointer
    // directly. Two adapters with the same display text appear once.
    std::free(r->adapter_list);
    r->adapter_list = joined(adapters, 1);

    string conn;
    MachineConnectivityInfo(m, conn);
    // The string starts empty, so a machine without switch adapters gets an empty field and its
    // line is still printed.
    setText(r->switchConnectivity, conn);
    string features;
    const Vector<string>& fl = m->get_feature_list();
    for (int i = 0; i < fl.size(); ++i) {
        features += fl[i];
        features += " ";
    }
    setText(r->feature_list, features);
}

// The classes the machine runs with their free slots, and the steps they run.
void fillClasses(QvMachine* m, MACH_STATUS_LONG* r, QvRunpolicy* policy) {
    string classes, steps;
    if (policy) {
        // A negative setting means no limit and is stored as the largest 32-bit integer.
        r->max_dstg_tasks = policy->get_dstg_max_tasks_per_machine() < 0 ? 2147483647
                                                                          : policy->get_dstg_max_tasks_per_machine();
        int limit = policy->get_max_tasks_per_machine() < 0 ? 2147483647 : policy->get_max_tasks_per_machine();
        // A machine whose startd does not run here gets a limit of 0, which brings positive class
        // counts down to 0 and so drops those classes from the text.
        if (m->get_startd_runs_here() == 0) limit = 0;
        Vector<string> seen(0, 5);
        QvRunpolicy::cursor_t pc;
        for (QvRunclass* c = policy->getFirstQvRunclass(pc); c; c = policy->getNextQvRunclass(pc)) {
            // The smaller of the class maximum and the machine limit is shown. A class allowing 4
            // on a machine limited to 2 prints as "name(2) ".
            int n = c->get_max_jobs_per_class() < limit ? c->get_max_jobs_per_class() : limit;
            if (n != 0) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "(%d) ", n);
                classes += c->get_name();
                classes += buf;
            }
            // Running steps are collected even for a class left out above because its count was 0.
            const Vector<string>& running = c->get_running_steps();
            for (int i = 0; i < running.size(); ++i) {
                bool dup = false;
                // The list of seen steps spans the classes, so a step running under two of them is
                // listed once, at its first place.
                for (int j = 0; j < seen.size() && !dup; ++j) dup = seen[j] == running[i];
                if (dup) continue;
                seen.insert(running[i]);
                // The blank goes before each step but the first, so this list has no trailing
                // blank, unlike the class list.
                if (!steps.empty()) steps += " ";
                steps += running[i];
            }
        }
        // The raw setting is kept here, so a negative value stays negative; only the local limit
        // used for the class counts was replaced.
        r->max_tasks = policy->get_max_tasks_per_machine();
        r->prestarted_starters = policy->get_prestarted_starters();
    }
    // Both texts are stored even without a policy, as empty strings, whereas the numeric limits
    // then keep their earlier values.
    setText(r->config_classes, classes);
    setText(r->step_ids, steps);
}

void fillScheddCounts(QvMachine* m, MACH_STATUS_LONG* r, const string& cluster_name) {
    // Reads the availability that the state step stored, so that step must have run first. An
    // unavailable startd gets a configuration time of 0.
    r->config_time_stamp = r->startd_avail == 1 ? m->get_startd_configtime() : 0;
    r->cpus = m->get_cpus();
    r->speed = m->get_machine_speed();
    setText(r->subnet, m->get_subnet());
    // A yes-or-no setting is stored as 1.0 or 0.0 because the listing prints this field as a
    // floating-point number.
    r->master_mach_prio = m->get_master_node_exclusive() ? 1.0 : 0.0;
    r->custom_metric = m->get_custom_metric();
    r->schedd_running = qvr_machine_schedd_running(m);
    r->schedd_pending = qvr_machine_schedd_pending(m);
    r->schedd_starting = qvr_machine_schedd_starting(m);
    r->schedd_idle = qvr_machine_schedd_idle(m);
    r->schedd_unexpanded = qvr_machine_schedd_unexpanded(m);
    r->schedd_held = qvr_machine_schedd_held(m);
    r->schedd_removed = qvr_machine_schedd_removed(m);
    r->schedd_removed_pending = qvr_machine_schedd_remove_pending(m);
    r->schedd_completed = qvr_machine_schedd_completed(m);
    r->dependent_notrun = -1;
    r->schedd_jobq = qvr_machine_schedd_total_jobs(m);
    r->time_stamp = m->get_time_stamp();
    setText(r->smt_state, smtText(m->get_smt_state()));
    setText(r->cluster_name, cluster_name);
}

void fillPower(QvMachine* m, MACH_STATUS_LONG* r) {
    // Reset first, so a refilled record does not keep the flag from a machine that had energy
    // awareness on.
    r->energy_aware_enabled = 0;
    setText(r->power_state, powerText(m->get_power_state()));
    setText(r->power_policy, m->get_power_management_policy());
    if (m->get_energy_aware_enabled()) {
        r->energy_aware_enabled = 1;
        // The frequency fields are written only when energy awareness is on. Otherwise they keep
        // their old content, and the listing checks the flag before printing them.
        r->current_power_frequency = m->get_power_frequency();
        string freqs;
        const Vector<int>& f = m->get_supported_freqs();
        for (int i = 0; i < f.size(); ++i) {
            char buf[48];
            // Frequencies are divided by a million and separated by commas, so 2300000 and 2600000
            // give "2.30 GHZ,2.60 GHZ".
            std::snprintf(buf, sizeof buf, "%s%.2f GHZ", i ? "," : "", f[i] / 1000000.0);
            freqs += buf;
        }
        setText(r->supported_power_frequency, freqs);
    }
}

void fillClientFields(QvMachine* m, MACH_STATUS_LONG* r, QvrConnection* client) {
    // The machine group and the island come through the client interface;
    // a failed call leaves the field as it was.
    for (std::pair<int, char**> f : {std::make_pair((int)QVR_MachineMachineGroupName, &r->machine_group),
                                     std::make_pair((int)QVR_MachineIsland, &r->island)}) {
        QvError* err = nullptr;
        char* text = nullptr;
        // Without a client connection no query is made and both fields stay as they are.
        if (client && qvr_get_data(client, m, f.first, &text, &err) == QVR_API_OK) {
            // The record takes over the returned string instead of copying it, so it must not be
            // freed here; the record's free function does that later.
            std::free(*f.second);
            *f.second = text;
        }
        delete err;
    }
}

}  // namespace

// Runs the filling steps over one machine, fetching the run policy once so that the state and
// class steps see the same one. The state step goes first because the count step reads its startd
// availability. The record is not cleared beforehand, so fields that a step skips keep their old
// values. A null machine or record is ignored.
void CreateMachStatusLong(QvMachine* m, MACH_STATUS_LONG* r, string cluster_name, QvCluster*, QvRegion* region,
                          QvrConnection* client) {
    if (!m || !r) return;
    QvRunpolicy* policy = m->getCurrentRunpolicy();
    fillMachineState(m, r, policy);
    fillMachineFigures(m, r);
    fillRegionAndPools(m, r, region);
    fillResources(m, r);
    fillAdaptersAndFeatures(m, r);
    fillClasses(m, r, policy);
    fillScheddCounts(m, r, cluster_name);
    fillPower(m, r);
    fillClientFields(m, r, client);
}

namespace {

// Each line of the long machine listing is a catalogue message whose label
// is padded to 20 characters, so that "=" stands in column 21; the steps
// below add their lines to one text, printed at once.

int64_t nonneg(int64_t v) { return v < 0 ? (int64_t)0 : v; }

// Prints identity, memory and adapter data. Virtual, total and real memory are held at 0 or above,
// so a stored -1 prints as "0 kb" or "0 mb". Disk, tmp and free memory are printed as stored,
// negative values included.
void hardwareLines(const MACH_STATUS_LONG* r, string& t) {
    string l;
    dprintfToBuf(l, 0x83, 17, 8, "Name                = %1$s\n", text(r->name));
    t += l;
    dprintfToBuf(l, 0x83, 17, 9, "Machine             = %1$s\n", text(r->full_name));
    t += l;
    dprintfToBuf(l, 0x83, 17, 294, "Machine Group       = %1$s\n", text(r->machine_group));
    t += l;
    dprintfToBuf(l, 0x83, 17, 10, "Arch                = %1$s\n", text(r->arch));
    t += l;
    dprintfToBuf(l, 0x83, 17, 11, "OpSys               = %1$s\n", text(r->op_sys));
    t += l;
    dprintfToBuf(l, 0x83, 17, 305, "Island              = %1$s\n", text(r->island));
    t += l;
    dprintfToBuf(l, 0x83, 17, 117, "VirtualMemory       = %1$s\n", sizeText(nonneg(r->virt_mem), "kb").c_str());
    t += l;
    dprintfToBuf(l, 0x83, 17, 118, "Disk                = %1$s\n", sizeText(r->exe_disk, "kb").c_str());
    t += l;
    dprintfToBuf(l, 0x83, 17, 16, "KeyboardIdle        = %1$d\n", r->kbd_idle);
    t += l;
    dprintfToBuf(l, 0x83, 17, 119, "Tmp                 = %1$s\n", sizeText(r->tmp, "kb").c_str());
    t += l;
    dprintfToBuf(l, 0x83, 17, 18, "LoadAvg             = %1$f\n", r->load_avg);
    t += l;
    dprintfToBuf(l, 0x83, 17, 19, "ConfiguredClasses   = %1$s\n", text(r->config_classes));
    t += l;
    dprintfToBuf(l, 0x83, 17, 23, "Pool                = %1$s\n", text(r->pool_list));
    t += l;
    dprintfToBuf(l, 0x83, 17, 93, "FabricConnectivity  = %1$s\n", text(r->switchConnectivity));
    t += l;
    dprintfToBuf(l, 0x83, 17, 24, "Adapter             = %1$s\n", text(r->adapter_list));
    t += l;
    dprintfToBuf(l, 0x83, 17, 25, "Feature             = %1$s\n", text(r->feature_list));
    t += l;
    dprintfToBuf(l, 0x83, 17, 26, "Max_Starters        = %1$d\n", r->max_tasks);
    t += l;
    dprintfToBuf(l, 0x83, 17, 247, "Max_Dstg_Starters   = %1$d\n", r->max_dstg_tasks);
    t += l;
    dprintfToBuf(l, 0x83, 17, 132, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
    t += l;
    dprintfToBuf(l, 0x83, 17, 131, "Total Memory        = %1$s\n", sizeText(nonneg(r->total_real_mem), "mb").c_str());
    t += l;
    dprintfToBuf(l, 0x83, 17, 120, "Memory              = %1$s\n", sizeText(nonneg(r->real_mem), "mb").c_str());
    t += l;
    dprintfToBuf(l, 0x83, 17, 121, "FreeRealMemory      = %1$s\n", sizeText(r->free_real_memory, "mb").c_str());
    t += l;
}

void pageLines(const MACH_STATUS_LONG* r, string& t) {
    string l;
    // A negative page size is treated as 0 in the products below, so an unknown size cannot give a
    // negative amount of memory.
    int64_t page = r->large_page_size < 0 ? 0 : r->large_page_size;
    // A page size of 0 or less prints as "undefined", and both memory lines after it then read "0
    // b".
    dprintfToBuf(l, 0x83, 17, 128, "LargePageSize       = %1$s\n",
                 r->large_page_size <= 0 ? "undefined" : AbbreviatedByteFormat2(page).c_str());
    t += l;
    // Memory is page size times page count. With pages of 16777216 bytes and a count of 4, the
    // product 67108864 prints as "64.000 mb".
    dprintfToBuf(l, 0x83, 17, 129, "LargePageMemory     = %1$s\n",
                 AbbreviatedByteFormat2(page * nonneg(r->large_page_count)).c_str());
    t += l;
    dprintfToBuf(l, 0x83, 17, 130, "FreeLargePageMemory = %1$s\n",
                 AbbreviatedByteFormat2(page * nonneg(r->large_page_free)).c_str());
    t += l;
    // The cast makes the argument match %lld whatever integer type the field has.
    dprintfToBuf(l, 0x83, 17, 122, "PagesFreed          = %1$lld\n", (long long)r->pages_freed);
    t += l;
    dprintfToBuf(l, 0x83, 17, 123, "PagesScanned        = %1$lld\n", (long long)r->pages_scanned);
    t += l;
    dprintfToBuf(l, 0x83, 17, 124, "PagesPagedIn        = %1$lld\n", (long long)r->pages_paged_in);
    t += l;
    dprintfToBuf(l, 0x83, 17, 125, "PagesPagedOut       = %1$lld\n", (long long)r->pages_paged_out);
    t += l;
    dprintfToBuf(l, 0x83, 17, 99, "ConsumableResources = %1$s\n", text(r->consumable_res));
    t += l;
    dprintfToBuf(l, 0x83, 17, 28, "ConfigTimeStamp     = %1$s\n", timeText(r->config_time_stamp).c_str());
    t += l;
    dprintfToBuf(l, 0x83, 17, 29, "Cpus                = %1$d\n", r->cpus);
    t += l;
    // These two lines are not catalogue messages.
    t += "RSetSupportType     = ";
    t += text(r->rset_sup_type);
    t += "\n";
    // The MCM line is printed only for this one support type, the only one for which the filling
    // step stores a list. The null test is needed because strcmp cannot take a null pointer.
    if (r->rset_sup_type && std::strcmp(r->rset_sup_type, "RSET_MCM_AFFINITY") == 0) {
        t += "Mcms                = ";
        t += text(r->mcms);
        t += "\n";
    }
}

// Prints speed, priority and startd data, then the policy expressions. An expression that is not
// set is null in the record and prints as a bare label with nothing after the equals sign.
void stateLines(const MACH_STATUS_LONG* r, string& t) {
    string l;
    dprintfToBuf(l, 0x83, 17, 30, "Speed               = %1$f\n", r->speed);
    t += l;
    dprintfToBuf(l, 0x83, 17, 31, "Subnet              = %1$s\n", text(r->subnet));
    t += l;
    dprintfToBuf(l, 0x83, 17, 32, "MasterMachPriority  = %1$f\n", r->master_mach_prio);
    t += l;
    dprintfToBuf(l, 0x83, 17, 33, "CustomMetric        = %1$d\n", r->custom_metric);
    t += l;
    dprintfToBuf(l, 0x83, 17, 34, "StartdAvail         = %1$d\n", r->startd_avail);
    t += l;
    dprintfToBuf(l, 0x83, 17, 35, "State               = %1$s\n", text(r->startd_state));
    t += l;
    dprintfToBuf(l, 0x83, 17, 36, "EnteredCurrentState = %1$s\n", timeText(r->entered_cur_state).c_str());
    t += l;
    dprintfToBuf(l, 0x83, 17, 37, "START               = %1$s\n", text(r->start_expr));
    t += l;
    dprintfToBuf(l, 0x83, 17, 38, "SUSPEND             = %1$s\n", text(r->suspend_expr));
    t += l;
    dprintfToBuf(l, 0x83, 17, 39, "CONTINUE            = %1$s\n", text(r->continue_expr));
    t += l;
    dprintfToBuf(l, 0x83, 17, 40, "VACATE              = %1$s\n", text(r->vacate_expr));
    t += l;
    dprintfToBuf(l, 0x83, 17, 41, "KILL                = %1$s\n", text(r->kill_expr));
    t += l;
    dprintfToBuf(l, 0x83, 17, 82, "Machine Mode        = %1$s\n", text(r->machine_mode));
    t += l;
}

void scheddLines(const MACH_STATUS_LONG* r, string& t) {
    string l;
    dprintfToBuf(l, 0x83, 17, 43, "ScheddAvail         = %1$d\n", r->schedd_avail);
    t += l;
    dprintfToBuf(l, 0x83, 17, 44, "ScheddState         = %1$s\n", text(r->schedd_state));
    t += l;
    dprintfToBuf(l, 0x83, 17, 45, "ScheddRunning       = %1$d\n", r->schedd_running);
    t += l;
    dprintfToBuf(l, 0x83, 17, 46, "Pending             = %1$d\n", r->schedd_pending);
    t += l;
    dprintfToBuf(l, 0x83, 17, 47, "Starting            = %1$d\n", r->schedd_starting);
    t += l;
    dprintfToBuf(l, 0x83, 17, 48, "Idle                = %1$d\n", r->schedd_idle);
    t += l;
    dprintfToBuf(l, 0x83, 17, 49, "Unexpanded          = %1$d\n", r->schedd_unexpanded);
    t += l;
    dprintfToBuf(l, 0x83, 17, 50, "Held                = %1$d\n", r->schedd_held);
    t += l;
    dprintfToBuf(l, 0x83, 17, 51, "Removed             = %1$d\n", r->schedd_removed);
    t += l;
    dprintfToBuf(l, 0x83, 17, 52, "RemovedPending      = %1$d\n", r->schedd_removed_pending);
    t += l;
    dprintfToBuf(l, 0x83, 17, 53, "Completed           = %1$d\n", r->schedd_completed);
    t += l;
    dprintfToBuf(l, 0x83, 17, 54, "TotalJobs           = %1$d\n", r->schedd_jobq);
    t += l;
    // These are the step names gathered from the run classes, not a schedd count, so they need not
    // agree with the ScheddRunning number printed above.
    dprintfToBuf(l, 0x83, 17, 133, "Running Steps       = %1$s\n", text(r->step_ids));
    t += l;
}

void regionAndPowerLines(const MACH_STATUS_LONG* r, string& t) {
    string l;
    dprintfToBuf(l, 0x83, 17, 213, "SMT                 = %1$s\n", text(r->smt_state));
    t += l;
    dprintfToBuf(l, 0x83, 17, 253, "Region              = %1$s\n", text(r->region));
    t += l;
    dprintfToBuf(l, 0x83, 17, 55, "TimeStamp           = %1$s\n", timeText(r->time_stamp).c_str());
    t += l;
    // An interval of 0 stands for no region or no heartbeat setting, and both lines are then left
    // out.
    if (r->adapter_heartbeat_interval != 0) {
        dprintfToBuf(l, 0x83, 17, 249, "AdapterHBInterval   = %1$d\n", r->adapter_heartbeat_interval);
        t += l;
        dprintfToBuf(l, 0x83, 17, 250, "AdapterHBRetries    = %1$d\n", r->adapter_heartbeat_retries);
        t += l;
    }
    dprintfToBuf(l, 0x83, 17, 309, "Power Policy        = %1$s\n", text(r->power_policy));
    t += l;
    dprintfToBuf(l, 0x83, 17, 310, "Power State         = %1$s\n", text(r->power_state));
    t += l;
    // Without energy awareness the frequency fields may hold nothing current, so both lines depend
    // on the flag.
    if (r->energy_aware_enabled) {
        dprintfToBuf(l, 0x83, 17, 306, "Current Frequency   = %1$.2f GHZ\n", r->current_power_frequency / 1000000.0);
        t += l;
        dprintfToBuf(l, 0x83, 17, 307, "Supported Freq. List= %1$s\n", text(r->supported_power_frequency));
        t += l;
    }
}

}  // namespace

// The order of the calls is the order of the printed lines. The whole block goes out in one print
// call. A null record prints just a separator line.
void DisplayLongFormat(MACH_STATUS_LONG* r) {
    if (!r) {
        dprintfx(0x83, 17, 74, "===============================================================================\n");
        return;
    }
    string t;
    hardwareLines(r, t);
    pageLines(r, t);
    stateLines(r, t);
    scheddLines(r, t);
    regionAndPowerLines(r, t);
    // The block is one argument of the format: texts from the daemon never are one.
    dprintfx(3, "%s", t.c_str());
}

// ---------------------------------------------------------------- adapters (-a)

void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* rec) {
    if (!rec) return;
    std::free(rec->name);
    std::free(rec->adapter_list);
    rec->name = rec->adapter_list = nullptr;
}

void CreateAdapterStatusLong(QvMachine* m, ADAPTER_STATUS_LONG* rec) {
    if (!m || !rec) return;
    // Empties the record first, so it must be zeroed or filled by an earlier call, not
    // uninitialised. A null machine returns before this and leaves the old content in place.
    FreeAdapterStatusLong(rec);
    setText(rec->name, m->getName());
    Vector<string> entries(0, 5);
    QvMachine::AdapterCursor cur;
    for (QvAdapter* a = m->getFirstAdapter(cur); a; a = m->getNextAdapter(cur)) {
        // An adapter without a name is skipped together with its members, since the aggregate
        // branch is not reached.
        if (a->adapterName().empty()) continue;
        string entry = AdapterDisplayText(a);
        entry += "\n";
        // The members of an aggregate follow it on lines of their own, within the same entry.
        if (a->isKindOf(QV_AggregateAdapterType)) {
            QvAdapterManager* members = static_cast<QvAggregateAdapter*>(a);
            QvAdapterManager::cursor_t mc;
            for (QvSwitchAdapter* s = members->getFirstManagedAdapter(mc); s; s = members->getNextManagedAdapter(mc)) {
                entry += AdapterDisplayText(s);
                entry += "\n";
            }
        }
        // Duplicates are judged on the whole entry. An aggregate is compared together with its
        // member lines, so an adapter that is listed both by itself and as a member appears in
        // both places.
        addOnce(entries, entry);
    }
    // The entries already end in newlines, so they are joined with the multi-line flag off, unlike
    // the adapter list of the long machine listing.
    rec->adapter_list = joined(entries, 0);
}

// Prints the machine name and then its adapters. A null record prints the separator line.
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* rec) {
    if (!rec) {
        dprintfx(0x83, 17, 74, "===============================================================================\n");
        return;
    }
    dprintfx(3, "%s\n", rec->name ? rec->name : "");
    // A null list and an empty one are treated alike, and both lead to the catalogue message that
    // no adapters are available.
    if (rec->adapter_list && *rec->adapter_list)
        dprintfx(3, "%s\n", rec->adapter_list);
    else
        dprintfx(0x83, 17, 252, "No adapters are available.\n\n");
}
