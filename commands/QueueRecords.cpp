// The listing records of qvrq, built from the jobs of the answer.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "AdapterReq.h"
#include "Credential.h"
#include "Job.h"
#include "MachineUsage.h"
#include "NetworkUsage.h"
#include "Node.h"
#include "QvMachine.h"
#include "Step.h"
#include "ResourceReq.h"
#include "Status.h"
#include "StepVars.h"
#include "Task.h"
#include "TaskInstance.h"
#include "qvrq.h"

namespace qvrq {

// Type, mode, checkpoint and sharing each choose at most one flag, and a value that is not listed
// chooses none, while QVQS_RESTART or QVQS_NO_RESTART is set in every case. Type 0, mode 1,
// step_flags 0x2, sharing 3 and zeros elsewhere give QVQS_BATCH, QVQS_PARALLEL, QVQS_SYSTEM_HOLD,
// QVQS_MOVE_JOB_HOLD, QVQS_NOT_SHARED and QVQS_NO_RESTART.
int StepFlagBits(int step_type, int step_mode, int step_flags, int checkpointing, int sharing, int checkpoint,
                 int vars_flags) {
    const bool restart = (vars_flags & STEPVARS_FLAG_RESTART) != 0;
    int flags = 0;
    if (step_type == 0)
        flags |= QVQS_BATCH;
    else if (step_type == 1)
        flags |= QVQS_INTERACTIVE;
    if (step_mode == 0)
        flags |= QVQS_SERIAL;
    else if (step_mode == 1)
        flags |= QVQS_PARALLEL;
    else if (step_mode == 2)
        flags |= QVQS_PVM;
    if (step_flags & 0x10) flags |= QVQS_USER_HOLD;
    // Bit 0x2 is in this mask and in the next test, so a step with it carries both hold flags,
    // while 0x8 or 0x8000 alone gives the system hold only.
    if (step_flags & (0x8 | 0x2 | 0x8000)) flags |= QVQS_SYSTEM_HOLD;
    if (step_flags & 0x2) flags |= QVQS_MOVE_JOB_HOLD;
    // The value of checkpoint picks one of three exclusive flags; checkpointing, tested after it,
    // adds its own flag whatever was picked here.
    if (checkpoint == 3)
        flags |= QVQS_CHECKPOINT_YES;
    else if (checkpoint == 5)
        flags |= QVQS_CHECKPOINT_INTERVAL;
    else if (checkpoint == 2)
        flags |= QVQS_CHECKPOINT_NO;
    if (checkpointing) flags |= QVQS_CHECKPOINTING;
    flags |= restart ? QVQS_RESTART : QVQS_NO_RESTART;
    // The table is indexed by the sharing value, so its order is part of the meaning: sharing 2
    // gives QVQS_NOT_SHARED_STEP. A new sharing value needs an entry here and a wider bound in the
    // test below.
    static const int sharingBits[] = {QVQS_SHARED, QVQS_SHARED_STEP, QVQS_NOT_SHARED_STEP, QVQS_NOT_SHARED,
                                      QVQS_SLICE_NOT_SHARED};
    // The bounds keep a negative or larger value from reading outside the table. Such a step ends
    // up with no sharing flag.
    if (sharing >= 0 && sharing <= 4) flags |= sharingBits[sharing];
    // Stage-in is tested first, so a step with both bits is marked as a stage-in step alone.
    if (vars_flags & STEPVARS_FLAG_DSTGIN)
        flags |= QVQS_STAGE_IN_STEP;
    else if (vars_flags & STEPVARS_FLAG_DSTGOUT)
        flags |= QVQS_STAGE_OUT_STEP;
    return flags;
}

namespace {

// Labels given to RefHold with the job or step it holds. They are string literals, so the pointers
// stay valid as long as the program runs.
const char* const JOB_LABEL = "QVQ_JOB* Create_QVQ_JOB(Job*, int)";
const char* const STEP_LABEL = "QVQ_STEP* Create_QVQ_STEP(Step*, QVQ_JOB*, int)";

// Copies by length and not up to the first null byte, so the result has as many characters as the
// source.
std::string text(const string& s) { return std::string(s.c_str(), (size_t)s.length()); }

// The submitting host: the job's id (host.number) cut at its last dot.
std::string fromHost(const string& job_id) {
    // An id of hostA.site.412 gives hostA.site; an id with no dot is returned whole.
    std::string id = text(job_id);
    size_t dot = id.rfind('.');
    return dot == std::string::npos ? id : id.substr(0, dot);
}

// A soft limit above its hard limit, or none while the hard one is set,
// counts as the hard limit.
template <class T>
void adjustSoftLimit(T hard, T& soft) {
    // A negative hard limit means there is none, and the soft one is then left as it is. With hard
    // 100, a soft limit of 200 or -1 becomes 100 and one of 50 stays; with hard -1, a soft 50
    // stays too.
    if (hard >= 0 && (soft < 0 || soft > hard)) soft = hard;
}

// Decides in createTask whether an amount is printed as a byte size or as a plain number. Case is
// ignored in the names.
bool isMemoryResource(const string& name) {
    const char* n = name.c_str();
    return strcasecmp(n, "ConsumableMemory") == 0 || strcasecmp(n, "ConsumableVirtualMemory") == 0 ||
           strcasecmp(n, "ConsumableLargePageMemory") == 0;
}

// The blank depends on text already gathered, not on the position, so empty items at the start
// leave no leading blank: an empty item followed by a gives just a.
std::string joinBlank(const std::vector<std::string>& items) {
    std::string t;
    for (const std::string& i : items) {
        if (!t.empty()) t += " ";
        t += i;
    }
    return t;
}

std::unique_ptr<QVQ_LIMITS> createLimits(const StepVars& v) {
    std::unique_ptr<QVQ_LIMITS> l(new QVQ_LIMITS());
    // The targets are references into the record, so each call fills two fields directly. The soft
    // limit is corrected only once both values have been read.
    auto pair = [&v](int which, long long& hard, long long& soft) {
        hard = v.hardLimit(which);
        soft = v.softLimit(which);
        adjustSoftLimit(hard, soft);
    };
    pair(LIMIT_CPU, l->cpu_hard_limit, l->cpu_soft_limit);
    pair(LIMIT_DATA, l->data_hard_limit, l->data_soft_limit);
    pair(LIMIT_CORE, l->core_hard_limit, l->core_soft_limit);
    pair(LIMIT_FILE, l->file_hard_limit, l->file_soft_limit);
    pair(LIMIT_RSS, l->rss_hard_limit, l->rss_soft_limit);
    pair(LIMIT_STACK, l->stack_hard_limit, l->stack_soft_limit);
    pair(LIMIT_STEP_CPU, l->hard_cpu_step_limit, l->soft_cpu_step_limit);
    pair(LIMIT_WALL_CLOCK, l->hard_wall_clock_limit, l->soft_wall_clock_limit);
    // This pair cannot go through the lambda, whose long long references do not bind to int
    // fields, so it is read into longs and narrowed by hand.
    long h = v.hardLimit(LIMIT_CKPT_TIME), so = v.softLimit(LIMIT_CKPT_TIME);
    // The checkpoint-time pair is kept in ints: a value beyond them is cut to
    // the largest, any negative value stays "no limit".
    l->ckpt_time_hard_limit = h < 0 ? -1 : (h > 0x7fffffffL ? 0x7fffffff : (int)h);
    // A value of 3000000000 is stored as 2147483647, and -5 as -1.
    l->ckpt_time_soft_limit = so < 0 ? -1 : (so > 0x7fffffffL ? 0x7fffffff : (int)so);
    // Runs after the narrowing, so that both sides are ints in the same range: hard 100 with soft
    // -1 gives soft 100.
    adjustSoftLimit(l->ckpt_time_hard_limit, l->ckpt_time_soft_limit);
    pair(LIMIT_AS, l->as_hard_limit, l->as_soft_limit);
    pair(LIMIT_NPROC, l->nproc_hard_limit, l->nproc_soft_limit);
    pair(LIMIT_MEMLOCK, l->memlock_hard_limit, l->memlock_soft_limit);
    pair(LIMIT_LOCKS, l->locks_hard_limit, l->locks_soft_limit);
    pair(LIMIT_NOFILE, l->nofile_hard_limit, l->nofile_soft_limit);
    return l;
}

// Builds the task record by value. The links to the node and from the instances to the task are
// left to fillMachinesAndNodes, because the record is still copied into a list after this returns
// and its address is not final.
QVQ_TASK createTask(Task* t) {
    QVQ_TASK r;
    r.name = text(t->name());
    r.parallel_type = t->parallelType();
    r.executable = text(t->executable());
    r.exec_args = text(t->execArgs());
    r.exec_base = text(t->execBase());
    r.exec_path = text(t->execPath());
    r.exec_size = t->execSize();
    std::vector<std::string> items;
    Task::ResourceReqCursor rc = nullptr;
    for (ResourceReq* q = t->getFirstResourceReq(rc); q; q = t->getNextResourceReq(rc)) {
        // An amount of 2048 is written as ConsumableMemory(2.000 kb) for a memory resource, and as
        // name(2048) for another one.
        std::string item = text(q->name()) + "(" +
                           (isMemoryResource(q->name()) ? AbbreviatedByteFormat3((long long)q->amount())
                                                        : std::to_string((unsigned long long)q->amount())) +
                           ")";
        // Duplicates are found by the whole text, so one resource with two different amounts is
        // listed twice, while an exact repeat is dropped. The first appearance fixes the order.
        bool seen = false;
        for (const std::string& i : items) seen = seen || i == item;
        if (!seen) items.push_back(item);
    }
    r.consumable_res_req = joinBlank(items);
    r.task_inst_count = t->taskInstanceCount();
    Task::TaskInstanceCursor ic = nullptr;
    for (TaskInstance* ti = t->getFirstTaskInstance(ic); ti; ti = t->getNextTaskInstance(ic)) {
        QVQ_TASK_INST in;
        in.id = ti->id();
        in.state_name = ti->stateName();
        // An instance without a machine name stays in the list, with has_machine false and an
        // empty name in its machine record.
        in.has_machine = !ti->machineName().empty();
        in.machine.name = text(ti->machineName());
        // One text is added for each instance, even an empty one, so task_cpu here has exactly one
        // entry.
        in.task_cpu.push_back(text(ti->cpuUsageText()));
        r.task_inst.push_back(in);
    }
    return r;
}

// The step's identity, name, dates and state.
void fillStepState(QVQ_STEP* r, Step* s, const QVQ_JOB* job) {
    // The job objects of an answer belong to this single-threaded command
    // alone: they are read without their locks (whose states would
    // otherwise be made for every step just to be taken once).
    r->id.cluster = job ? job->number : 0;
    // The two halves of the id come from different places: the cluster number from the job record
    // passed in, the host from the step's own Job. Either may be null, which leaves 0 or an empty
    // host.
    r->id.proc = s->number();
    Job* j = s->getJob();
    r->id.from_host = j ? fromHost(j->id()) : std::string();
    r->name = text(s->name());
    r->step_mode = s->stepMode();
    r->dispatch_time = s->dispatchTime();
    r->eligible_time = s->eligible();
    r->start_time = s->startTime();
    r->completion_date = s->completed();
    r->completion_code = s->rc();
    r->status = s->state();
    r->step_type = s->stepType();
    r->hold_until = s->holdUntil();
}

// What the step's owner asked for: account, class, files, checkpointing,
// limits and the like.
void fillStepRequest(QVQ_STEP* r, Step* s) {
    const StepVars& v = s->stepVars();
    const int vf = v.flags();
    // Flag bits are turned into 0 or 1, so the record does not carry the value of the mask.
    r->mpich_job = (vf & STEPVARS_FLAG_MPICHJOB) ? 1 : 0;
    r->account = text(v.account());
    r->jobclass = text(v.jobClass());
    r->group_name = text(v.group());
    r->comment = text(v.comment());
    r->iwd = text(v.iwd());
    r->in = text(v.input());
    r->out = text(v.output());
    r->err = text(v.error());
    r->shell = text(v.shell());
    r->notify_user = text(v.notifyUser());
    r->notification = v.notification();
    r->checkpoint = v.checkpoint();
    r->restart = (vf & STEPVARS_FLAG_RESTART) ? 1 : 0;
    // A negative size is listed as 0, as it is in Create_QVQ_BRIEF.
    r->image_size = v.imageSize() < 0 ? 0 : v.imageSize();
    r->tracker = text(s->tracker());
    r->tracker_args = text(s->trackerArgs());
    r->start_count = s->startCount();
    r->umask = text(s->umask());
    r->sharing = s->sharing();
    r->dependency = text(s->dependency());
    r->dstgDependency = text(v.dstgDependency());
    r->task_geometry = text(s->taskGeometry());
    r->bulkxfer = (s->flags() & STEP_FLAG_BULKXFER) ? 1 : 0;
    r->userxfer = (s->flags() & STEP_FLAG_USERXFER) ? 1 : 0;
    // The three outcomes share one text field: a value of 4 is stored as the text 4, and a kind
    // that is neither unlimited nor a value reads UNSPECIFIED.
    if (v.blockingKind() == BOUND_UNLIMITED) r->blocking = "UNLIMITED";
    else if (v.blockingKind() == BOUND_VALUE) r->blocking = std::to_string(v.blockingValue());
    else r->blocking = "UNSPECIFIED";
    r->limits = createLimits(v);
    {
        // The entries are joined in their order into one line, so A=1 and B=2 become A=1 B=2.
        std::vector<std::string> env;
        for (int i = 0; i < v.env().size(); ++i) env.push_back(text(v.env()[i]));
        r->env = joinBlank(env);
    }
}

// The step's preemption, affinity, checkpoint and topology settings.
void fillStepSettings(QVQ_STEP* r, Step* s) {
    const StepVars& v = s->stepVars();
    const int vf = v.flags();
    r->parallel_path = text(v.parallelPath());
    r->hold = v.hold();
    r->start_date = v.startDate();
    r->restart_on_same_nodes = (vf & STEPVARS_FLAG_RESTART_ON_SAME_NODES) ? 1 : 0;
    r->restart_from_checkpoint = (vf & STEPVARS_FLAG_RESTART_FROM_CKPT) ? 1 : 0;
    r->ckpt_dir = text(v.ckptDir());
    // Drops one closing slash, so /ckpt/ becomes /ckpt. The size test leaves the root directory /
    // as it is and keeps back() from being called on an empty text.
    if (r->ckpt_dir.size() > 1 && r->ckpt_dir.back() == '/') r->ckpt_dir.pop_back();
    r->ckpt_file = text(v.ckptFile());
    r->ckpt_execute_dir = text(v.ckptExecuteDir());
    r->large_page = v.largePage();
    r->preemptable = s->preemptable();
    r->preempt_wait_count = s->preemptWaitList().size();
    r->rset = text(s->rsetName());
    r->mcm_affinity_options = text(s->mcmAffinityText());
    r->task_affinity = text(s->pcoreReqText());
    r->cpus_per_core = s->cpusPerCore();
    r->parallel_threads = s->parallelThreads();
    r->psid = text(s->preemptingStep());
    r->coschedule = (vf & STEPVARS_FLAG_COSCHEDULE) ? 1 : 0;
    r->smt_required = v.smtRequired();
    r->harlune_job = (vf & STEPVARS_FLAG_HARLUNE_JOB) ? 1 : 0;
    {
        const char* id = s->ckptJobId().c_str();
        char* endp = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would make a good number look bad.
        errno = 0;
        long n = std::strtol(id, &endp, 10);
        // The whole text must be a decimal number that fits an int: 123 is taken, while an empty
        // text, 123x or 3000000000 gives -1. The lower bound is written as a subtraction because
        // 2147483648 does not fit an int literal.
        r->harlune_jobID = (endp == id || *endp || errno || n < -2147483647L - 1 || n > 2147483647L) ? -1 : (int)n;
    }
    r->fan_out = s->fanOut();
    r->cluster_option = text(v.clusterOption());
    r->trace = s->trace();
    r->topology_group = text(s->topologyGroup());
    r->topology_require = text(s->topologyRequire());
    // Slot 0 holds the preferred number of islands and slot 1 the non-preferred one; readers
    // depend on this order.
    r->island_count[0] = s->getNumIslandsPreferred();
    r->island_count[1] = s->getNumIslandsNonPreferred();
    r->ckpt_interval = v.ckptInterval();
}

// A node of the step with its machines, tasks and resource requirements.
QVQ_NODE createNode(QVQ_STEP* r, Step* s, Node* n) {
    // Takes the step record as well as the step, because it needs the record's address for p_step
    // and its harlune_job field. The step record is on the heap, so p_step stays right when the
    // node record is copied into the list.
    QVQ_NODE node;
    node.name = text(n->name());
    node.min_instances = n->minInstances();
    node.max_instances = n->maxInstances();
    node.requirements = text(n->requirements());
    node.preferences = text(n->preferences());
    node.machine_count = n->machineCount();
    node.p_step = r;
    Node::MachineCursor nmc;
    for (QvMachine* m = n->getFirstMachine(nmc); m; m = n->getNextMachine(nmc)) {
        QVQ_MACH rec;
        rec.name = text(m->getName());
        // The machine's state in the step; a machine the step keeps
        // no state for is idle there.
        int state = s->machineState(m->getName());
        // Any negative state means the step has none for this machine. Only other values are
        // passed to Status::stateName.
        rec.status = state < 0 ? "IDLE" : Status::stateName(state);
        // A machine without usage data is still listed, with an empty task_cpu.
        if (MachineUsage* u = n->machineUsage(m->getName())) {
            Vector<string> cpus = u->cpuUsageTexts();
            for (int i = 0; i < cpus.size(); ++i) rec.task_cpu.push_back(text(cpus[i]));
            // Reads a field that fillStepSettings sets, so that function has to run before the
            // nodes are built.
            if (r->harlune_job) rec.virtual_addr = text(u->virtualAddr());
        }
        node.machine.push_back(rec);
    }
    node.task_count = n->taskCount();
    Node::TaskCursor tc = nullptr;
    for (Task* t = n->getFirstTask(tc); t; t = n->getNextTask(tc)) node.task.push_back(createTask(t));
    // The node's resource requirements, each once.
    Node::ResourceReqCursor rc = nullptr;
    for (ResourceReq* q = n->getFirstResourceReq(rc); q; q = n->getNextResourceReq(rc)) {
        // Amounts are written as plain numbers here, memory included, unlike the byte units of
        // createTask: 2048 stays 2048.
        std::string item = text(q->name()) + "(" + std::to_string((unsigned long long)q->amount()) + ")";
        if (node.consumable_res_req.find(item) != std::string::npos) continue;
        if (!node.consumable_res_req.empty()) node.consumable_res_req += " ";
        node.consumable_res_req += item;
    }
    return node;
}

// The step's machines and nodes; the tasks know their node, the instances
// their task.
void fillMachinesAndNodes(QVQ_STEP* r, Step* s) {
    // These machine records carry the name only. Status, CPU texts and virtual address are filled
    // in the machine records of the nodes.
    Step::MachineCursor mc;
    for (QvMachine* m = s->getFirstMachine(mc); m; m = s->getNextMachine(mc)) {
        QVQ_MACH rec;
        rec.name = text(m->getName());
        r->machine.push_back(rec);
    }
    Step::NodeCursor nc;
    for (Node* n = s->getFirstNode(nc); n; n = s->getNextNode(nc)) r->node.push_back(createNode(r, s, n));
    // The back pointers are set in a second walk, after the last push_back, since a growing list
    // may move its elements and leave earlier addresses dangling. For the same reason, nodes,
    // tasks and instances must not be added or removed once this has run.
    for (QVQ_NODE& n : r->node)
        for (QVQ_TASK& t : n.task) {
            t.p_node = &n;
            for (QVQ_TASK_INST& i : t.task_inst) i.p_task = &t;
        }
}

void fillAdapterReqs(QVQ_STEP* r, Step* s) {
    // The count is the step's own figure and is not derived from the walk below.
    r->adapter_req_count = s->adapterReqCount();
    Step::AdapterReqCursor ac = nullptr;
    for (AdapterReq* a = s->getFirstAdapterReq(ac); a; a = s->getNextAdapterReq(ac)) {
        QVQ_ADAPTER_REQ q;
        q.name = text(a->name());
        q.comm = text(a->protocol());
        q.subsystem = a->subsystem();
        q.sharing = a->sharing();
        q.comm_level = a->commLevel();
        q.instances = a->instances();
        q.rcxtblocks = a->rcxtblks();
        q.format = text(a->format());
        r->adapter_req.push_back(q);
    }
}

// The step's state and kind as QVQS_ flags.
int stepFlags(Step* s) {
    // Shared by the full and the brief records, so both listings derive a step's flags by the same
    // rules.
    const StepVars& v = s->stepVars();
    return StepFlagBits(s->stepType(), s->stepMode(), s->flags(), s->checkpointing(), s->sharing(), v.checkpoint(),
                        v.flags());
}

// Energy: only for a step that has the machines to itself.
void fillEnergy(QVQ_STEP* r, Step* s) {
    // Needs r->flags and r->machine_count to be set already. QVQS_NOT_SHARED comes from sharing
    // value 3 alone, so a step that is not shared at step or slice level does not qualify. On the
    // early return the energy fields keep the values they were constructed with.
    if (!(s->energyFlags() & STEP_ENERGY_ON) || !(r->flags & QVQS_NOT_SHARED)) return;
    r->energy_on = 1;
    r->power_policy_tag = text(s->energyTag());
    r->power_cpu_freq = s->powerCpuFreq();
    if (s->energyFlags() & STEP_ENERGY_FIRSTTIMERUN) {
        r->estimated_power = 0;
        r->estimated_time = 0;
    } else {
        // The time is stored first because the product below reads it back from the record.
        r->estimated_time = s->estimatedTime();
        // Machines times power per machine times time: 4 machines at 200 for 3600 give 2880000.
        // The cast comes first, so the whole product is computed in floating point and does not
        // overflow an integer.
        r->estimated_power = (double)r->machine_count * s->powerPerMachine() * r->estimated_time;
    }
    r->perf_degradation = s->perfDegradation();
    r->energy_sav_pct = s->energySavingPct();
}

}  // namespace

// Divides by 1024 until the value is below it: 1023 gives 1023 b, 1536 gives 1.500 kb and 1048576
// gives 1.000 mb. A negative size is written as 0 b.
std::string AbbreviatedByteFormat3(long long bytes) {
    static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    if (bytes < 0) bytes = 0;
    double v = (double)bytes;
    int u = 0;
    // The second condition keeps u inside the table of seven units. The largest long long ends at
    // about 8 eb, so six divisions are enough.
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    char buf[64];
    // Plain bytes are printed from the integer, without decimals; the scaled units show three.
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld %s", bytes, units[0]);
    else
        std::snprintf(buf, sizeof buf, "%.3f %s", v, units[u]);
    return buf;
}

// The records are made and let go where the job classes are complete, for
// the references they hold; the steps' go before the job's.
QVQ_STEP::QVQ_STEP() = default;
QVQ_STEP::~QVQ_STEP() = default;

QVQ_JOB::QVQ_JOB() = default;
// The body of a destructor runs before the members are destroyed, so the step records go while
// job_obj still holds the job, whatever order the members are declared in.
QVQ_JOB::~QVQ_JOB() { step.clear(); }

// Returns null for a null step. A non-zero medium leaves out the machine and node lists, which are
// the costly part, but everything else is filled. The order of the fill calls matters: the nodes
// read harlune_job, and the energy part reads machine_count and flags.
std::unique_ptr<QVQ_STEP> Create_QVQ_STEP(Step* s, QVQ_JOB* job, int medium) {
    if (!s) return nullptr;
    std::unique_ptr<QVQ_STEP> r(new QVQ_STEP);
    r->step_obj = RefHold<Step>(s, STEP_LABEL);
    r->p_job = job;
    fillStepState(r.get(), s, job);
    fillStepRequest(r.get(), s);
    fillStepSettings(r.get(), s);
    // The counts come from the step and not from the lists, so they are filled for a medium record
    // too.
    r->machine_count = s->machineCount();
    r->node_count = s->nodeCount();
    if (!medium) fillMachinesAndNodes(r.get(), s);
    fillAdapterReqs(r.get(), s);
    r->flags = stepFlags(s);
    // Energy last: it depends on the flags.
    fillEnergy(r.get(), s);
    return r;
}

// Returns null for a null job. The record owns its step records and holds the job; each step
// record points back to it through p_job.
std::unique_ptr<QVQ_JOB> Create_QVQ_JOB(Job* j, int medium) {
    if (!j) return nullptr;
    std::unique_ptr<QVQ_JOB> r(new QVQ_JOB);
    r->job_obj = RefHold<Job>(j, JOB_LABEL);
    r->number = j->number();
    r->name = text(j->name());
    r->schedd_host = text(j->scheddHost());
    r->submit_host = text(j->submitHost());
    r->q_date = j->queueDate();
    r->completion_date = j->completionDate();
    r->api_port = j->apiPort();
    r->job_queue_key = j->queueKey();
    r->scheduler_id = text(j->schedulerId());
    // Without a credential the owner's names and ids stay as the record was constructed.
    if (Credential* c = j->credential()) {
        r->uname = text(c->userName());
        r->uid = c->uid();
        r->gname = text(c->groupName());
        r->gid = c->gid();
    }
    // A job step that is not a Step enters this list as null and is counted in step_count. It
    // becomes a null entry in r->step, so whoever walks that list has to test each entry, as the
    // loop for the job type does.
    std::vector<Step*> steps;
    Job::StepCursor cur;
    for (JobStep* js = j->getFirstJobStep(cur); js; js = j->getNextJobStep(cur))
        steps.push_back(dynamic_cast<Step*>(js));
    r->step_count = (int)steps.size();
    int position = 0;
    for (Step* s : steps) {
        ++position;
        // r.get() remains right after the return, because moving the unique_ptr hands over
        // ownership and leaves the record where it is.
        std::unique_ptr<QVQ_STEP> rec = Create_QVQ_STEP(s, r.get(), medium);
        if (!rec && Cmd_Debug)
            dprintfx(3, "Warning: Cannot process step number %d of Job %s\n", position, r->name.c_str());
        r->step.push_back(std::move(rec));
    }
    // The first step that is parallel or PVM decides the type: modes 0, 2, 1 give QVQJ_PVM. A job
    // with neither, or without steps, stays serial.
    r->job_type = QVQJ_SERIAL;
    for (auto& s : r->step) {
        if (!s || (s->step_mode != 1 && s->step_mode != 2)) continue;
        r->job_type = s->step_mode == 1 ? QVQJ_PARALLEL : QVQJ_PVM;
        break;
    }
    return r;
}

// These attributes match what Create_QVQ_BRIEF reads. The two belong together: a further field
// read there needs its attribute in this list.
std::vector<int> BriefJobAttributes() {
    return {// the job, its owner and its steps
            QV_VarJobId, QV_VarJobName, QV_VarJobNumber, QV_VarJobScheddHost, QV_VarJobQueueDate, QV_VarJobCredential,
            QV_VarJobStepList, QV_VarCredentialUserName, QV_VarCredentialGroupName,
            // a step
            QV_VarStepId, QV_VarStepName, QV_VarStepNumber, QV_VarStepVars, QV_VarStepState, QV_VarStepDispatchTime,
            QV_VarStepCompletionDate, QV_VarStepCompletionCode, QV_VarStepFlags, QV_VarStepMode, QV_VarStepType,
            QV_VarStepSharing, QV_VarStepPreemptingStep, QV_VarStepCheckpointing, QV_VarStepNodes,
            QV_VarNodeMachineNames,
            // what its owner asked for
            QV_VarStepVarsJobClass, QV_VarStepVarsGroup, QV_VarStepVarsAccount, QV_VarStepVarsFlags,
            QV_VarStepVarsImageSize, QV_VarStepVarsCheckpoint, QV_VarStepVarsStartDate, QV_VarStepVarsClusterOption};
}

// Appends to the caller's lists without clearing them, so several jobs can be gathered by repeated
// calls. Unlike the full records these take no hold on the job or its steps; they keep copies of
// the texts and numbers.
void Create_QVQ_BRIEF(Job* j, std::deque<QVQ_BRIEF_JOB>& jobs, std::deque<QVQ_BRIEF_STEP>& steps) {
    if (!j) return;
    jobs.emplace_back();
    // Adding at the end of a deque does not move its elements, so this reference and the p_job
    // pointers stay valid as more jobs arrive; with a vector they would not. The jobs list must
    // outlive the steps list.
    QVQ_BRIEF_JOB& r = jobs.back();
    r.number = j->number();
    r.name = text(j->name());
    r.schedd_host = text(j->scheddHost());
    r.q_date = j->queueDate();
    if (Credential* c = j->credential()) {
        r.uname = text(c->userName());
        r.gname = text(c->groupName());
    }
    Job::StepCursor cur;
    int position = 0;
    for (JobStep* js = j->getFirstJobStep(cur); js; js = j->getNextJobStep(cur)) {
        ++position;
        Step* s = dynamic_cast<Step*>(js);
        if (!s) {
            if (Cmd_Debug) dprintfx(3, "Warning: Cannot process step number %d of Job %s\n", position, r.name.c_str());
            // An entry that cannot be used is left out here, where the full record keeps a null
            // entry. The position has already been counted, so later warnings still give the place
            // within the job.
            continue;
        }
        steps.emplace_back();
        QVQ_BRIEF_STEP& b = steps.back();
        b.p_job = &r;
        b.id.cluster = r.number;
        b.id.proc = s->number();
        Job* owner = s->getJob();
        b.id.from_host = owner ? fromHost(owner->id()) : std::string();
        b.name = text(s->name());
        b.status = s->state();
        b.step_mode = s->stepMode();
        b.dispatch_time = s->dispatchTime();
        b.completion_date = s->completed();
        b.completion_code = s->rc();
        b.psid = text(s->preemptingStep());
        b.machine_count = s->machineCount();
        Step::MachineCursor mc;
        // Takes the first machine only; the name stays empty for a step that has none, and
        // machine_count tells how many there are.
        if (QvMachine* m = s->getFirstMachine(mc)) b.first_machine = text(m->getName());
        const StepVars& v = s->stepVars();
        b.mpich_job = (v.flags() & STEPVARS_FLAG_MPICHJOB) ? 1 : 0;
        b.account = text(v.account());
        b.jobclass = text(v.jobClass());
        b.group_name = text(v.group());
        b.image_size = v.imageSize() < 0 ? 0 : v.imageSize();
        b.start_date = v.startDate();
        b.cluster_option = text(v.clusterOption());
        b.flags = stepFlags(s);
    }
}

}  // namespace qvrq
