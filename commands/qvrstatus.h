// qvrstatus: the records, column table and listing routines of the machine
// status command, shared by its main routine and its listings.
#ifndef QV_QVRSTATUS_H
#define QV_QVRSTATUS_H

#include <vector>
#include <nl_types.h>

#include <cstdint>

#include "Context.h"
#include "HostNameIndex.h"
#include "QvString.h"
#include "Vector.h"
#include "cmdutil.h"

class Element;
class QvAdapter;
class QvCluster;
class QvMachine;
class QvMachineGroup;
class QvRegion;
class QvrConnection;

// ---------------------------------------------------------------- formats

enum DisplayFormat {
    STATUS_SHORT_FORMAT = 0,
    STATUS_LONG_FORMAT = 1,
    STATUS_USER_F_FORMAT = 2,
    STATUS_USER_R_FORMAT = 3,
    STATUS_ADAPTER_LONG_FORMAT = 4,
    STATUS_MACH_RES_FORMAT = 5,
    STATUS_MACH_MCM_FORMAT = 6,
    STATUS_REGION_MGR_FORMAT = 7,
    STATUS_SUPER_FORMAT = 8
};

// A machine's schedd state.
enum ScheddState {
    scheddRunning = 0,
    scheddDrained = 1,
    scheddDraining = 2,
    scheddFlushed = 3,
    scheddFlushing = 4,
    scheddShudownWhenDrained = 5,
    scheddShudownWhenFlushed = 6,
    scheddDown = 7
};

// The columns of every listing (indexes of dispRecs).
enum DispSpecs {
    DSP_STD_MACHINE_NAME,
    DSP_STD_SCHEDD_AVAIL,
    DSP_STD_JOBS_INQ,
    DSP_STD_JOBS_DISPATCH,
    DSP_STD_STARTD_STATE,
    DSP_STD_LOAD_AVERAGE,
    DSP_STD_KBDD_IDLE,
    DSP_STD_ARCHITECTURE,
    DSP_STD_OP_SYS,
    DSP_STD_SUPER_NODE,
    DSP_CR_MACHINE_NAME,
    DSP_CR_CONSUMABLE_RES,
    DSP_CAT_MACHINE_NAME,
    DSP_CAT_SCHEDD_AVAIL,
    DSP_CAT_STARTD_AVAIL,
    DSP_CAT_SCHEDD_STATE,
    DSP_CAT_STARTD_STATE,
    DSP_CAT_JOBS_INQ,
    DSP_CAT_JOBS_DISPATCH,
    DSP_CAT_JOBS_RUNNING,
    DSP_CAT_LOAD_AVERAGE,
    DSP_CAT_KBDD_IDLE,
    DSP_CAT_OP_SYS,
    DSP_CAT_ARCHITECTURE,
    DSP_CAT_VIRT_MEMORY,
    DSP_CAT_REAL_MEMORY,
    DSP_CAT_AVAIL_DISK,
    DSP_CAT_NO_OF_CPUS,
    DSP_CAT_CUSTOM_METRIC,
    DSP_CLUSTER_STATE_DOWN,
    DSP_CLUSTER_STATE_DRAINED,
    DSP_CLUSTER_STATE_DRAINING,
    DSP_CLUSTER_STATE_FLUSH,
    DSP_CLUSTER_STATE_SUSPEND,
    DSP_CLUSTER_STATE_ALTERNATE,
    DSP_CLUSTER_COL1,
    DSP_CLUSTER_COL2,
    DSP_CLUSTER_MACHINE_NAME,
    DSP_CLUSTER_SCHEDD_STATE,
    DSP_CLUSTER_STARTD_STATE,
    DSP_CLUSTER_REGION_MANAGER_STATE,
    DSP_MACHINE_GROUP_NAME,
    DSP_MACHINE_GROUP_SCHEDD,
    DSP_MACHINE_GROUP_INQ,
    DSP_MACHINE_GROUP_ACT,
    DSP_MACHINE_GROUP_STARTD,
    DSP_MACHINE_GROUP_RUN,
    DSP_MACHINE_GROUP_NUMBER_OF_MACHINES,
    DSP_MACHINE_GROUP_COL1,
    DSP_MACHINE_GROUP_COL2,
    DSP_MACHINE_GROUP_COL3,
    DSP_MACHINE_GROUP_COL4,
    DSP_SUPER_NODE_NAME,
    DSP_SUPER_SEGMENT_NAME,
    DSP_SUPER_SHUFFLE_NAME,
    DSP_SUPER_SECTOR_NAME,
    DSP_SUPER_NUMBER_OF_MACHINES,
    DSP_SUPER_IDLE,
    DSP_LAST_SPEC
};

// ---------------------------------------------------------------- records

// One machine of the short listings. Allocated zeroed; owns its texts.
struct MACH_STATUS_SHORT {
    char* name;
    int schedd_avail;
    int startd_avail;
    char* schedd_state;
    int schedd_jobq;
    int jobs_scheduled;
    char* startd_state;
    int startd_jobs_running;
    double load_avg;
    int kbd_idle;
    char* arch;
    char* op_sys;
    int f_switch_windows;
    int64_t virt_mem;
    int64_t real_mem;
    int64_t exe_disk;
    int max_tasks;
    int cpus;
    int custom_metric;
    char* consumable_res;
    char* cluster_name;
    char* mcms;
    char* rset_sup_type;
    int supernode;
};

struct CLUSTER_STATUS_SHORT {
    int total_machine;
    int absent_machine;
    int schedd_total;
    int schedd_avail;
    int job_steps_in_queue;
    int startd_total;
    int startd_avail;
    int tasks_running;
    int region_total;
    int active_region_manager;
    char* central_manager;
    char* resource_manager;
    int startd_down;
    int startd_drained;
    int startd_draining;
    int startd_flush;
    int startd_suspend;
    int schedd_down;
    int schedd_drained;
    int schedd_draining;
    int region_manager_down;
    int region_manager_alternate;
    int startd_standby;
};

struct MACHINE_GROUP_STATUS_SHORT {
    char* machine_group_name;
    int schedd_avail;
    int schedd_total;
    int schedd_total_job_steps;
    int jobs_scheduled;
    int startd_avail;
    int startd_total;
    int startd_total_running_tasks;
    int number_of_machines;
};

// One machine of the long listing. Cleared before each fill; owns its texts.
struct MACH_STATUS_LONG {
    char* name;
    int startd_jobs_running;
    int schedd_avail;
    int startd_avail;
    char* startd_state;
    char* op_sys;
    char* arch;
    int f_switch_windows;
    char* full_name;
    char* start_expr;
    char* suspend_expr;
    char* continue_expr;
    char* vacate_expr;
    char* kill_expr;
    char* machine_mode;
    char* mach_prio;
    char* sys_prio;
    int64_t virt_mem;
    int entered_cur_state;
    int64_t exe_disk;
    int kbd_idle;
    int64_t tmp;
    double load_avg;
    int64_t free_real_memory;
    int64_t pages_freed;
    int64_t pages_scanned;
    int64_t pages_paged_in;
    int64_t pages_paged_out;
    int64_t large_page_size;
    int64_t large_page_count;
    int64_t large_page_free;
    int64_t total_real_mem;
    char* config_classes;
    char* avail_classes;
    char* draining_classes;
    char* drained_classes;
    char* pool_list;
    char* switchConnectivity;
    char* adapter_list;
    char* feature_list;
    char* consumable_res;
    char* mcms;
    char* rset_sup_type;
    int64_t real_mem;
    int max_tasks;
    int max_dstg_tasks;
    int prestarted_starters;
    int config_time_stamp;
    int cpus;
    double speed;
    char* subnet;
    double master_mach_prio;
    int custom_metric;
    int schedd_running;
    int schedd_pending;
    int schedd_starting;
    int schedd_idle;
    int schedd_unexpanded;
    int schedd_held;
    int schedd_removed;
    int schedd_removed_pending;
    int schedd_completed;
    int dependent_notrun;
    int schedd_jobq;
    char* schedd_state;
    int time_stamp;
    char* step_ids;
    char* cluster_name;
    char* smt_state;
    int adapter_heartbeat_interval;
    int adapter_heartbeat_retries;
    char* region;
    char* machine_group;
    int collective_groups;
    char* topology_group;
    char* island;
    char* supported_power_frequency;
    int current_power_frequency;
    int energy_aware_enabled;
    char* power_state;
    char* power_policy;
};

// One frequency's energy coefficients (kHz and the six factors).
struct ENERGY_COEFFICIENTS {
    double power_frequency;
    double power_factor_a;
    double power_factor_b;
    double power_factor_c;
    double power_factor_d;
    double power_factor_e;
    double power_factor_f;
};

struct ENERGY_COEFFS_STATUS {
    ENERGY_COEFFICIENTS* energy_coefficients;
    int count;
};

// One machine of the adapter listing (-a).
struct ADAPTER_STATUS_LONG {
    char* name;
    char* adapter_list;
};

struct CLUSTER_STATUS_LONG {
    char** unavailable_machine_names;
    char** unavailable_machine_schedd_states;
    char** unavailable_machine_startd_states;
    char** absent_machine_names;
    char* central_manager;
    char* resource_manager;
    char* cluster_name;
};

// One machine group of the long listing; reused for every group.
struct MACHINE_GROUP_STATUS_LONG {
    char* name;
    char* machine_list;
    int number_of_machines;
    char* configured_classes;
    char* pool;
    char* feature;
    int max_starters;
    int max_dstg_starters;
    int prestarted_starters;
    double speed;
    char* machine_mode;
    int reservation_permitted;
    char* region;
    char* explicitly_defined;
    int startd_avail;
    char* state;
    int running_tasks;
    int schedd_avail;
    char* schedd_state;
    int schedd_running;
    int pending;
    int starting;
    int idle;
    int unexpanded;
    int held;
    int removed;
    int remove_pending;
    int completed;
    int total_jobs;
    int running_steps;
    char* island;
};

struct REGION_STATUS {
    char* name;
    char* active_region_mgr;
};

// One topology group (supernode_007, segment_002, ...).
struct SUPER_STATUS {
    char* group;
    int machs_num;
    int idle_machs;
};

enum { ACROSS_SUPER_DIMENSIONS = 3, ACROSS_SUPER_SLOTS = 6, SUPER_NODE_SLOTS = 512 };

// The topology tables of one run: slot i of a row is the group numbered i.
struct SUPER_TABLES {
    SUPER_STATUS across[ACROSS_SUPER_DIMENSIONS][ACROSS_SUPER_SLOTS];
    SUPER_STATUS supernode[SUPER_NODE_SLOTS];
};

// One name of the cluster's machine list.
struct MACH_STATUS_SUMMARY {
    char* name;
    int schedd_avail;
    int startd_avail;
    int submit_only;
    int schedd_jobq;
    int startd_jobs_running;
    int resd_present;
};

// The counts come from the resource manager's answer: they are added in 64
// bits and each total is printed clamped to the int range.
struct ARCH_OPSYS_SUMMARY {
    char* arch_opsys;
    int64_t machine_total;
    int64_t schedd_jobq_total;
    int64_t startd_jobs_running_total;
};

// ---------------------------------------------------------------- program values

extern int W_option;
extern int T_option;
extern int Cmd_Debug;
extern string ResourceManager;
extern char* activeResd;
extern nl_catd catd;
extern DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];
extern int ShortFormat_wide;
extern int F_FORMAT_load_avg_large;
extern int F_FORMAT_virt_mem_64;
extern int F_FORMAT_real_mem_64;
extern int F_FORMAT_exe_disk_64;
extern int resources_from_startd;
extern int resource_generated;
extern int some_startd_is_down;

// The architecture/operating-system table's bookkeeping.
extern int cur_len;
extern int max_len;
extern int arch_first_call;

// ---------------------------------------------------------------- column tables and records

void init_default_disp_recs();
void init_default_cluster_disp_recs();
void init_default_machine_group_disp_recs();
void init_default_across_supernode_disp_recs();
void init_default_supernode_disp_recs();

// A column's title from the catalogue (the default title without one).
const char* disp_title(DISPLAY_RECORD* rec);
// `line` gets the column's title, the column widened to it first.
void append_title(string& line, DISPLAY_RECORD* rec, AdjustType adjust);
// `line` gets `text` formatted to the column.
void append_cell(string& line, DISPLAY_RECORD* rec, const char* text, AdjustType adjust);
void append_number(string& line, DISPLAY_RECORD* rec, int value, AdjustType adjust);
// Prints one listing line ("%1$s\n", catalogue set 17 number 6).
void print_line(const char* text);
// While one lives, the lines print_line is given are gathered and handed to
// the printer many at a time (at most 32 KiB, and when it goes or the
// command exits): the same bytes, without a printer call per line. Only
// where nothing but print_line prints in between.
class ListingLines {
public:
    ListingLines();
    ~ListingLines();
    ListingLines(const ListingLines&) = delete;
    ListingLines& operator=(const ListingLines&) = delete;

private:
    bool owner = false;
};

void CreateMachStatusShort(QvMachine* machine, MACH_STATUS_SHORT* rec, const string& cluster_name);

// A machine of a machine query's answer as the short, -f and -r listings
// read it: the attributes those listings print (MachStatusShortAttributes)
// decoded straight into its fields, every other attribute passed over. The
// fields a machine's reply leaves out keep the values of a new machine.
class MachineRow : public Context {
public:
    MachineRow();
    QV_Type sub_type() override { return QV_MachineType; }
    using Context::type_name;
    const char* type_name() const override { return "MachineRow"; }
    int decode(QV_Specification id, QvStream& s) override;
    // Back to the values of a new machine, for the next machine of an answer.
    void reset();

    const string& getName() const { return name; }
    int get_schedd_state() const { return schedd_state; }
    const string& get_startd_state() const { return startd_state; }
    int get_startd_running() const { return startd_running; }
    double get_load_average() const { return load_average; }
    int get_keyboard_idle() const { return keyboard_idle; }
    const string& get_architecture() const { return architecture; }
    const string& get_opsys() const { return opsys; }
    int get_schedd_total_jobs() const { return schedd_total_jobs; }
    int get_schedd_pending() const { return schedd_pending; }
    int get_schedd_remove_pending() const { return schedd_remove_pending; }
    int get_schedd_running() const { return schedd_running; }
    int get_schedd_starting() const { return schedd_starting; }
    long get_swap_space() const { return swap_space; }
    long get_real_memory() const { return real_memory; }
    long get_disk() const { return disk; }
    int get_cpus() const { return cpus; }
    int get_custom_metric() const { return custom_metric; }
    int get_super_node() const { return super_node; }
    int get_super_segment() const { return super_segment; }
    int get_shuffle_exchange_segment() const { return shuffle_exchange_segment; }
    int get_sector() const { return sector; }

private:
    string name, startd_state, architecture, opsys;
    int schedd_state, startd_running, keyboard_idle, schedd_total_jobs, schedd_pending, schedd_remove_pending,
        schedd_running, schedd_starting, cpus, custom_metric, super_node, super_segment, shuffle_exchange_segment,
        sector;
    double load_average;
    long swap_space, real_memory, disk;
};

// The short record of a machine row; what the row does not carry (its
// consumable resources and MCMs) is what a new machine shows.
void CreateMachStatusShort(const MachineRow* machine, MACH_STATUS_SHORT* rec, const string& cluster_name);
// The same record in one block, its texts inside it: freed with std::free
// alone (never with FreeMachStatusShort), and its texts never replaced.
MACH_STATUS_SHORT* NewMachStatusShort(const MachineRow* machine, const string& cluster_name);
int AppendToArchOpsysSummary(const MachineRow* machine, ARCH_OPSYS_SUMMARY*** table);
// The machine attributes that the short listing (format
// STATUS_SHORT_FORMAT) or the -f and -r listings (STATUS_USER_F_FORMAT,
// STATUS_USER_R_FORMAT), the summary under them and, with `topology`, the -T
// filter read of each machine (which comes with its name): what their
// machine query asks for.
std::vector<int> MachStatusShortAttributes(int format, int topology);
// Frees the record's texts (not the record).
void FreeMachStatusShort(MACH_STATUS_SHORT* rec);
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** recs, int count);
void DisplayShortFormat(int show, MACH_STATUS_SHORT* rec);
int Name_Comp(const void* a, const void* b);
// Sorts the records into Name_Comp's order, records that compare equal
// keeping the order they came in (as a stable sort with Name_Comp would).
void SortByName(MACH_STATUS_SHORT** recs, int count);
const char* ShortenState(const char* state);
const char* ScheddStateText(int state);

int p_imax(int v, int limit);
int z_imax(int v, int limit);
int64_t z_imax64(int64_t v, int64_t limit);
double p_dmax(double d, double limit);
const char* p_ndec(double d);

int isMachineHasIBswitchAdapters(QvMachine* machine);
int MachineHasAggregateAdapter(QvMachine* machine);
char* VectorStringToChar3(Vector<string>* list, int separator);

void NewLine();
[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();

// ---------------------------------------------------------------- aggregate views

void CreateClusterStatusShort(QvCluster* cluster, CLUSTER_STATUS_SHORT* rec, string cluster_name, QvRegion** regions,
                              QvrConnection* connection);
void DisplayClusterShortFormat(int show, CLUSTER_STATUS_SHORT* rec);
void CreateMachineGroupStatusShort(QvMachineGroup* group, MACHINE_GROUP_STATUS_SHORT* rec, QvrConnection* connection);
void CreateMachineGroupStatusShort(Vector<QvMachine*> machines, MACHINE_GROUP_STATUS_SHORT* rec,
                                   QvrConnection* connection);
void DisplayMachineGroupShortFormat(int show, MACHINE_GROUP_STATUS_SHORT* rec);

// Counts a machine into the topology tables.
void AddToAcrossSuperTable(SUPER_TABLES* tables, QvMachine* machine);
void AddToSuperTable(SUPER_TABLES* tables, QvMachine* machine);
void FreeSuperTables(SUPER_TABLES* tables);

MACH_STATUS_SUMMARY** CreateMachStatusSummary(QvCluster* cluster);
// The summary records by host name, so that marking every
// answered machine is not quadratic in the size of the cluster.
class MachStatusSummaryIndex {
public:
    explicit MachStatusSummaryIndex(MACH_STATUS_SUMMARY** summary);
    // The first record (in table order) whose name matches `name` as a host name.
    MACH_STATUS_SUMMARY* find(const char* name) const;

private:
    HostNameIndex names_;
    std::vector<MACH_STATUS_SUMMARY*> records_;
};

// Marks the summary record of `rec` present (with `index` when given, else by
// walking the table); a machine without one is added to `not_listed`.
void UpdateMachStatusSummary(MACH_STATUS_SHORT* rec, MACH_STATUS_SUMMARY** summary, Vector<string>* not_listed,
                             const MachStatusSummaryIndex* index = nullptr);
int AppendToArchOpsysSummary(QvMachine* machine, ARCH_OPSYS_SUMMARY*** table);
void DisplaySummary(MACH_STATUS_SUMMARY** summary, ARCH_OPSYS_SUMMARY** arch, Vector<string>* not_listed,
                    string cluster_name, QvCluster* cluster);
void FreeMachStatusSummary(MACH_STATUS_SUMMARY** summary);
void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY** table);

// The long machine listing (-l at machine level); `region` is the region
// the machine is the active region manager of, or none.
void CreateMachStatusLong(QvMachine* machine, MACH_STATUS_LONG* rec, string cluster_name, QvCluster* cluster,
                          QvRegion* region, QvrConnection* connection);
void DisplayLongFormat(MACH_STATUS_LONG* rec);
void FreeMachStatusLong(MACH_STATUS_LONG* rec);
// The adapter's one-line text: name(network type,interface,address,state).
string AdapterDisplayText(QvAdapter* adapter);
// "network id:connected" of each switch network, joined by ",".
void MachineConnectivityInfo(QvMachine* machine, string& text);
// A byte count with a unit abbreviation.
string AbbreviatedByteFormat2(int64_t bytes);
void CreateAdapterStatusLong(QvMachine* machine, ADAPTER_STATUS_LONG* rec);
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* rec);
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* rec);

// The energy coefficients (-e) of a cluster or of its coefficients object.
void CreateEnergyCoeffsStatusShort(Element* object, ENERGY_COEFFS_STATUS* rec, string cluster_name);
void DisplayEnergyCoeffsStatusShort(int show, ENERGY_COEFFS_STATUS* rec);
void FreeEnergyCoeffsStatus(ENERGY_COEFFS_STATUS* rec);

// The topology tables (-L super, -L across_super); `table` 0 super
// segments, 1 shuffle-exchange segments, 2 sectors.
void DisplaySuperFormat(int show, SUPER_STATUS* status);
void DisplayAcrossSuperFormat(int show, SUPER_STATUS* status, int table);

// The long machine group listing (-l at machine group level).
void CreateMachineGroupStatusLong(QvMachineGroup* group, MACHINE_GROUP_STATUS_LONG* rec, QvrConnection* connection);
void DisplayMachineGroupLongFormat(MACHINE_GROUP_STATUS_LONG* rec);
void FreeMachineGroupStatusLong(MACHINE_GROUP_STATUS_LONG* rec);

// The long cluster report (-l at cluster level).
void CreateClusterStatusLong(QvCluster* cluster, CLUSTER_STATUS_LONG* rec, string cluster_name,
                             QvrConnection* connection);
void DisplayClusterLongFormat(int show, CLUSTER_STATUS_LONG* rec, QvRegion** regions);
// Frees the record's texts and lists (not the record).
void FreeClusterStatusLong(CLUSTER_STATUS_LONG* rec);

// The host of the resource manager the connection talks to refreshes activeResd.
void RefreshActiveResd();

void DisplayRegionFormat(REGION_STATUS* status);

// ---------------------------------------------------------------- user formats (-f, -r)

enum UserFormatFlags {
    STATUS_MACHINE_NAME = 1,
    STATUS_SCHEDD_AVAIL = 2,
    STATUS_STARTD_AVAIL = 4,
    STATUS_SCHEDD_STATE = 8,
    STATUS_STARTD_STATE = 16,
    STATUS_JOBS_INQ = 32,
    STATUS_JOBS_DISPATCH = 64,
    STATUS_LOAD_AVERAGE = 128,
    STATUS_KBDD_IDLE = 256,
    STATUS_OP_SYS = 512,
    STATUS_ARCHITECTURE = 1024,
    STATUS_FREE_WINDOWS = 2048,
    STATUS_VIRT_MEMORY = 4096,
    STATUS_REAL_MEMORY = 8192,
    STATUS_AVAIL_DISK = 16384,
    STATUS_NO_OF_CPUS = 32768,
    STATUS_CUSTOM_METRIC = 65536
};

// Room of the category code list.
enum { USER_FORMAT_CODES = 32 };

// 0 valid, -1 no such keyword (code -1), -2 among the first n codes already.
int CheckUserFormat(const char* word, int* codes, int n, int* code);
// Reads the %-keywords at the cursor into `codes` (room for USER_FORMAT_CODES);
// each bad keyword is reported. 0 or -1.
int GetUserFormatList(char*** cursor, int* codes, int* count);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** recs, int count);
void DisplayUser_F_Format(int show, int* codes, int count, MACH_STATUS_SHORT* rec);
void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* rec);

// ---------------------------------------------------------------- resources and MCMs (-R, -M)

// The machine column of -R and -M: cut to 30 with "-", "#" when the startd is down.
string MachineColumnText(MACH_STATUS_SHORT* rec, int limit_with_W);
void DisplayMCMFormat(MACH_STATUS_SHORT* rec);
void DisplayMachineResourceFormat(int show, MACH_STATUS_SHORT* rec);
// The footnotes under -R, from the command-wide marks.
void DisplayResourceFootnotes();

#endif
