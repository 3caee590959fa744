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

void setText(char*& field, const char* text) {
    std::free(field);
    field = strdupx(text ? text : "");
    if (!field) OutOfMemory();
}

void setText(char*& field, const string& text) { setText(field, text.c_str()); }

const char* rsetName(int type) {
    switch (type) {
    case 0: return "RSET_MCM_AFFINITY";
    case 1: return "RSET_CONS_CPUS";
    case 2: return "RSET_USER_DEFINED";
    default: return "RSET_NONE";
    }
}

const char* smtText(int state) {
    switch (state) {
    case 0: return "Disabled";
    case 1:
    case 3: return "Enabled";
    default: return "Not Supported";
    }
}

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

void addOnce(Vector<string>& list, const string& text) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == text) return;
    list.insert(text);
}

char* joined(Vector<string>& list, int multi_line) {
    char* t = VectorStringToChar3(&list, multi_line);
    if (!t) OutOfMemory();
    return t;
}

// Every label is padded to 20 characters so that "=" stands in column 21.
void labelLine(string& out, const char* label, const char* value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-20s= ", label);
    out += head;
    out += value ? value : "";
    out += "\n";
}

void labelNumber(string& out, const char* label, long long value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", value);
    labelLine(out, label, buf);
}

void labelSize(string& out, const char* label, int64_t value, const char* unit) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRId64 " %s", value, unit);
    labelLine(out, label, buf);
}

void labelTime(string& out, const char* label, int t) {
    char buf[NLS_TIME_BUFSIZE];
    labelLine(out, label, NLS_Time_r(buf, (time_t)t));
}

void labelDouble(string& out, const char* label, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    labelLine(out, label, buf);
}

}  // namespace

string AbbreviatedByteFormat2(int64_t bytes) {
    static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%" PRId64 " %s", bytes < 0 ? (int64_t)0 : bytes, units[0]);
        return string(buf);
    }
    double v = (double)bytes;
    int u = 0;
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    std::snprintf(buf, sizeof buf, "%.3f %s", v, units[u]);
    return string(buf);
}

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

void MachineConnectivityInfo(QvMachine* machine, string& text) {
    if (!machine) return;
    std::vector<QvAdapter*> taken;
    auto consider = [&taken](QvAdapter* a) {
        if (a && a->isKindOf(QV_SwitchAdapterType) && !a->isKindOf(QV_StripedAdapterType)) taken.push_back(a);
    };
    QvMachine::AdapterCursor cur;
    bool aggregate = MachineHasAggregateAdapter(machine) != 0;
    for (QvAdapter* a = machine->getFirstAdapter(cur); a; a = machine->getNextAdapter(cur)) {
        if (!aggregate) {
            consider(a);
        } else if (a->isKindOf(QV_AggregateAdapterType)) {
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
        for (int p = 0; p < s->portCount() && !connected; ++p) connected = s->portConnectionState(p) == 1 ? 1 : 0;
        Conn c = {(unsigned long long)s->networkId(), connected};
        bool merged = false;
        for (Conn& e : conns)
            if (e.network_id == c.network_id) {
                if (c.connect_status == 1) e.connect_status = 1;
                merged = true;
                break;
            }
        if (!merged) conns.push_back(c);
    }
    text = "";
    for (size_t i = 0; i < conns.size(); ++i) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s%llu:%d", i ? "," : "", conns[i].network_id, conns[i].connect_status);
        text += buf;
    }
}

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

void CreateMachStatusLong(QvMachine* m, MACH_STATUS_LONG* r, string cluster_name, QvCluster*, QvRegion* region,
                          QvrConnection* client) {
    if (!m || !r) return;
    setText(r->name, m->getName());
    int schedd_state = m->get_schedd_state();
    r->schedd_avail = schedd_state == scheddDown ? 0 : 1;
    const string& startd = m->get_startd_state();
    r->startd_avail = startd == "Down" ? 0 : 1;
    setText(r->schedd_state, ScheddStateText(schedd_state));
    r->startd_jobs_running = m->get_startd_running();
    if (startd == "Drain")
        setText(r->startd_state, r->startd_jobs_running != 0 ? "Draining" : "Drained");
    else
        setText(r->startd_state, startd);
    setText(r->arch, m->get_architecture());
    setText(r->op_sys, m->get_opsys());
    setText(r->full_name, m->getName());
    QvRunpolicy* policy = m->getCurrentRunpolicy();
    if (policy) {
        auto expr = [](char*& field, const string& text) {
            std::free(field);
            field = nullptr;
            if (!text.empty()) setText(field, text);
        };
        expr(r->start_expr, policy->start());
        expr(r->suspend_expr, policy->suspend());
        expr(r->continue_expr, policy->cont());
        expr(r->vacate_expr, policy->vacate());
        expr(r->kill_expr, policy->kill());
        setText(r->machine_mode, policy->get_machine_mode());
    }

    r->virt_mem = m->get_swap_space();
    r->real_mem = m->get_real_memory();
    r->entered_cur_state = m->get_startd_enteredstate();
    r->exe_disk = m->get_disk();
    r->kbd_idle = m->get_keyboard_idle() > 9999 ? 9999 : m->get_keyboard_idle();
    r->tmp = m->get_tmp();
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

    r->adapter_heartbeat_interval = region ? region->get_adapterHeartbeatInterval() : 0;
    r->adapter_heartbeat_retries = region ? region->get_adapterHeartbeatRetries() : 0;
    std::free(r->region);
    r->region = nullptr;
    if (!m->getMyRegion().empty()) setText(r->region, m->getMyRegion());

    string pools;
    const Vector<int>& pl = m->get_pool_list();
    for (int i = 0; i < pl.size(); ++i) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%d ", pl[i]);
        pools += buf;
    }
    setText(r->pool_list, pools);

    Vector<string> resources(0, 5);
    QvResourceList::cursor_t rc;
    int ib = -1;
    int rset = m->get_rset_support_type();
    for (QvResource* res = m->getFirstResource(rc); res; res = m->getNextResource(rc)) {
        string text;
        if ((rset == 0 || rset == 1) && stricmp(res->name().c_str(), "ConsumableCpus") == 0) {
            string cpus;
            text = res->name();
            text += m->getCpuManager()->toString(cpus);
        } else {
            if (stricmp(res->name().c_str(), "RDMA") == 0) {
                if (ib < 0) ib = isMachineHasIBswitchAdapters(m);
                if (ib == 1) continue;
            }
            int bits = res->display(text, nullptr, 0);
            if (bits & 2) resources_from_startd = 1;
            if (bits & 4) resource_generated = 1;
        }
        addOnce(resources, text);
    }
    std::free(r->consumable_res);
    r->consumable_res = VectorStringToChar4(&resources, " ", 2048);
    if (!r->consumable_res) OutOfMemory();

    setText(r->rset_sup_type, rsetName(m->get_rset_support_type()));
    std::free(r->mcms);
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

    Vector<string> adapters(0, 5);
    QvMachine::AdapterCursor ac;
    for (QvAdapter* a = m->getFirstAdapter(ac); a; a = m->getNextAdapter(ac)) addOnce(adapters, AdapterDisplayText(a));
    std::free(r->adapter_list);
    r->adapter_list = joined(adapters, 1);

    string conn;
    MachineConnectivityInfo(m, conn);
    setText(r->switchConnectivity, conn);
    string features;
    const Vector<string>& fl = m->get_feature_list();
    for (int i = 0; i < fl.size(); ++i) {
        features += fl[i];
        features += " ";
    }
    setText(r->feature_list, features);
    string classes, steps;
    if (policy) {
        r->max_dstg_tasks = policy->get_dstg_max_tasks_per_machine() < 0 ? 2147483647
                                                                          : policy->get_dstg_max_tasks_per_machine();
        int limit = policy->get_max_tasks_per_machine() < 0 ? 2147483647 : policy->get_max_tasks_per_machine();
        if (m->get_startd_runs_here() == 0) limit = 0;
        Vector<string> seen(0, 5);
        QvRunpolicy::cursor_t pc;
        for (QvRunclass* c = policy->getFirstQvRunclass(pc); c; c = policy->getNextQvRunclass(pc)) {
            int n = c->get_max_jobs_per_class() < limit ? c->get_max_jobs_per_class() : limit;
            if (n != 0) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "(%d) ", n);
                classes += c->get_name();
                classes += buf;
            }
            const Vector<string>& running = c->get_running_steps();
            for (int i = 0; i < running.size(); ++i) {
                bool dup = false;
                for (int j = 0; j < seen.size() && !dup; ++j) dup = seen[j] == running[i];
                if (dup) continue;
                seen.insert(running[i]);
                if (!steps.empty()) steps += " ";
                steps += running[i];
            }
        }
        r->max_tasks = policy->get_max_tasks_per_machine();
        r->prestarted_starters = policy->get_prestarted_starters();
    }
    setText(r->config_classes, classes);
    setText(r->step_ids, steps);

    r->config_time_stamp = r->startd_avail == 1 ? m->get_startd_configtime() : 0;
    r->cpus = m->get_cpus();
    r->speed = m->get_machine_speed();
    setText(r->subnet, m->get_subnet());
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

    r->energy_aware_enabled = 0;
    setText(r->power_state, powerText(m->get_power_state()));
    setText(r->power_policy, m->get_power_management_policy());
    if (m->get_energy_aware_enabled()) {
        r->energy_aware_enabled = 1;
        r->current_power_frequency = m->get_power_frequency();
        string freqs;
        const Vector<int>& f = m->get_supported_freqs();
        for (int i = 0; i < f.size(); ++i) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "%s%.2f GHZ", i ? "," : "", f[i] / 1000000.0);
            freqs += buf;
        }
        setText(r->supported_power_frequency, freqs);
    }
    // The machine group and the island come through the client interface;
    // a failed call leaves the field as it was.
    for (std::pair<int, char**> f : {std::make_pair((int)QVR_MachineMachineGroupName, &r->machine_group),
                                     std::make_pair((int)QVR_MachineIsland, &r->island)}) {
        QvError* err = nullptr;
        char* text = nullptr;
        if (client && qvr_get_data(client, m, f.first, &text, &err) == QVR_API_OK) {
            std::free(*f.second);
            *f.second = text;
        }
        delete err;
    }
}

void DisplayLongFormat(MACH_STATUS_LONG* r) {
    if (!r) {
        dprintfx(0x83, 17, 74, "===============================================================================\n");
        return;
    }
    string t;
    auto nonneg = [](int64_t v) { return v < 0 ? (int64_t)0 : v; };
    labelLine(t, "Name", r->name);
    labelLine(t, "Machine", r->full_name);
    labelLine(t, "Machine Group", r->machine_group);
    labelLine(t, "Arch", r->arch);
    labelLine(t, "OpSys", r->op_sys);
    labelLine(t, "Island", r->island);
    labelSize(t, "VirtualMemory", nonneg(r->virt_mem), "kb");
    labelSize(t, "Disk", r->exe_disk, "kb");
    labelNumber(t, "KeyboardIdle", r->kbd_idle);
    labelSize(t, "Tmp", r->tmp, "kb");
    labelDouble(t, "LoadAvg", r->load_avg);
    labelLine(t, "ConfiguredClasses", r->config_classes);
    labelLine(t, "Pool", r->pool_list);
    labelLine(t, "FabricConnectivity", r->switchConnectivity);
    labelLine(t, "Adapter", r->adapter_list);
    labelLine(t, "Feature", r->feature_list);
    labelNumber(t, "Max_Starters", r->max_tasks);
    labelNumber(t, "Max_Dstg_Starters", r->max_dstg_tasks);
    labelNumber(t, "Prestarted_Starters", r->prestarted_starters);
    labelSize(t, "Total Memory", nonneg(r->total_real_mem), "mb");
    labelSize(t, "Memory", nonneg(r->real_mem), "mb");
    labelSize(t, "FreeRealMemory", r->free_real_memory, "mb");
    int64_t page = r->large_page_size < 0 ? 0 : r->large_page_size;
    labelLine(t, "LargePageSize", r->large_page_size <= 0 ? "undefined" : AbbreviatedByteFormat2(page).c_str());
    labelLine(t, "LargePageMemory", AbbreviatedByteFormat2(page * nonneg(r->large_page_count)).c_str());
    labelLine(t, "FreeLargePageMemory", AbbreviatedByteFormat2(page * nonneg(r->large_page_free)).c_str());
    labelNumber(t, "PagesFreed", r->pages_freed);
    labelNumber(t, "PagesScanned", r->pages_scanned);
    labelNumber(t, "PagesPagedIn", r->pages_paged_in);
    labelNumber(t, "PagesPagedOut", r->pages_paged_out);
    labelLine(t, "ConsumableResources", r->consumable_res);
    labelTime(t, "ConfigTimeStamp", r->config_time_stamp);
    labelNumber(t, "Cpus", r->cpus);
    labelLine(t, "RSetSupportType", r->rset_sup_type);
    if (r->rset_sup_type && std::strcmp(r->rset_sup_type, "RSET_MCM_AFFINITY") == 0) labelLine(t, "Mcms", r->mcms);
    labelDouble(t, "Speed", r->speed);
    labelLine(t, "Subnet", r->subnet);
    labelDouble(t, "MasterMachPriority", r->master_mach_prio);
    labelNumber(t, "CustomMetric", r->custom_metric);
    labelNumber(t, "StartdAvail", r->startd_avail);
    labelLine(t, "State", r->startd_state);
    labelTime(t, "EnteredCurrentState", r->entered_cur_state);
    labelLine(t, "START", r->start_expr);
    labelLine(t, "SUSPEND", r->suspend_expr);
    labelLine(t, "CONTINUE", r->continue_expr);
    labelLine(t, "VACATE", r->vacate_expr);
    labelLine(t, "KILL", r->kill_expr);
    labelLine(t, "Machine Mode", r->machine_mode);
    labelNumber(t, "ScheddAvail", r->schedd_avail);
    labelLine(t, "ScheddState", r->schedd_state);
    labelNumber(t, "ScheddRunning", r->schedd_running);
    labelNumber(t, "Pending", r->schedd_pending);
    labelNumber(t, "Starting", r->schedd_starting);
    labelNumber(t, "Idle", r->schedd_idle);
    labelNumber(t, "Unexpanded", r->schedd_unexpanded);
    labelNumber(t, "Held", r->schedd_held);
    labelNumber(t, "Removed", r->schedd_removed);
    labelNumber(t, "RemovedPending", r->schedd_removed_pending);
    labelNumber(t, "Completed", r->schedd_completed);
    labelNumber(t, "TotalJobs", r->schedd_jobq);
    labelLine(t, "Running Steps", r->step_ids);
    labelLine(t, "SMT", r->smt_state);
    labelLine(t, "Region", r->region);
    labelTime(t, "TimeStamp", r->time_stamp);
    if (r->adapter_heartbeat_interval != 0) {
        labelNumber(t, "AdapterHBInterval", r->adapter_heartbeat_interval);
        labelNumber(t, "AdapterHBRetries", r->adapter_heartbeat_retries);
    }
    labelLine(t, "Power Policy", r->power_policy);
    labelLine(t, "Power State", r->power_state);
    if (r->energy_aware_enabled) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.2f GHZ", r->current_power_frequency / 1000000.0);
        labelLine(t, "Current Frequency", buf);
        t += "Supported Freq. List= ";
        t += r->supported_power_frequency ? r->supported_power_frequency : "";
        t += "\n";
    }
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
    FreeAdapterStatusLong(rec);
    setText(rec->name, m->getName());
    Vector<string> entries(0, 5);
    QvMachine::AdapterCursor cur;
    for (QvAdapter* a = m->getFirstAdapter(cur); a; a = m->getNextAdapter(cur)) {
        if (a->adapterName().empty()) continue;
        string entry = AdapterDisplayText(a);
        entry += "\n";
        if (a->isKindOf(QV_AggregateAdapterType)) {
            QvAdapterManager* members = static_cast<QvAggregateAdapter*>(a);
            QvAdapterManager::cursor_t mc;
            for (QvSwitchAdapter* s = members->getFirstManagedAdapter(mc); s; s = members->getNextManagedAdapter(mc)) {
                entry += AdapterDisplayText(s);
                entry += "\n";
            }
        }
        addOnce(entries, entry);
    }
    rec->adapter_list = joined(entries, 0);
}

void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* rec) {
    if (!rec) {
        dprintfx(0x83, 17, 74, "===============================================================================\n");
        return;
    }
    dprintfx(3, "%s\n", rec->name ? rec->name : "");
    if (rec->adapter_list && *rec->adapter_list)
        dprintfx(3, "%s\n", rec->adapter_list);
    else
        dprintfx(0x83, 17, 252, "No adapters are available.\n\n");
}
