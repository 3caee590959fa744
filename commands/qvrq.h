// qvrq: the job queue command. Its listing records (plain C++ objects built
// from the jobs the resource manager returns, every text copied), the column
// table, and the listings: standard, user formats (-f, -r), long (-l, -m),
// job queue summary (-S) and workload statistics (-w).
//
// Everything lives in namespace qvrq, so that the command's routines can be
// linked beside those of other commands.
#ifndef QV_QVRQ_H
#define QV_QVRQ_H

#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "RefHold.h"
#include "cmdutil.h"

class Job;
class QvStream;
class Step;
class QvrConnection;
class QvrQuery;

namespace qvrq {

enum MajorDisplayOption { QRY_LONG = 1, QRY_STD = 2, QRY_FF = 4, QRY_RAW = 8, QRY_SUMMARY = 16 };
enum MinorDisplayOption {
    QRY_REGULAR = 1,
    QRY_ZRCSTAT = 2,
    QRY_USER = 8,
    QRY_GROUP = 16,
    QRY_CLASSES = 32,
    QRY_TOTAL = 64
};
enum QueryDaemonType { QVQ_QRY_RESD = 1 };

enum QVQJ_Flags { QVQJ_SERIAL = 1, QVQJ_PARALLEL = 2, QVQJ_PVM = 4 };

enum QVQS_Flags {
    QVQS_USER_HOLD = 4,
    QVQS_SYSTEM_HOLD = 8,
    QVQS_CHECKPOINT_NO = 128,
    QVQS_CHECKPOINT_YES = 256,
    QVQS_CHECKPOINT_INTERVAL = 512,
    QVQS_SERIAL = 1024,
    QVQS_PARALLEL = 2048,
    QVQS_PVM = 4096,
    QVQS_BATCH = 32768,
    QVQS_INTERACTIVE = 65536,
    QVQS_SHARED = 131072,
    QVQS_SHARED_STEP = 262144,
    QVQS_NOT_SHARED_STEP = 524288,
    QVQS_NOT_SHARED = 1048576,
    QVQS_NO_RESTART = 2097152,
    QVQS_RESTART = 4194304,
    QVQS_CHECKPOINTING = 8388608,
    QVQS_SLICE_NOT_SHARED = 67108864,
    QVQS_MOVE_JOB_HOLD = 134217728,
    QVQS_STAGE_IN_STEP = 536870912,
    QVQS_STAGE_OUT_STEP = 1073741824
};

// The columns of the job listings (indexes of dispRecs).
enum DispSpecs {
    DSP_STD_STEP_ID,
    DSP_STD_OWNER,
    DSP_STD_QUEUE_DATE,
    DSP_STD_STATUS,
    DSP_STD_CLASS,
    DSP_STD_HOST_NAME,
    DSP_CAT_JOB_NAME,
    DSP_CAT_STEP_NAME,
    DSP_CAT_STEP_ID,
    DSP_CAT_OWNER,
    DSP_CAT_STATUS,
    DSP_CAT_QUEUE_DATE,
    DSP_CAT_DISPATCH_DATE,
    DSP_CAT_START_DATE,
    DSP_CAT_COMPLETION_DATE,
    DSP_CAT_HOLD_DATE,
    DSP_CAT_COMPLETION_CODE,
    DSP_CAT_VIRT_IM_SIZE,
    DSP_CAT_JOB_TYPE,
    DSP_CAT_NUM_HOSTS_ALLOC,
    DSP_CAT_NUM_USER_WIN_ALLOC,
    DSP_CAT_CLASS,
    DSP_CAT_QV_GROUP,
    DSP_CAT_UNIX_GROUP,
    DSP_CAT_ACCT_NUM,
    DSP_CAT_HOST_NAME,
    DSP_LAST_SPEC
};

// The category codes of -f and -r.
enum FormatSpecs {
    QRY_JOB_NAME = 1,
    QRY_STEP_NAME = 2,
    QRY_STEP_ID = 4,
    QRY_OWNER = 8,
    QRY_STATUS = 16,
    QRY_QUEUE_DATE = 32,
    QRY_DISPATCH_DATE = 64,
    QRY_START_DATE = 128,
    QRY_COMPLETION_DATE = 256,
    QRY_HOLD_DATE = 512,
    QRY_COMPLETION_CODE = 1024,
    QRY_VIRT_IM_SIZE = 2048,
    QRY_JOB_TYPE = 4096,
    QRY_NUM_HOSTS_ALLOC = 8192,
    QRY_NUM_USER_WIN_ALLOC = 16384,
    QRY_CLASS = 32768,
    QRY_QV_GROUP = 65536,
    QRY_UNIX_GROUP = 131072,
    QRY_ACCT_NUM = 262144,
    QRY_HOST_NAME = 524288
};

// The most categories one -f or -r list may hold.
const int MAX_CATEGORIES = 32;

// ---------------------------------------------------------------- records

struct QVQ_JOB;
struct QVQ_STEP;

// A machine: name only for a step's machine list; in a node also its
// status in the step and the texts of its CPU usage.
struct QVQ_MACH {
    std::string name;
    std::string virtual_addr;
    std::string status;
    std::vector<std::string> task_cpu;
};

struct QVQ_TASK;

struct QVQ_TASK_INST {
    int id = 0;
    std::string state_name;
    bool has_machine = false;
    QVQ_MACH machine;  // name only
    std::vector<std::string> task_cpu;  // one entry
    QVQ_TASK* p_task = nullptr;
};

struct QVQ_NODE;

struct QVQ_TASK {
    std::string name;
    int parallel_type = 0;
    std::string executable, exec_args, exec_base, exec_path;
    std::string consumable_res_req;
    long long exec_size = 0;
    int task_inst_count = 0;
    std::vector<QVQ_TASK_INST> task_inst;
    QVQ_NODE* p_node = nullptr;
};

struct QVQ_ADAPTER_REQ {
    std::string name;
    std::string comm;
    int subsystem = 0;
    int sharing = 0;
    int comm_level = 0;
    int instances = 0;
    int rcxtblocks = 0;
    std::string format;  // the requirement's own text
};

// Hard before soft; byte limits in bytes, times in seconds, negative: none.
struct QVQ_LIMITS {
    long long cpu_hard_limit, cpu_soft_limit, data_hard_limit, data_soft_limit, core_hard_limit, core_soft_limit,
        file_hard_limit, file_soft_limit, rss_hard_limit, rss_soft_limit, stack_hard_limit, stack_soft_limit,
        hard_cpu_step_limit, soft_cpu_step_limit, hard_wall_clock_limit, soft_wall_clock_limit;
    int ckpt_time_hard_limit, ckpt_time_soft_limit;
    long long as_hard_limit, as_soft_limit, nproc_hard_limit, nproc_soft_limit, memlock_hard_limit,
        memlock_soft_limit, locks_hard_limit, locks_soft_limit, nofile_hard_limit, nofile_soft_limit;
};

struct QVQ_NODE {
    std::string name;
    int min_instances = 0;
    int max_instances = 0;
    std::string requirements;
    std::string preferences;
    int machine_count = 0;
    std::vector<QVQ_MACH> machine;
    int task_count = 0;
    std::vector<QVQ_TASK> task;
    QVQ_STEP* p_step = nullptr;
    std::string consumable_res_req;
};

struct QVQ_ID {
    int cluster = 0;
    int proc = 0;
    std::string from_host;
};

// A step's record; it holds a reference on the step object while it lives.
struct QVQ_STEP {
    QVQ_STEP();
    ~QVQ_STEP();
    QVQ_STEP(const QVQ_STEP&) = delete;
    QVQ_STEP& operator=(const QVQ_STEP&) = delete;

    QVQ_ID id;
    std::string name;
    int step_mode = 0;
    int mpich_job = 0;
    int step_type = 0;
    time_t dispatch_time = 0;
    time_t eligible_time = 0;
    time_t start_time = 0;
    time_t hold_until = 0;
    time_t completion_date = 0;
    int completion_code = 0;
    int flags = 0;
    int status = 0;
    int machine_count = 0;
    std::vector<QVQ_MACH> machine;  // empty with the medium listing
    std::string tracker, tracker_args;
    int start_count = 0;
    std::string umask;
    int sharing = 0;
    std::string dependency, dstgDependency, task_geometry;
    int bulkxfer = 0;
    int adapter_req_count = 0;
    std::vector<QVQ_ADAPTER_REQ> adapter_req;
    std::string blocking;
    std::unique_ptr<QVQ_LIMITS> limits;
    std::string env, parallel_path;
    int hold = 0;
    int restart_on_same_nodes = 0, restart_from_checkpoint = 0;
    std::string ckpt_dir, ckpt_file, ckpt_execute_dir;
    int large_page = 0;
    int preemptable = 0;
    int preempt_wait_count = 0;
    std::string rset, mcm_affinity_options, task_affinity;
    int cpus_per_core = 0, parallel_threads = 0;
    int coschedule = 0;
    int smt_required = 2;
    int harlune_job = 0, harlune_jobID = 0;
    int fan_out = 0;
    int userxfer = 0;
    int trace = 0;
    std::string topology_group, topology_require;
    int island_count[2] = {0, 0};
    int ckpt_interval = 0;
    int energy_on = 0;
    std::string power_policy_tag;
    int power_cpu_freq = 0;
    double estimated_power = 0;
    int estimated_time = 0;
    int perf_degradation = 0;
    int energy_sav_pct = 0;
    std::string account;
    std::string jobclass;
    std::string comment;
    std::string err, in, out, iwd, shell, group_name, notify_user;
    long long image_size = 0;
    int checkpoint = 2;
    int notification = 4;
    int restart = 0;
    time_t start_date = 0;
    std::string cluster_option;
    std::string psid;
    int node_count = 0;
    std::vector<QVQ_NODE> node;  // empty with the medium listing
    QVQ_JOB* p_job = nullptr;
    RefHold<Step> step_obj;
};

// A job's record with its steps; it holds a reference on the job object.
struct QVQ_JOB {
    QVQ_JOB();
    ~QVQ_JOB();
    QVQ_JOB(const QVQ_JOB&) = delete;
    QVQ_JOB& operator=(const QVQ_JOB&) = delete;

    int version = 10;
    int number = 0;
    std::string name;
    std::string schedd_host;
    std::string submit_host;
    time_t q_date = 0;
    time_t completion_date = 0;
    int job_type = QVQJ_SERIAL;
    std::string uname;
    int uid = 0;
    std::string gname;
    int gid = 0;
    int api_port = 0;
    int step_count = 0;
    std::vector<std::unique_ptr<QVQ_STEP>> step;  // a slot may be empty
    RefHold<Job> job_obj;
    int job_queue_key = 0;
    std::string scheduler_id;
};

// The brief records of the standard, -f and -r listings: only the fields
// those listings print, made from each job as the answer is decoded (the
// job objects go as soon as their records are made).
struct QVQ_BRIEF_JOB {
    int number = 0;
    std::string name, schedd_host, uname, gname;
    time_t q_date = 0;
};

struct QVQ_BRIEF_STEP {
    QVQ_ID id;
    const QVQ_BRIEF_JOB* p_job = nullptr;
    std::string name;
    int status = 0, flags = 0, step_mode = 0, mpich_job = 0, completion_code = 0, machine_count = 0;
    time_t dispatch_time = 0, completion_date = 0, start_date = 0;
    long long image_size = 0;
    std::string jobclass, group_name, account, psid, cluster_option, first_machine;
};

// The job's brief record and those of its steps, appended (a step that
// cannot be read has none); the steps point into `jobs`, which must not move.
void Create_QVQ_BRIEF(Job* job, std::deque<QVQ_BRIEF_JOB>& jobs, std::deque<QVQ_BRIEF_STEP>& steps);

// The QVQS_ bits of a step from its own values and those of its variables.
int StepFlagBits(int step_type, int step_mode, int step_flags, int checkpointing, int sharing, int checkpoint,
                 int vars_flags);

// Reads jobs of an answer from their wire form straight into brief records,
// with no job, step, node or machine objects: the same records
// Create_QVQ_BRIEF makes of the decoded job, for the attributes a job
// answer carries (list merging included). An attribute the records do not
// use is read as the job model's own class reads it, so what fails to decode
// there fails here too.
class BriefJobDecoder {
public:
    BriefJobDecoder();
    ~BriefJobDecoder();
    BriefJobDecoder(const BriefJobDecoder&) = delete;
    BriefJobDecoder& operator=(const BriefJobDecoder&) = delete;

    // One job, its type id already read: its records appended, 1; 0 when it
    // cannot be read, nothing appended.
    int decode(QvStream& s, std::deque<QVQ_BRIEF_JOB>& jobs, std::deque<QVQ_BRIEF_STEP>& steps);

    struct RawStep;
    struct Scratch;

private:
    int decodeStepList(QvStream& s);
    int decodeStep(QvStream& s, RawStep& r);
    int decodeVars(QvStream& s, RawStep& r);
    int decodeNode(QvStream& s, RawStep& r);
    int decodeCredential(QvStream& s);
    const std::string& resolvedMachine(const std::string& name);

    std::vector<std::unique_ptr<RawStep>> raw_;  // reused from job to job
    size_t used_ = 0;                            // the raw steps of the job being read
    std::unique_ptr<Scratch> scratch_;
    std::string job_id_, job_name_, schedd_host_, uname_, gname_;
    int job_number_ = 0;
    long q_date_ = 0;
    std::vector<std::pair<std::string, std::string>> machines_;  // wire name, listed name
    std::vector<std::string> listed_;                            // a step's machines, each once
};
// The attribute ids the brief records are made of: what a job query for
// those listings names.
std::vector<int> BriefJobAttributes();

std::unique_ptr<QVQ_JOB> Create_QVQ_JOB(Job* job, int medium);
// A byte count with its unit ("512 b", "1.500 kb", "2.000 gb").
std::string AbbreviatedByteFormat3(long long bytes);
std::unique_ptr<QVQ_STEP> Create_QVQ_STEP(Step* step, QVQ_JOB* job, int medium);

// ---------------------------------------------------------------- program values

extern int W_option;
// Set by the client library, never by the command (0 unless it does).
extern int query_main;
extern int Cmd_Debug;
extern int query_all_jobs;
extern int first_trip;
extern DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];
void set_rc(int rc);
int get_rc();

// ---------------------------------------------------------------- listings

void init_default_disp_recs();
// The listing of a job query; the lines of the standard listing are sorted
// and printed at its end.
void DisplayJobInfo(Job** jobs, int count, int* cats, int ncats, int major, int daemon, int medium);
void DisplayStepStandard(int show, QVQ_STEP* step, int daemon);
void DisplayStepStandard(int show, const QVQ_BRIEF_STEP* step, int daemon);
// The standard, -f and -r listings of a job query read as it streams: the
// query, with its filters, asks for the attributes those listings print, and
// each job's brief records are made as it arrives. An answer that cannot be
// read ends the command before anything is printed.
void DisplayJobStream(QvrConnection* conn, QvrQuery** query, int nfilters, qvr_query_filter* filters, int* cats,
                      int ncats, int major, int daemon);
// The status text: kind 1 the long text, else the short one; `running` and
// `idle` (may be null) tell the indications.
const char* GetStepStatus(int state, int flags, int kind, int* running, int* idle, const std::string& psid);
const char* CreateIdString(QVQ_STEP* step, int whole, int job_part, int step_part);
const char* CreateIdString(const QVQ_BRIEF_STEP* step, int whole, int job_part, int step_part);
const char* trunc_string(const char* text, int n);
void DisplayQueryStatusLines();
void FreeQueryStatusLines();
void NewLine();
void printLine(const std::string& line);

// ---- user formats
int CheckUserFormat(const char* keyword, const int* codes, int ncodes, int* code);
// Reads the %-words at the cursor into `codes` (at most MAX_CATEGORIES):
// 0, or -1 for an invalid or repeated category, for no category, or for more
// categories than fit (every category past the bound is refused).
int GetUserFormatList(char*** cursor, int* codes, int* count);
void Display_F_Format(int show, QVQ_STEP* step, const int* codes, int ncodes);
void Display_F_Format(int show, const QVQ_BRIEF_STEP* step, const int* codes, int ncodes);
void Display_R_Format(QVQ_STEP* step, const int* codes, int ncodes);
void Display_R_Format(const QVQ_BRIEF_STEP* step, const int* codes, int ncodes);
int z_imax(long long value, long long cap);
const char* CreateTimeString(time_t t, int format);

// ---- long listing
void DisplayStepLong(int show, QVQ_STEP* step, int medium, QVQ_JOB* job);

// ---- summary and workload statistics
void DisplayJobSummaryInfo(QvrConnection* conn, void** objs, int count, int minor);
int ProcessZrcStat(QvrConnection* conn, char** hosts, char** steps);
int ProcessJobsForZrcStat(QvrConnection* conn, Job** jobs);

int qvrq_main(int argc, char** argv);

}  // namespace qvrq

#endif
