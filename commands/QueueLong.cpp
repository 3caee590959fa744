// The long step listing of qvrq (-l, and -m without node sections): one
// block of labels right-aligned on their colons per step.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "Dprintf.h"
#include "NetworkUsage.h"
#include "ResourceReq.h"
#include "Step.h"
#include "StepVars.h"
#include "Task.h"
#include "QvTextUtil.h"
#include "qvrq.h"

namespace qvrq {

namespace {

void textLine(int number, const char* format, const std::string& value) {
    dprintfx(0x83, 14, number, format, value.c_str());
}

void intLine(int number, const char* format, int value) { dprintfx(0x83, 14, number, format, value); }

std::string timeText(time_t t) {
    char buf[NLS_TIME_BUFSIZE];
    return NLS_Time_r(buf, t);
}

const char* yesNo(int v) { return v ? "yes" : "no"; }

// The image size (kilobytes) in the abbreviated byte form.
std::string byteText(long long kb) {
    static const char* const units[] = {"kb", "mb", "gb", "tb", "pb"};
    double v = (double)kb;
    int u = 0;
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    char buf[64];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld %s", kb, units[0]);
    else
        std::snprintf(buf, sizeof buf, "%.3f %s", v, units[u]);
    return buf;
}

const char* const limitLabels[][2] = {
    {"431", "    Ckpt Hard Limit: %1$s\n"},     {"433", "    Ckpt Soft Limit: %1$s\n"},
    {"53", "     Cpu Hard Limit: %1$s\n"},      {"55", "     Cpu Soft Limit: %1$s\n"},
    {"57", "    Data Hard Limit: %1$s\n"},      {"59", "    Data Soft Limit: %1$s\n"},
    {"782", "      As Hard Limit: %1$s\n"},     {"783", "      As Soft Limit: %1$s\n"},
    {"784", "   Nproc Hard Limit: %1$s\n"},     {"785", "   Nproc Soft Limit: %1$s\n"},
    {"786", " Memlock Hard Limit: %1$s\n"},     {"787", " Memlock Soft Limit: %1$s\n"},
    {"788", "   Locks Hard Limit: %1$s\n"},     {"789", "   Locks Soft Limit: %1$s\n"},
    {"790", "  Nofile Hard Limit: %1$s\n"},     {"791", "  Nofile Soft Limit: %1$s\n"},
    {"61", "    Core Hard Limit: %1$s\n"},      {"63", "    Core Soft Limit: %1$s\n"},
    {"65", "    File Hard Limit: %1$s\n"},      {"67", "    File Soft Limit: %1$s\n"},
    {"69", "   Stack Hard Limit: %1$s\n"},      {"71", "   Stack Soft Limit: %1$s\n"},
    {"73", "     Rss Hard Limit: %1$s\n"},      {"75", "     Rss Soft Limit: %1$s\n"},
    {"77", "Step Cpu Hard Limit: %1$s\n"},      {"79", "Step Cpu Soft Limit: %1$s\n"},
    {"81", "Wall Clk Hard Limit: %1$s\n"},      {"83", "Wall Clk Soft Limit: %1$s\n"},
};

void addRes(std::string& out, ResourceReq* r) {
    const char* n = r->name().c_str();
    bool mem = strcasecmp(n, "ConsumableMemory") == 0 || strcasecmp(n, "ConsumableVirtualMemory") == 0 ||
               strcasecmp(n, "ConsumableLargePageMemory") == 0;
    out += " ";
    out += n;
    out += "(";
    out += mem ? AbbreviatedByteFormat3((long long)r->amount()) : std::to_string((long long)r->amount());
    out += ")";
}

std::string trimmed(const std::string& t) {
    size_t a = t.find_first_not_of(' ');
    if (a == std::string::npos) return std::string();
    size_t b = t.find_last_not_of(' ');
    return t.substr(a, b - a + 1);
}

// Limit texts: a negative value is no limit.
std::string FormatTimeLimit(long long secs) {
    if (secs < 0) return "unlimited";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld (%lld seconds)", secs / 3600, secs / 60 % 60, secs % 60, secs);
    return buf;
}

std::string FormatByteLimit(long long bytes) {
    return bytes < 0 ? std::string("unlimited") : AbbreviatedByteFormat3(bytes);
}

std::string FormatUnitLimit(long long n) { return n < 0 ? std::string("unlimited") : std::to_string(n); }

std::string FormatAdapterReqList(const std::vector<QVQ_ADAPTER_REQ>& list, int count) {
    std::string t;
    if (count <= 0) return t;
    for (const QVQ_ADAPTER_REQ& a : list) {
        if (!t.empty()) t += ",";
        t += a.format;
    }
    if (t.size() >= 1019) t = t.substr(0, 1019) + "...)";
    return t;
}

std::string formatIslandTopology(int preferred, int nonPreferred) {
    return "island(" + std::to_string(preferred) + "," + std::to_string(nonPreferred) + ")";
}

std::string FormatNetworkUsage(Step* so) {
    std::string t;
    if (!so) return t;
    Step::NetworkUsageCursor c = nullptr;
    bool first = true;
    for (NetworkUsage* u = so->getFirstNetworkUsage(c); u; u = so->getNextNetworkUsage(c)) {
        if (!first) t += std::string(21, ' ');
        first = false;
        t += std::to_string((unsigned long long)u->networkId()) + "(" + std::to_string(u->instances()) + "," +
             u->protocols().c_str() + "," + (u->us() ? "US" : "IP") + "," + std::to_string(u->windows()) + "," +
             std::to_string((unsigned long long)u->adapterMemory()) + "," + std::to_string(u->immediateSendBuffers()) +
             "," + std::to_string(u->collectiveGroups()) + "," + std::to_string(u->endPoints()) + "),\n";
    }
    return t;
}

std::string FormatTaskInstance(const QVQ_TASK_INST* i) {
    std::string t;
    if (!i) return t;
    std::string host = i->has_machine ? i->machine.name : std::string();
    host = host.substr(0, host.find('.'));
    if (host.size() > 48) host = host.substr(0, 47) + "-";
    t += host.empty() ? "null" : host;
    t += ":" + std::to_string(i->id) + ":";
    for (const std::string& c : i->task_cpu) t += "," + c;
    return t;
}

void displayEnergy(const QVQ_STEP* s) {
    textLine(843, "  Energy Policy Tag: %1$s\n", s->power_policy_tag);
    if (s->perf_degradation) intLine(844, "  Perf. Degradation: %1$d%%\n", s->perf_degradation);
    else dprintfx(3, "%s", "  Perf. Degradation:\n");
    if (s->energy_sav_pct) intLine(848, "Req. Energy Savings: %1$d%%\n", s->energy_sav_pct);
    else dprintfx(3, "%s", "Req. Energy Savings:\n");
    double ghz = s->power_cpu_freq / 1000000.0;
    if (ghz >= 1.0) dprintfx(0x83, 14, 845, "      CPU Frequency: %1$.2f GHZ\n", ghz);
    else dprintfx(3, "%s", "      CPU Frequency:\n");
    double kwh = s->estimated_power / 3600000.0;
    if (kwh >= 0.000001) dprintfx(0x83, 14, 846, "Est. Power Consumed: %1$f KWH\n", kwh);
    else dprintfx(3, "%s", "Est. Power Consumed:\n");
    if (s->estimated_time >= 1) {
        char hms[16];
        std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", s->estimated_time / 3600 % 100, s->estimated_time / 60 % 60,
                      s->estimated_time % 60);
        dprintfx(0x83, 14, 847, "Est. Execution Time: %1$s (%2$d seconds)\n", hms, s->estimated_time);
    } else {
        dprintfx(3, "%s", "Est. Execution Time:\n");
    }
}

}  // namespace

int query_main = 0;

void DisplayStepLong(int, QVQ_STEP* s, int, QVQ_JOB*) {
    if (!s || !s->p_job) return;
    QVQ_JOB* j = s->p_job;
    const char* host = s->id.from_host.c_str();
    dprintfx(3, "=============== Job Step %1$s.%2$d.%3$d@%4$s ===============\n", host, s->id.cluster, s->id.proc,
             j->schedd_host.c_str());
    dprintfx(3, "        Job Step Id: %1$s.%2$d.%3$d@%4$s\n", host, s->id.cluster, s->id.proc, j->schedd_host.c_str());
    textLine(11, "           Job Name: %1$s\n", j->name);
    textLine(12, "          Step Name: %1$s\n", s->name);
    intLine(13, "  Structure Version: %1$d\n", j->version);
    textLine(14, "              Owner: %1$s\n", j->uname);
    textLine(15, "         Queue Date: %1$s\n", timeText(j->q_date));
    int running = 0;
    std::string status = GetStepStatus(s->status, s->flags, 1, &running, nullptr, s->psid);
    textLine(16, "             Status: %1$s\n", status);
    textLine(839, "   Eligibility Time: %1$s\n", timeText(s->eligible_time));
    textLine(17, "      Dispatch Time: %1$s\n", timeText(s->dispatch_time));
    if ((s->flags & (QVQS_STAGE_IN_STEP | QVQS_STAGE_OUT_STEP)) && !s->node.empty() && !s->node.front().task.empty())
        textLine(810, "Data Staging Script: %1$s\n", s->node.front().task.front().executable);
    const int st = s->status;
    const bool completed = st == 8 || st == 9 || st == 10 || st == 12 || st == 13 || st == 14;
    const bool coded = st == 8 || st == 10 || st == 12 || st == 14;
    textLine(19, "    Completion Date: %1$s\n", completed ? timeText(s->completion_date) : std::string());
    textLine(20, "    Completion Code: %1$s\n", coded ? std::to_string(s->completion_code) : std::string());

    static const char* const notifications[] = {"Always", "Error", "Start", "Never", "Complete"};
    textLine(26, "      Notifications: %1$s\n",
             s->notification >= 0 && s->notification <= 4 ? notifications[s->notification] : "");
    textLine(28, " Virtual Image Size: %1$s\n", byteText(s->image_size));
    textLine(604, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : (s->large_page == 2 ? "M" : "N"));
    textLine(834, "              Trace: %1$s\n", yesNo(s->trace));
    textLine(753, "         Coschedule: %1$s\n", yesNo(s->coschedule));
    textLine(756, "       SMT required: %1$s\n",
             s->smt_required == 0 ? "no" : (s->smt_required == 1 ? "yes" : "as_is"));
    textLine(758, "    HarLune Job: %1$s\n", yesNo(s->harlune_job));
    if (s->harlune_job) intLine(759, "  HarLune JobID: %1$d\n", s->harlune_jobID);
    std::string ckpt = "no";
    if (s->checkpoint == 3) ckpt = "yes";
    else if (s->checkpoint == 5)
        ckpt = s->ckpt_interval > 0 ? "interval(" + std::to_string(s->ckpt_interval) + ")" : "interval";
    textLine(434, "     Checkpointable: %1$s\n", ckpt);
    std::string prefix;
    if (!s->ckpt_dir.empty() && (s->ckpt_file.empty() || s->ckpt_file[0] != '/'))
        prefix = s->ckpt_dir.back() == '/' ? s->ckpt_dir : s->ckpt_dir + "/";
    if (s->harlune_job)
        dprintfx(0x83, 14, 757, "  Checkpoint SubDir: %1$s%2$s\n", prefix.c_str(), s->ckpt_file.c_str());
    else
        dprintfx(0x83, 14, 428, "    Checkpoint File: %1$s%2$s\n", prefix.c_str(), s->ckpt_file.c_str());
    textLine(684, "   Ckpt Execute Dir: %1$s\n", s->ckpt_execute_dir);
    textLine(519, "  Restart From Ckpt: %1$s\n", yesNo(s->restart_from_checkpoint));
    textLine(429, " Restart Same Nodes: %1$s\n", yesNo(s->restart_on_same_nodes));
    textLine(30, "            Restart: %1$s\n", yesNo(s->restart));
    textLine(629, "        Preemptable: %1$s\n", yesNo(s->preemptable));
    intLine(630, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
    textLine(31, "     Hold Job Until: %1$s\n", timeText(s->start_date));
    textLine(714, "               RSet: %1$s\n", s->rset);
    textLine(715, "Mcm Affinity Option: %1$s\n", s->mcm_affinity_options);
    textLine(792, "      Task Affinity: %1$s\n", s->task_affinity);
    intLine(793, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
    intLine(800, "   Parallel Threads:  %1$d\n", s->parallel_threads);
    const QVQ_TASK* firstTask =
        !s->node.empty() && !s->node.front().task.empty() ? &s->node.front().task.front() : nullptr;
    if (s->step_mode == 0 && firstTask) {
        textLine(32, "                Cmd: %1$s\n", firstTask->executable);
        textLine(33, "               Args: %1$s\n", firstTask->exec_args);
    }
    textLine(34, "                Env: %1$s\n", "");
    textLine(35, "                 In: %1$s\n", s->in);
    textLine(36, "                Out: %1$s\n", s->out);
    textLine(37, "                Err: %1$s\n", s->err);
    textLine(38, "Initial Working Dir: %1$s\n", s->iwd);
    textLine(39, "         Dependency: %1$s\n", s->dependency);
    textLine(40, "Data Stg Dependency: %1$s\n", s->dstgDependency);
    if (!s->task_geometry.empty()) textLine(363, "      Task_geometry: %1$s\n", s->task_geometry);
    Step* so = s->step_obj;
    Task* resTask = so ? (so->stepMode() == 1 ? so->getAnyNonMasterTask() : so->masterTask()) : nullptr;
    std::string taskRes, nodeRes, stepRes;
    if (resTask) {
        Task::ResourceReqCursor c = nullptr;
        for (ResourceReq* r = resTask->getFirstResourceReq(c); r; r = resTask->getNextResourceReq(c))
            addRes(taskRes, r);
    }
    if (so) {
        Step::NodeCursor nc = nullptr;
        if (Node* n = so->getFirstNode(nc)) {
            Node::ResourceReqCursor c = nullptr;
            for (ResourceReq* r = n->getFirstResourceReq(c); r; r = n->getNextResourceReq(c)) addRes(nodeRes, r);
        }
        Step::ResourceReqCursor c = nullptr;
        for (ResourceReq* r = so->getFirstResourceReq(c); r; r = so->getNextResourceReq(c)) addRes(stepRes, r);
    }
    textLine(364, "          Resources: %1$s\n", trimmed(taskRes));
    textLine(780, "     Node Resources: %1$s\n", trimmed(nodeRes));
    textLine(840, "     Step Resources: %1$s\n", trimmed(stepRes));
    if (s->step_mode == 0 && !s->node.empty()) {
        textLine(41, "       Requirements: %1$s\n", s->node.front().requirements);
        textLine(42, "        Preferences: %1$s\n", s->node.front().preferences);
    }
    std::string type;
    if (s->step_mode == 0) type = "Serial";
    else if (s->step_mode == 1) type = s->mpich_job ? "MPICH Parallel" : "General Parallel";
    else if (s->step_mode == 2) type = "PVM3";
    if (s->flags & QVQS_INTERACTIVE) type += " (Interactive)";
    const bool scaleAcross = so && (so->stepVars().flags() & STEPVARS_FLAG_SCALE_ACROSS);
    textLine(43, "          Step Type: %1$s\n", type);
    if (s->step_mode == 0) {
        textLine(44, "     Min Processors: %1$s\n", "");
        textLine(45, "     Max Processors: %1$s\n", "");
        if (!(scaleAcross && query_main))
            textLine(46, "     Allocated Host: %1$s\n", running && !s->machine.empty() ? s->machine.front().name : "");
    }
    const char* usage = (s->flags & QVQS_SLICE_NOT_SHARED) ? "slice_not_shared"
                        : (s->flags & QVQS_NOT_SHARED) ? "not_shared"
                                                        : "shared";
    textLine(344, "         Node Usage: %1$s\n", usage);
    textLine(47, "    Submitting Host: %1$s\n", j->submit_host);
    textLine(658, "        Schedd Host: %1$s\n", j->schedd_host);
    textLine(672, "      Job Queue Key: %1$s\n", "");
    textLine(48, "        Notify User: %1$s\n", s->notify_user);
    textLine(49, "              Shell: %1$s\n", s->shell);
    textLine(50, "  Quovane Group: %1$s\n", s->group_name);
    textLine(51, "              Class: %1$s\n", s->jobclass);
    const QVQ_LIMITS* L = s->limits.get();
    const long long values[28] = {
        L ? L->ckpt_time_hard_limit : 0, L ? L->ckpt_time_soft_limit : 0, L ? L->cpu_hard_limit : 0,
        L ? L->cpu_soft_limit : 0,       L ? L->data_hard_limit : 0,      L ? L->data_soft_limit : 0,
        L ? L->as_hard_limit : 0,        L ? L->as_soft_limit : 0,        L ? L->nproc_hard_limit : 0,
        L ? L->nproc_soft_limit : 0,     L ? L->memlock_hard_limit : 0,   L ? L->memlock_soft_limit : 0,
        L ? L->locks_hard_limit : 0,     L ? L->locks_soft_limit : 0,     L ? L->nofile_hard_limit : 0,
        L ? L->nofile_soft_limit : 0,    L ? L->core_hard_limit : 0,      L ? L->core_soft_limit : 0,
        L ? L->file_hard_limit : 0,      L ? L->file_soft_limit : 0,      L ? L->stack_hard_limit : 0,
        L ? L->stack_soft_limit : 0,     L ? L->rss_hard_limit : 0,       L ? L->rss_soft_limit : 0,
        L ? L->hard_cpu_step_limit : 0,  L ? L->soft_cpu_step_limit : 0,  L ? L->hard_wall_clock_limit : 0,
        L ? L->soft_wall_clock_limit : 0};
    // t time, b bytes, u count, in the order of the labels.
    static const char kinds[] = "ttttbbbbuubbuuuubbbbbbbbtttt";
    for (int i = 0; i < 28; ++i) {
        std::string v;
        if (L)
            v = kinds[i] == 't'   ? FormatTimeLimit(values[i])
                : kinds[i] == 'b' ? FormatByteLimit(values[i])
                                  : FormatUnitLimit(values[i]);
        textLine(std::atoi(limitLabels[i][0]), limitLabels[i][1], v);
    }
    textLine(84, "            Comment: %1$s\n", s->comment);
    textLine(85, "            Account: %1$s\n", s->account);
    textLine(86, "         Unix Group: %1$s\n", j->gname);
    textLine(623, "      Bulk Transfer: %1$s\n", s->bulkxfer < 1 ? "No" : "Yes");
    textLine(209, "Adapter Requirement: %1$s\n", FormatAdapterReqList(s->adapter_req, s->adapter_req_count));
    long long cpus = so ? so->accountingTotalConsumableUsed("ConsumableCpus") : 0;
    intLine(419, "          Step Cpus: %1$d\n",
            cpus > 0x7fffffffLL ? 0x7fffffff : (cpus < -0x7fffffffLL ? -0x7fffffff : (int)cpus));
    textLine(502, "Step Virtual Memory: %1$s\n",
             AbbreviatedByteFormat3(so ? so->accountingTotalConsumableUsed("ConsumableVirtualMemory") : 0));
    textLine(503, "   Step Real Memory: %1$s\n",
             AbbreviatedByteFormat3(so ? so->accountingTotalConsumableUsed("ConsumableMemory") : 0));
    textLine(807, "Step Large Page Mem: %1$s\n",
             AbbreviatedByteFormat3(so ? so->accountingTotalConsumableUsed("ConsumableLargePageMemory") : 0));
    textLine(838, "Topology Requirement: %1$s\n",
             s->topology_require == "island" ? formatIslandTopology(s->island_count[0], s->island_count[1])
                                             : s->topology_require);
    textLine(831, "     Network Usages: %1$s\n", FormatNetworkUsage(so));
    dprintfx(3, "       Scheduler ID: %s\n", j->scheduler_id.c_str());
    textLine(222, "    Monitor Program: %1$s\n", s->tracker);
    if (s->energy_on) displayEnergy(s);

    // Node sections of a running parallel or PVM step.
    if ((s->step_mode == 1 || s->step_mode == 2) && s->node_count && !s->node.empty() && running) {
        textLine(368, "%1$s\n", std::string(80, '-'));
        for (const QVQ_NODE& n : s->node) {
            dprintfx(0x83, 14, 129, "Node\n");
            dprintfx(0x83, 14, 130, "----\n");
            NewLine();
            textLine(131, "   Name            : %1$s\n", n.name);
            textLine(132, "   Requirements    : %1$s\n", n.requirements);
            textLine(133, "   Preferences     : %1$s\n", n.preferences);
            if (!s->blocking.empty() && s->blocking != "UNSPECIFIED") {
                textLine(365, "   Blocking        : %1$s\n", s->blocking);
                intLine(366, "   Total Tasks     : %1$d\n", n.max_instances);
            } else {
                intLine(134, "   Node minimum    : %1$d\n", n.min_instances);
                intLine(135, "   Node maximum    : %1$d\n", n.max_instances);
            }
            intLine(136, "   Node actual     : %1$d\n", n.machine_count);
            if (n.machine.empty()) {
                dprintfx(0x83, 14, 139, "   Allocated Hosts :\n");
            } else {
                bool first = true;
                for (const QVQ_MACH& m : n.machine) {
                    std::string third;
                    if (s->step_mode == 2) {
                        third = "-1";
                    } else {
                        for (const std::string& c : m.task_cpu) third += "," + c;
                    }
                    if (first)
                        dprintfx(0x83, 14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", m.name.c_str(), "",
                                 third.c_str());
                    else
                        dprintfx(0x83, 14, 138, "                   + %1$s:%2$s:%3$s\n", m.name.c_str(), "",
                                 third.c_str());
                    first = false;
                }
            }
            if (s->step_mode != 1 || scaleAcross || n.task.empty()) continue;
            for (const QVQ_TASK& t : n.task) {
                NewLine();
                if (t.parallel_type == 1) {
                    dprintfx(0x83, 14, 310, "   Master Task\n");
                    dprintfx(0x83, 14, 311, "   -----------\n");
                    NewLine();
                    textLine(143, "      Executable   : %1$s\n", t.executable);
                    textLine(144, "      Exec Args    : %1$s\n", t.exec_args);
                } else {
                    dprintfx(0x83, 14, 140, "   Task\n");
                    dprintfx(0x83, 14, 141, "   ----\n");
                    NewLine();
                }
                textLine(145, "      Num Task Inst: %1$s\n", std::to_string(t.task_inst_count));
                if (t.task_inst.empty()) textLine(146, "      Task Instance: %1$s\n", "");
                for (const QVQ_TASK_INST& i : t.task_inst) {
                    std::string inst = FormatTaskInstance(&i);
                    if (t.parallel_type == 1 && s->harlune_job) inst += ",";
                    textLine(146, "      Task Instance: %1$s\n", inst);
                }
            }
        }
        textLine(368, "%1$s\n", std::string(80, '-'));
    }
}

}  // namespace qvrq
