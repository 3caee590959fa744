// The long step listing of qvrq (-l, and -m without node sections): one
// block of labels right-aligned on their colons per step.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Dprintf.h"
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

}  // namespace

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
    const int st = s->status;
    const bool completed = st == 8 || st == 9 || st == 10 || st == 12 || st == 13 || st == 14;
    const bool coded = st == 8 || st == 10 || st == 12 || st == 14;
    textLine(19, "    Completion Date: %1$s\n", completed ? timeText(s->completion_date) : std::string());
    textLine(20, "    Completion Code: %1$s\n", coded ? std::to_string(s->completion_code) : std::string());

    static const char* const notifications[] = {"Always", "Error", "Start", "Never", "Complete"};
    textLine(26, "      Notifications: %1$s\n",
             s->notification >= 0 && s->notification <= 4 ? notifications[s->notification] : "");
    textLine(28, " Virtual Image Size: %1$s\n", byteText(s->image_size));
    textLine(604, "         Large Page: %1$s\n", "N");
    textLine(834, "              Trace: %1$s\n", yesNo(0));
    textLine(753, "         Coschedule: %1$s\n", yesNo(0));
    textLine(756, "       SMT required: %1$s\n", "as_is");
    textLine(758, "    HarLune Job: %1$s\n", yesNo(0));
    textLine(434, "     Checkpointable: %1$s\n",
             s->checkpoint == 3 ? "yes" : (s->checkpoint == 5 ? "interval" : "no"));
    dprintfx(0x83, 14, 428, "    Checkpoint File: %1$s%2$s\n", "", "");
    textLine(684, "   Ckpt Execute Dir: %1$s\n", "");
    textLine(519, "  Restart From Ckpt: %1$s\n", yesNo(0));
    textLine(429, " Restart Same Nodes: %1$s\n", yesNo(0));
    textLine(30, "            Restart: %1$s\n", yesNo(s->restart));
    textLine(629, "        Preemptable: %1$s\n", yesNo(0));
    intLine(630, " Preempt Wait Count: %1$d\n", 0);
    textLine(31, "     Hold Job Until: %1$s\n", timeText(s->start_date));
    textLine(714, "               RSet: %1$s\n", "");
    textLine(715, "Mcm Affinity Option: %1$s\n", "");
    textLine(792, "      Task Affinity: %1$s\n", "");
    intLine(793, "      Cpus Per Core:  %1$d\n", 0);
    intLine(800, "   Parallel Threads:  %1$d\n", 0);
    textLine(34, "                Env: %1$s\n", "");
    textLine(35, "                 In: %1$s\n", s->in);
    textLine(36, "                Out: %1$s\n", s->out);
    textLine(37, "                Err: %1$s\n", s->err);
    textLine(38, "Initial Working Dir: %1$s\n", s->iwd);
    textLine(39, "         Dependency: %1$s\n", "");
    textLine(40, "Data Stg Dependency: %1$s\n", "");
    textLine(364, "          Resources: %1$s\n", "");
    textLine(780, "     Node Resources: %1$s\n", "");
    textLine(840, "     Step Resources: %1$s\n", "");
    if (s->step_mode == 0 && !s->node.empty()) {
        textLine(41, "       Requirements: %1$s\n", s->node.front().requirements);
        textLine(42, "        Preferences: %1$s\n", s->node.front().preferences);
    }
    std::string type;
    if (s->step_mode == 0) type = "Serial";
    else if (s->step_mode == 1) type = s->mpich_job ? "MPICH Parallel" : "General Parallel";
    else if (s->step_mode == 2) type = "PVM3";
    if (s->flags & QVQS_INTERACTIVE) type += " (Interactive)";
    textLine(43, "          Step Type: %1$s\n", type);
    if (s->step_mode == 0) {
        textLine(44, "     Min Processors: %1$s\n", "");
        textLine(45, "     Max Processors: %1$s\n", "");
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
    for (const auto& l : limitLabels) textLine(std::atoi(l[0]), l[1], "");
    textLine(84, "            Comment: %1$s\n", s->comment);
    textLine(85, "            Account: %1$s\n", s->account);
    textLine(86, "         Unix Group: %1$s\n", j->gname);
    textLine(623, "      Bulk Transfer: %1$s\n", "No");
    textLine(209, "Adapter Requirement: %1$s\n", "");
    intLine(419, "          Step Cpus: %1$d\n", 0);
    textLine(502, "Step Virtual Memory: %1$s\n", "0 kb");
    textLine(503, "   Step Real Memory: %1$s\n", "0 kb");
    textLine(807, "Step Large Page Mem: %1$s\n", "0 kb");
    textLine(838, "Topology Requirement: %1$s\n", "");
    textLine(831, "     Network Usages: %1$s\n", "");
    dprintfx(3, "       Scheduler ID: %s\n", j->scheduler_id.c_str());
    textLine(222, "    Monitor Program: %1$s\n", "");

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
            intLine(134, "   Node minimum    : %1$d\n", n.min_instances);
            intLine(135, "   Node maximum    : %1$d\n", n.max_instances);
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
        }
        textLine(368, "%1$s\n", std::string(80, '-'));
    }
}

}  // namespace qvrq
