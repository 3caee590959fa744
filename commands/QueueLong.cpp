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

// The text argument of a "%1$s" line: a temporary made for the call lives
// until the call has printed.
const char* cs(const std::string& value) { return value.c_str(); }

// Returning a std::string copies the text out of the local buffer, so the result stays valid after
// the buffer is gone.
std::string timeText(time_t t) {
    char buf[NLS_TIME_BUFSIZE];
    return NLS_Time_r(buf, t);
}

const char* yesNo(int v) { return v ? "yes" : "no"; }

// The image size (kilobytes) in the abbreviated byte form.
std::string byteText(long long kb) {
    // The units start at kb because the input is already in kilobytes. 512 gives "512 kb", 1536
    // gives "1.500 mb" and 3145728 is divided twice to give "3.000 gb".
    static const char* const units[] = {"kb", "mb", "gb", "tb", "pb"};
    double v = (double)kb;
    int u = 0;
    // The bound on u keeps the index inside the five-entry table, so a huge size stays in pb with
    // a number that may pass 1024. Zero and negative sizes never enter the loop and print as plain
    // kb.
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    char buf[64];
    // An undivided size prints from the original integer, without decimals; only divided sizes go
    // through the double.
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld %s", kb, units[0]);
    else
        std::snprintf(buf, sizeof buf, "%.3f %s", v, units[u]);
    return buf;
}

// Appends one resource as " name(amount)". The leading space separates entries when the caller
// appends several to one string, and trimmed() later removes the one at the front.
void addRes(std::string& out, ResourceReq* r) {
    const char* n = r->name().c_str();
    // These three names, compared without regard to case, have amounts shown in abbreviated byte
    // form. Any other resource shows its amount as a plain integer.
    bool mem = strcasecmp(n, "ConsumableMemory") == 0 || strcasecmp(n, "ConsumableVirtualMemory") == 0 ||
               strcasecmp(n, "ConsumableLargePageMemory") == 0;
    out += " ";
    out += n;
    out += "(";
    out += mem ? AbbreviatedByteFormat3((long long)r->amount()) : std::to_string((long long)r->amount());
    out += ")";
}

// Strips spaces only, not tabs or newlines, from both ends. Empty or all-space text returns an
// empty string before the second search, so b is a valid position whenever substr runs.
std::string trimmed(const std::string& t) {
    size_t a = t.find_first_not_of(' ');
    if (a == std::string::npos) return std::string();
    size_t b = t.find_last_not_of(' ');
    return t.substr(a, b - a + 1);
}

// Limit texts: a negative value is no limit.
std::string FormatTimeLimit(long long secs) {
    // Zero is a real limit and prints as "00:00:00 (0 seconds)". Hours are not wrapped into days:
    // 3661 gives "01:01:01 (3661 seconds)" and 360000 gives "100:00:00 (360000 seconds)".
    if (secs < 0) return "unlimited";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld (%lld seconds)", secs / 3600, secs / 60 % 60, secs % 60, secs);
    return buf;
}

// Same rule as the time limits: only a negative value reads "unlimited", and zero is formatted as
// an amount.
std::string FormatByteLimit(long long bytes) {
    return bytes < 0 ? std::string("unlimited") : AbbreviatedByteFormat3(bytes);
}

// For limits that are plain counts, printed without a unit.
std::string FormatUnitLimit(long long n) { return n < 0 ? std::string("unlimited") : std::to_string(n); }

// Joins the format texts of the requirements with commas. The count only decides whether there is
// text at all: zero or less gives an empty string, while a positive count walks the whole list
// whatever its value.
std::string FormatAdapterReqList(const std::vector<QVQ_ADAPTER_REQ>& list, int count) {
    std::string t;
    if (count <= 0) return t;
    for (const QVQ_ADAPTER_REQ& a : list) {
        // The comma depends on the text gathered so far, not on the position, so empty formats at
        // the front of the list produce no leading comma.
        if (!t.empty()) t += ",";
        t += a.format;
    }
    // Text of 1019 characters or more is cut to 1019 and closed with "...)", which caps the result
    // at 1023 characters. Text of 1018 characters passes unchanged.
    if (t.size() >= 1019) t = t.substr(0, 1019) + "...)";
    return t;
}

std::string formatIslandTopology(int preferred, int nonPreferred) {
    return "island(" + std::to_string(preferred) + "," + std::to_string(nonPreferred) + ")";
}

// Builds one parenthesised entry per network usage, each ending in a comma and a newline, so a
// step with several usages spans several lines under a single label. A null step or one without
// usages gives an empty string.
std::string FormatNetworkUsage(Step* so) {
    std::string t;
    if (!so) return t;
    Step::NetworkUsageCursor c = nullptr;
    bool first = true;
    for (NetworkUsage* u = so->getFirstNetworkUsage(c); u; u = so->getNextNetworkUsage(c)) {
        // The first entry follows the label directly. Later ones are indented by 21 spaces, the
        // width of "     Network Usages: " in displayStepUsage, so the entries line up; changing
        // that label means changing this number.
        if (!first) t += std::string(21, ' ');
        first = false;
        // The order is network id, instances, protocols, US or IP, windows, adapter memory,
        // immediate send buffers, collective groups and end points. The memory figure is a raw
        // number here, not abbreviated.
        t += std::to_string((unsigned long long)u->networkId()) + "(" + std::to_string(u->instances()) + "," +
             u->protocols().c_str() + "," + (u->us() ? "US" : "IP") + "," + std::to_string(u->windows()) + "," +
             std::to_string((unsigned long long)u->adapterMemory()) + "," + std::to_string(u->immediateSendBuffers()) +
             "," + std::to_string(u->collectiveGroups()) + "," + std::to_string(u->endPoints()) + "),\n";
    }
    return t;
}

// Produces "host:id:" followed by the CPUs, each with a comma in front. Machine "node7.cluster"
// with id 3 and CPUs 0 and 1 gives "node7:3:,0,1". A null instance gives an empty string.
std::string FormatTaskInstance(const QVQ_TASK_INST* i) {
    std::string t;
    if (!i) return t;
    std::string host = i->has_machine ? i->machine.name : std::string();
    // Keeps only the part before the first dot. Without a dot, find returns npos and substr keeps
    // the whole name.
    host = host.substr(0, host.find('.'));
    // A short name over 48 characters becomes its first 47 plus "-", so the host part never
    // exceeds 48 and the dash marks the cut.
    if (host.size() > 48) host = host.substr(0, 47) + "-";
    // An instance without a machine, or with an empty machine name, shows the word "null" in place
    // of the host.
    t += host.empty() ? "null" : host;
    t += ":" + std::to_string(i->id) + ":";
    for (const std::string& c : i->task_cpu) t += "," + c;
    return t;
}

// Called by displayStepUsage only when energy_on is set. A figure that is zero or too small to
// show still prints its bare label, so the number of lines in this block does not depend on the
// values.
void displayEnergy(const QVQ_STEP* s) {
    dprintfx(0x83, 14, 843, "  Energy Policy Tag: %1$s\n", cs(s->power_policy_tag));
    if (s->perf_degradation) dprintfx(0x83, 14, 844, "  Perf. Degradation: %1$d%%\n", s->perf_degradation);
    else dprintfx(3, "%s", "  Perf. Degradation:\n");
    if (s->energy_sav_pct) dprintfx(0x83, 14, 848, "Req. Energy Savings: %1$d%%\n", s->energy_sav_pct);
    else dprintfx(3, "%s", "Req. Energy Savings:\n");
    // Dividing by a million turns the stored frequency into GHz: 2400000 prints as "2.40 GHZ".
    // Anything that comes out below 1.0 counts as no value and leaves the label empty.
    double ghz = s->power_cpu_freq / 1000000.0;
    if (ghz >= 1.0) dprintfx(0x83, 14, 845, "      CPU Frequency: %1$.2f GHZ\n", ghz);
    else dprintfx(3, "%s", "      CPU Frequency:\n");
    // One kilowatt-hour is 3600000 joules, so a stored 1800000 prints as 0.500000. The threshold
    // matches the last of the six decimals that %f prints, which keeps near-zero figures from
    // showing as a row of zeros.
    double kwh = s->estimated_power / 3600000.0;
    if (kwh >= 0.000001) dprintfx(0x83, 14, 846, "Est. Power Consumed: %1$f KWH\n", kwh);
    else dprintfx(3, "%s", "Est. Power Consumed:\n");
    if (s->estimated_time >= 1) {
        char hms[16];
        // Hours are taken modulo 100 to stay at two digits in the small buffer, so the clock part
        // wraps at 100 hours while the seconds beside it carry the full value. 3725 gives
        // "01:02:05 (3725 seconds)".
        std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", s->estimated_time / 3600 % 100, s->estimated_time / 60 % 60,
                      s->estimated_time % 60);
        dprintfx(0x83, 14, 847, "Est. Execution Time: %1$s (%2$d seconds)\n", hms, s->estimated_time);
    } else {
        dprintfx(3, "%s", "Est. Execution Time:\n");
    }
}

// The step's identity, status and dates; whether the step runs.
bool displayStepStatus(const QVQ_STEP* s) {
    // The job is dereferenced without a test here and in the other display functions;
    // DisplayStepLong has already returned for a step without one.
    const QVQ_JOB* j = s->p_job;
    const char* host = s->id.from_host.c_str();
    dprintfx(3, "=============== Job Step %1$s.%2$d.%3$d@%4$s ===============\n", host, s->id.cluster, s->id.proc,
             j->schedd_host.c_str());
    dprintfx(3, "        Job Step Id: %1$s.%2$d.%3$d@%4$s\n", host, s->id.cluster, s->id.proc, j->schedd_host.c_str());
    dprintfx(0x83, 14, 11, "           Job Name: %1$s\n", cs(j->name));
    dprintfx(0x83, 14, 12, "          Step Name: %1$s\n", cs(s->name));
    dprintfx(0x83, 14, 13, "  Structure Version: %1$d\n", j->version);
    dprintfx(0x83, 14, 14, "              Owner: %1$s\n", cs(j->uname));
    dprintfx(0x83, 14, 15, "         Queue Date: %1$s\n", cs(timeText(j->q_date)));
    // GetStepStatus yields the status text and also receives the address of running. That flag is
    // this function's return value and later decides whether the allocated host and the node
    // sections are shown.
    int running = 0;
    std::string status = GetStepStatus(s->status, s->flags, 1, &running, nullptr, s->psid);
    dprintfx(0x83, 14, 16, "             Status: %1$s\n", cs(status));
    dprintfx(0x83, 14, 839, "   Eligibility Time: %1$s\n", cs(timeText(s->eligible_time)));
    dprintfx(0x83, 14, 17, "      Dispatch Time: %1$s\n", cs(timeText(s->dispatch_time)));
    // The script is the executable of the first task on the first node. Both emptiness tests must
    // come before front(), which is undefined on an empty vector.
    if ((s->flags & (QVQS_STAGE_IN_STEP | QVQS_STAGE_OUT_STEP)) && !s->node.empty() && !s->node.front().task.empty())
        dprintfx(0x83, 14, 810, "Data Staging Script: %1$s\n", cs(s->node.front().task.front().executable));
    const int st = s->status;
    // These statuses have a completion date. 9 and 13 are missing from the set below, so such a
    // step shows its date but an empty completion code, while status 8 shows both. For other
    // statuses both labels print with no text.
    const bool completed = st == 8 || st == 9 || st == 10 || st == 12 || st == 13 || st == 14;
    const bool coded = st == 8 || st == 10 || st == 12 || st == 14;
    dprintfx(0x83, 14, 19, "    Completion Date: %1$s\n", cs(completed ? timeText(s->completion_date) : std::string()));
    dprintfx(0x83, 14, 20, "    Completion Code: %1$s\n",
             cs(coded ? std::to_string(s->completion_code) : std::string()));
    return running != 0;
}

// Notification, checkpoint, restart and affinity settings.
void displayStepSettings(const QVQ_STEP* s) {
    // Indexed directly by the notification value, so the order of the names matters. The range
    // test on 0 to 4 guards the lookup, and a value outside it prints an empty text.
    static const char* const notifications[] = {"Always", "Error", "Start", "Never", "Complete"};
    dprintfx(0x83, 14, 26, "      Notifications: %1$s\n",
             cs(s->notification >= 0 && s->notification <= 4 ? notifications[s->notification] : ""));
    dprintfx(0x83, 14, 28, " Virtual Image Size: %1$s\n", cs(byteText(s->image_size)));
    dprintfx(0x83, 14, 604, "         Large Page: %1$s\n",
             cs(s->large_page == 1 ? "Y" : (s->large_page == 2 ? "M" : "N")));
    dprintfx(0x83, 14, 834, "              Trace: %1$s\n", cs(yesNo(s->trace)));
    dprintfx(0x83, 14, 753, "         Coschedule: %1$s\n", cs(yesNo(s->coschedule)));
    // Three states: 0 is "no", 1 is "yes" and any other value reads "as_is".
    dprintfx(0x83, 14, 756, "       SMT required: %1$s\n",
             cs(s->smt_required == 0 ? "no" : (s->smt_required == 1 ? "yes" : "as_is")));
    dprintfx(0x83, 14, 758, "    HarLune Job: %1$s\n", cs(yesNo(s->harlune_job)));
    if (s->harlune_job) dprintfx(0x83, 14, 759, "  HarLune JobID: %1$d\n", s->harlune_jobID);
    // Only 3 and 5 differ from "no". With 5, a positive interval is shown in brackets, so 900
    // gives "interval(900)", while zero or less gives the bare word "interval".
    std::string ckpt = "no";
    if (s->checkpoint == 3) ckpt = "yes";
    else if (s->checkpoint == 5)
        ckpt = s->ckpt_interval > 0 ? "interval(" + std::to_string(s->ckpt_interval) + ")" : "interval";
    dprintfx(0x83, 14, 434, "     Checkpointable: %1$s\n", cs(ckpt));
    // The directory is put in front of the checkpoint file unless the file name is absolute.
    // Directory "/ckpt" and file "a.1" print as "/ckpt/a.1", and a slash is added only if the
    // directory lacks one. The empty test on the file precedes the look at its first character;
    // with no file name the directory prints alone.
    std::string prefix;
    if (!s->ckpt_dir.empty() && (s->ckpt_file.empty() || s->ckpt_file[0] != '/'))
        prefix = s->ckpt_dir.back() == '/' ? s->ckpt_dir : s->ckpt_dir + "/";
    // Both branches print the same joined path; only the label differs.
    if (s->harlune_job)
        dprintfx(0x83, 14, 757, "  Checkpoint SubDir: %1$s%2$s\n", prefix.c_str(), s->ckpt_file.c_str());
    else
        dprintfx(0x83, 14, 428, "    Checkpoint File: %1$s%2$s\n", prefix.c_str(), s->ckpt_file.c_str());
    dprintfx(0x83, 14, 684, "   Ckpt Execute Dir: %1$s\n", cs(s->ckpt_execute_dir));
    dprintfx(0x83, 14, 519, "  Restart From Ckpt: %1$s\n", cs(yesNo(s->restart_from_checkpoint)));
    dprintfx(0x83, 14, 429, " Restart Same Nodes: %1$s\n", cs(yesNo(s->restart_on_same_nodes)));
    dprintfx(0x83, 14, 30, "            Restart: %1$s\n", cs(yesNo(s->restart)));
    dprintfx(0x83, 14, 629, "        Preemptable: %1$s\n", cs(yesNo(s->preemptable)));
    dprintfx(0x83, 14, 630, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
    dprintfx(0x83, 14, 31, "     Hold Job Until: %1$s\n", cs(timeText(s->start_date)));
    dprintfx(0x83, 14, 714, "               RSet: %1$s\n", cs(s->rset));
    dprintfx(0x83, 14, 715, "Mcm Affinity Option: %1$s\n", cs(s->mcm_affinity_options));
    dprintfx(0x83, 14, 792, "      Task Affinity: %1$s\n", cs(s->task_affinity));
    dprintfx(0x83, 14, 793, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
    dprintfx(0x83, 14, 800, "   Parallel Threads:  %1$d\n", s->parallel_threads);
}

// The command, its files and its dependencies.
void displayStepFiles(const QVQ_STEP* s) {
    // Null when the first node or its first task is absent, so a step without them skips the Cmd
    // and Args lines instead of calling front() on an empty vector.
    const QVQ_TASK* firstTask =
        !s->node.empty() && !s->node.front().task.empty() ? &s->node.front().task.front() : nullptr;
    // Only mode 0 steps name their command here. For mode 1 steps, displayNodeTasks prints the
    // executable and arguments under the master task.
    if (s->step_mode == 0 && firstTask) {
        dprintfx(0x83, 14, 32, "                Cmd: %1$s\n", cs(firstTask->executable));
        dprintfx(0x83, 14, 33, "               Args: %1$s\n", cs(firstTask->exec_args));
    }
    // The label is printed with a fixed empty text, whatever the step holds.
    dprintfx(0x83, 14, 34, "                Env: %1$s\n", cs(""));
    dprintfx(0x83, 14, 35, "                 In: %1$s\n", cs(s->in));
    dprintfx(0x83, 14, 36, "                Out: %1$s\n", cs(s->out));
    dprintfx(0x83, 14, 37, "                Err: %1$s\n", cs(s->err));
    dprintfx(0x83, 14, 38, "Initial Working Dir: %1$s\n", cs(s->iwd));
    dprintfx(0x83, 14, 39, "         Dependency: %1$s\n", cs(s->dependency));
    dprintfx(0x83, 14, 40, "Data Stg Dependency: %1$s\n", cs(s->dstgDependency));
    // Unlike the lines above it, this one is left out altogether when there is no text.
    if (!s->task_geometry.empty()) dprintfx(0x83, 14, 363, "      Task_geometry: %1$s\n", cs(s->task_geometry));
}

// The resources asked of a task, of a node and of the step; the serial
// step's requirements.
void displayStepResources(const QVQ_STEP* s) {
    // A borrowed pointer: the step keeps its object through step_obj. Without an object the three
    // resource texts stay empty, but their labels are still printed.
    Step* so = s->step_obj.get();
    // In mode 1 the resources come from a non-master task; in the other modes they come from the
    // master task. Either call may yield no task, which the next test covers.
    Task* resTask = so ? (so->stepMode() == 1 ? so->getAnyNonMasterTask() : so->masterTask()) : nullptr;
    std::string taskRes, nodeRes, stepRes;
    if (resTask) {
        Task::ResourceReqCursor c = nullptr;
        for (ResourceReq* r = resTask->getFirstResourceReq(c); r; r = resTask->getNextResourceReq(c))
            addRes(taskRes, r);
    }
    if (so) {
        Step::NodeCursor nc = nullptr;
        // Only the first node is read, so the node resources shown are that node's and not a sum
        // over the nodes.
        if (Node* n = so->getFirstNode(nc)) {
            Node::ResourceReqCursor c = nullptr;
            for (ResourceReq* r = n->getFirstResourceReq(c); r; r = n->getNextResourceReq(c)) addRes(nodeRes, r);
        }
        Step::ResourceReqCursor c = nullptr;
        for (ResourceReq* r = so->getFirstResourceReq(c); r; r = so->getNextResourceReq(c)) addRes(stepRes, r);
    }
    dprintfx(0x83, 14, 364, "          Resources: %1$s\n", cs(trimmed(taskRes)));
    dprintfx(0x83, 14, 780, "     Node Resources: %1$s\n", cs(trimmed(nodeRes)));
    dprintfx(0x83, 14, 840, "     Step Resources: %1$s\n", cs(trimmed(stepRes)));
    // Mode 0 steps get no node section, so their requirements and preferences are shown here. For
    // other modes displayNodes prints them per node.
    if (s->step_mode == 0 && !s->node.empty()) {
        dprintfx(0x83, 14, 41, "       Requirements: %1$s\n", cs(s->node.front().requirements));
        dprintfx(0x83, 14, 42, "        Preferences: %1$s\n", cs(s->node.front().preferences));
    }
}

// A step without its object counts as not scaling across. The result drops the Allocated Host line
// for a main query and suppresses the task details in displayNodes.
bool scalesAcross(const QVQ_STEP* s) {
    return s->step_obj && (s->step_obj->stepVars().flags() & STEPVARS_FLAG_SCALE_ACROSS);
}

// The step's type, where it runs and who submitted it.
void displayStepPlacement(const QVQ_STEP* s, bool running, bool scaleAcross) {
    const QVQ_JOB* j = s->p_job;
    // Stays empty for a mode other than 0, 1 or 2; the interactive suffix is then the whole text.
    std::string type;
    if (s->step_mode == 0) type = "Serial";
    else if (s->step_mode == 1) type = s->mpich_job ? "MPICH Parallel" : "General Parallel";
    else if (s->step_mode == 2) type = "PVM3";
    if (s->flags & QVQS_INTERACTIVE) type += " (Interactive)";
    dprintfx(0x83, 14, 43, "          Step Type: %1$s\n", cs(type));
    // These lines exist only for mode 0. The processor counts are fixed empty texts, and the host
    // line appears with a name only while the step runs and has a machine.
    if (s->step_mode == 0) {
        dprintfx(0x83, 14, 44, "     Min Processors: %1$s\n", cs(""));
        dprintfx(0x83, 14, 45, "     Max Processors: %1$s\n", cs(""));
        if (!(scaleAcross && query_main))
            dprintfx(0x83, 14, 46, "     Allocated Host: %1$s\n",
                     cs(running && !s->machine.empty() ? s->machine.front().name : ""));
    }
    // The slice flag is tested first and wins when both flags are set; with neither, the usage is
    // "shared".
    const char* usage = (s->flags & QVQS_SLICE_NOT_SHARED) ? "slice_not_shared"
                        : (s->flags & QVQS_NOT_SHARED) ? "not_shared"
                                                        : "shared";
    dprintfx(0x83, 14, 344, "         Node Usage: %1$s\n", cs(usage));
    dprintfx(0x83, 14, 47, "    Submitting Host: %1$s\n", cs(j->submit_host));
    dprintfx(0x83, 14, 658, "        Schedd Host: %1$s\n", cs(j->schedd_host));
    dprintfx(0x83, 14, 672, "      Job Queue Key: %1$s\n", cs(""));
    dprintfx(0x83, 14, 48, "        Notify User: %1$s\n", cs(s->notify_user));
    dprintfx(0x83, 14, 49, "              Shell: %1$s\n", cs(s->shell));
    dprintfx(0x83, 14, 50, "  Quovane Group: %1$s\n", cs(s->group_name));
    dprintfx(0x83, 14, 51, "              Class: %1$s\n", cs(s->jobclass));
}

// The limits, each in the text of its kind; no text without limits.
void displayLimits(const QVQ_STEP* s) {
    const QVQ_LIMITS* L = s->limits.get();
    // The three helpers take a pointer to a member of QVQ_LIMITS, and auto lets them accept fields
    // of different integer types. Testing L inside them means a step without limits still prints
    // every label below, with empty text, and no call needs its own null check.
    auto timeLimit = [L](auto field) { return L ? FormatTimeLimit(L->*field) : std::string(); };
    auto byteLimit = [L](auto field) { return L ? FormatByteLimit(L->*field) : std::string(); };
    auto unitLimit = [L](auto field) { return L ? FormatUnitLimit(L->*field) : std::string(); };
    // The helper must match the kind of the field: timeLimit for seconds, byteLimit for sizes,
    // unitLimit for counts such as processes, locks and open files. A wrong choice still compiles
    // but prints a misleading text.
    dprintfx(0x83, 14, 431, "    Ckpt Hard Limit: %1$s\n", cs(timeLimit(&QVQ_LIMITS::ckpt_time_hard_limit)));
    dprintfx(0x83, 14, 433, "    Ckpt Soft Limit: %1$s\n", cs(timeLimit(&QVQ_LIMITS::ckpt_time_soft_limit)));
    dprintfx(0x83, 14, 53, "     Cpu Hard Limit: %1$s\n", cs(timeLimit(&QVQ_LIMITS::cpu_hard_limit)));
    dprintfx(0x83, 14, 55, "     Cpu Soft Limit: %1$s\n", cs(timeLimit(&QVQ_LIMITS::cpu_soft_limit)));
    dprintfx(0x83, 14, 57, "    Data Hard Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::data_hard_limit)));
    dprintfx(0x83, 14, 59, "    Data Soft Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::data_soft_limit)));
    dprintfx(0x83, 14, 782, "      As Hard Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::as_hard_limit)));
    dprintfx(0x83, 14, 783, "      As Soft Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::as_soft_limit)));
    dprintfx(0x83, 14, 784, "   Nproc Hard Limit: %1$s\n", cs(unitLimit(&QVQ_LIMITS::nproc_hard_limit)));
    dprintfx(0x83, 14, 785, "   Nproc Soft Limit: %1$s\n", cs(unitLimit(&QVQ_LIMITS::nproc_soft_limit)));
    dprintfx(0x83, 14, 786, " Memlock Hard Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::memlock_hard_limit)));
    dprintfx(0x83, 14, 787, " Memlock Soft Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::memlock_soft_limit)));
    dprintfx(0x83, 14, 788, "   Locks Hard Limit: %1$s\n", cs(unitLimit(&QVQ_LIMITS::locks_hard_limit)));
    dprintfx(0x83, 14, 789, "   Locks Soft Limit: %1$s\n", cs(unitLimit(&QVQ_LIMITS::locks_soft_limit)));
    dprintfx(0x83, 14, 790, "  Nofile Hard Limit: %1$s\n", cs(unitLimit(&QVQ_LIMITS::nofile_hard_limit)));
    dprintfx(0x83, 14, 791, "  Nofile Soft Limit: %1$s\n", cs(unitLimit(&QVQ_LIMITS::nofile_soft_limit)));
    dprintfx(0x83, 14, 61, "    Core Hard Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::core_hard_limit)));
    dprintfx(0x83, 14, 63, "    Core Soft Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::core_soft_limit)));
    dprintfx(0x83, 14, 65, "    File Hard Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::file_hard_limit)));
    dprintfx(0x83, 14, 67, "    File Soft Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::file_soft_limit)));
    dprintfx(0x83, 14, 69, "   Stack Hard Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::stack_hard_limit)));
    dprintfx(0x83, 14, 71, "   Stack Soft Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::stack_soft_limit)));
    dprintfx(0x83, 14, 73, "     Rss Hard Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::rss_hard_limit)));
    dprintfx(0x83, 14, 75, "     Rss Soft Limit: %1$s\n", cs(byteLimit(&QVQ_LIMITS::rss_soft_limit)));
    dprintfx(0x83, 14, 77, "Step Cpu Hard Limit: %1$s\n", cs(timeLimit(&QVQ_LIMITS::hard_cpu_step_limit)));
    dprintfx(0x83, 14, 79, "Step Cpu Soft Limit: %1$s\n", cs(timeLimit(&QVQ_LIMITS::soft_cpu_step_limit)));
    // As an example of the time form, a limit of 7200 prints as "02:00:00 (7200 seconds)" and -1
    // as "unlimited".
    dprintfx(0x83, 14, 81, "Wall Clk Hard Limit: %1$s\n", cs(timeLimit(&QVQ_LIMITS::hard_wall_clock_limit)));
    dprintfx(0x83, 14, 83, "Wall Clk Soft Limit: %1$s\n", cs(timeLimit(&QVQ_LIMITS::soft_wall_clock_limit)));
}

// Accounting, the step's use of the machines and its monitor.
void displayStepUsage(const QVQ_STEP* s) {
    const QVQ_JOB* j = s->p_job;
    Step* so = s->step_obj.get();
    dprintfx(0x83, 14, 84, "            Comment: %1$s\n", cs(s->comment));
    dprintfx(0x83, 14, 85, "            Account: %1$s\n", cs(s->account));
    dprintfx(0x83, 14, 86, "         Unix Group: %1$s\n", cs(j->gname));
    dprintfx(0x83, 14, 623, "      Bulk Transfer: %1$s\n", cs(s->bulkxfer < 1 ? "No" : "Yes"));
    dprintfx(0x83, 14, 209, "Adapter Requirement: %1$s\n",
             cs(FormatAdapterReqList(s->adapter_req, s->adapter_req_count)));
    // The total is a long long but the line prints an int, so it is clamped first: 3000000000
    // shows as 2147483647. Without the clamp the conversion could show an unrelated, even
    // negative, number.
    long long cpus = so ? so->accountingTotalConsumableUsed("ConsumableCpus") : 0;
    dprintfx(0x83, 14, 419, "          Step Cpus: %1$d\n",
             cpus > 0x7fffffffLL ? 0x7fffffff : (cpus < -0x7fffffffLL ? -0x7fffffff : (int)cpus));
    dprintfx(0x83, 14, 502, "Step Virtual Memory: %1$s\n",
             cs(AbbreviatedByteFormat3(so ? so->accountingTotalConsumableUsed("ConsumableVirtualMemory") : 0)));
    dprintfx(0x83, 14, 503, "   Step Real Memory: %1$s\n",
             cs(AbbreviatedByteFormat3(so ? so->accountingTotalConsumableUsed("ConsumableMemory") : 0)));
    dprintfx(0x83, 14, 807, "Step Large Page Mem: %1$s\n",
             cs(AbbreviatedByteFormat3(so ? so->accountingTotalConsumableUsed("ConsumableLargePageMemory") : 0)));
    // Only the exact word "island" is expanded with its two counts, so counts 2 and 1 give
    // "island(2,1)". Other requirements print as they are.
    dprintfx(0x83, 14, 838, "Topology Requirement: %1$s\n",
             cs(s->topology_require == "island" ? formatIslandTopology(s->island_count[0], s->island_count[1])
                                             : s->topology_require));
    // This text may hold several lines; the indentation in FormatNetworkUsage relies on this
    // label's width.
    dprintfx(0x83, 14, 831, "     Network Usages: %1$s\n", cs(FormatNetworkUsage(so)));
    dprintfx(3, "       Scheduler ID: %s\n", j->scheduler_id.c_str());
    dprintfx(0x83, 14, 222, "    Monitor Program: %1$s\n", cs(s->tracker));
    if (s->energy_on) displayEnergy(s);
}

// A node's allocated hosts.
void displayNodeHosts(const QVQ_STEP* s, const QVQ_NODE& n) {
    // A node without machines still prints the label, with nothing after it.
    if (n.machine.empty()) {
        dprintfx(0x83, 14, 139, "   Allocated Hosts :\n");
    } else {
        // The first machine shares the line with the label, and later ones go on their own lines
        // marked with "+".
        bool first = true;
        for (const QVQ_MACH& m : n.machine) {
            std::string third;
            // The third field is a fixed "-1" for mode 2 steps. Otherwise it lists the CPUs with a
            // comma before each, and the middle field is empty, so host n1 with CPUs 0 and 1 reads
            // "n1::,0,1".
            if (s->step_mode == 2) {
                third = "-1";
            } else {
                for (const std::string& c : m.task_cpu) third += "," + c;
            }
            if (first)
                dprintfx(0x83, 14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", m.name.c_str(), "", third.c_str());
            else
                dprintfx(0x83, 14, 138, "                   + %1$s:%2$s:%3$s\n", m.name.c_str(), "", third.c_str());
            first = false;
        }
    }
}

// A node's tasks and their instances.
void displayNodeTasks(const QVQ_STEP* s, const QVQ_NODE& n) {
    for (const QVQ_TASK& t : n.task) {
        NewLine();
        // Type 1 is the master task, the only one whose executable and arguments are listed.
        if (t.parallel_type == 1) {
            dprintfx(0x83, 14, 310, "   Master Task\n");
            dprintfx(0x83, 14, 311, "   -----------\n");
            NewLine();
            dprintfx(0x83, 14, 143, "      Executable   : %1$s\n", cs(t.executable));
            dprintfx(0x83, 14, 144, "      Exec Args    : %1$s\n", cs(t.exec_args));
        } else {
            dprintfx(0x83, 14, 140, "   Task\n");
            dprintfx(0x83, 14, 141, "   ----\n");
            NewLine();
        }
        dprintfx(0x83, 14, 145, "      Num Task Inst: %1$s\n", cs(std::to_string(t.task_inst_count)));
        // Without instances the loop below prints nothing, so this line keeps the label in the
        // listing.
        if (t.task_inst.empty()) dprintfx(0x83, 14, 146, "      Task Instance: %1$s\n", cs(""));
        for (const QVQ_TASK_INST& i : t.task_inst) {
            std::string inst = FormatTaskInstance(&i);
            // Instances of the master task of such a job get a trailing comma; those of its other
            // tasks do not.
            if (t.parallel_type == 1 && s->harlune_job) inst += ",";
            dprintfx(0x83, 14, 146, "      Task Instance: %1$s\n", cs(inst));
        }
    }
}

// The node sections of a running parallel or PVM step.
void displayNodes(const QVQ_STEP* s, bool scaleAcross) {
    // A rule of 80 dashes opens the node sections, and the same rule closes them after the last
    // node.
    dprintfx(0x83, 14, 368, "%1$s\n", cs(std::string(80, '-')));
    for (const QVQ_NODE& n : s->node) {
        dprintfx(0x83, 14, 129, "Node\n");
        dprintfx(0x83, 14, 130, "----\n");
        NewLine();
        dprintfx(0x83, 14, 131, "   Name            : %1$s\n", cs(n.name));
        dprintfx(0x83, 14, 132, "   Requirements    : %1$s\n", cs(n.requirements));
        dprintfx(0x83, 14, 133, "   Preferences     : %1$s\n", cs(n.preferences));
        // With blocking in effect the instance maximum is shown as the total number of tasks. With
        // no blocking, or the word "UNSPECIFIED", the same field appears as the node maximum next
        // to the minimum.
        if (!s->blocking.empty() && s->blocking != "UNSPECIFIED") {
            dprintfx(0x83, 14, 365, "   Blocking        : %1$s\n", cs(s->blocking));
            dprintfx(0x83, 14, 366, "   Total Tasks     : %1$d\n", n.max_instances);
        } else {
            dprintfx(0x83, 14, 134, "   Node minimum    : %1$d\n", n.min_instances);
            dprintfx(0x83, 14, 135, "   Node maximum    : %1$d\n", n.max_instances);
        }
        dprintfx(0x83, 14, 136, "   Node actual     : %1$d\n", n.machine_count);
        displayNodeHosts(s, n);
        // Hosts are listed for every node that gets here, but task details only for mode 1 steps
        // that do not scale across. A PVM step therefore stops at its hosts.
        if (s->step_mode != 1 || scaleAcross || n.task.empty()) continue;
        displayNodeTasks(s, n);
    }
    dprintfx(0x83, 14, 368, "%1$s\n", cs(std::string(80, '-')));
}

}  // namespace

// Defined outside the unnamed namespace, so other sources can set it. It is only read here, by
// displayStepPlacement, and at its initial zero the Allocated Host line stays in for mode 0 steps.
int query_main = 0;

// The call order below is the order of the printed lines. displayStepStatus has to come first also
// because its result feeds the placement and node parts. The unnamed parameters are ignored; the
// job is taken from the step itself.
void DisplayStepLong(int, QVQ_STEP* s, int, QVQ_JOB*) {
    // Everything called below relies on this test for both pointers.
    if (!s || !s->p_job) return;
    const bool running = displayStepStatus(s);
    displayStepSettings(s);
    displayStepFiles(s);
    displayStepResources(s);
    const bool scaleAcross = scalesAcross(s);
    displayStepPlacement(s, running, scaleAcross);
    displayLimits(s);
    displayStepUsage(s);
    // Node sections need a parallel or PVM step that is running and has nodes, both by its count
    // and in the list itself. In all other cases the listing ends with the usage lines.
    if ((s->step_mode == 1 || s->step_mode == 2) && s->node_count && !s->node.empty() && running)
        displayNodes(s, scaleAcross);
}

}  // namespace qvrq
