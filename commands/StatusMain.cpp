// The main routine of qvrstatus: the two option passes with their declared
// conflicts, the query sequence, and the listings as rows (the query of
// each, the record of one object, the printing and freeing of its records).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Catalog.h"
#include "CommandKit.h"
#include "Dprintf.h"
#include "Machine.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvGetOpt.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvPaths.h"
#include "QvRegion.h"
#include "QvrApi.h"
#include "ResourceManagerApiProcess.h"
#include "VersionLine.h"
#include "qvrstatus.h"

int qvrstatus_main(int argc, char** argv);

namespace {

char program_name[] = "qvrstatus";

// The messages of a bad command line go to standard error, the listing and
// the answers to -?, -H and -v to standard output.
using cmdkit::toErrors;
using cmdkit::toOutput;

// The usage line: on standard output when asked for (-?), on standard error
// after a usage error.
[[noreturn]] void usage(int code) {
    if (code) toErrors();
    else toOutput();
    dprintfx(3,
             "%1$s: Usage: qvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-f category_list] [-r "
             "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n",
             MyName);
    std::exit(code);
}

[[noreturn]] void extendedHelp() {
    static const char* const paragraphs[][8] = {
        {"Options:"},
        {"-?  Provides a short usage message."},
        {"-H  Provides extended help information."},
        {"-v  Outputs the name of the command, release number, service level,",
         "service level date, and operating system used to build the command."},
        {"-W  Specifies that the width of columns in tabular output will be", "increased to fit widest entry."},
        {"-d  Displays the current list of regions and its region managers for", "the cluster."},
        {"-R  Displays status of consumable resources associated with", "selected machines."},
        {"-M  Displays status of MCMs associated with the selected machines."},
        {"-l  Specifies that a long listing be generated for each machine for", "which status is requested."},
        {"-a  Displays status of the the actual physical adapters on each machine."},
        {"-L  Selects the level of detail to be displayed."},
        {"-e  Displays energy coefficients of the cluster."},
        {"-f category_list"},
        {"Specifies that a short listing consisting of fields specified in",
         "category list be generated for each machine for which status is",
         "requested. Each category that you specify must be preceded by", "a percent sign. This flag allows you to create a customized",
         "version of the standard qvrstatus listing. The category list is a",
         "blank delimited list and can be any combinations and permutations", "of the following categories:"},
        {},  // the category lines
        {"-r category_list"},
        {"Specifies that a short raw listing consisting of fields",
         "specified in category list be generated for each machine for which",
         "status is requested. The supported categories of -r option are the",
         "same as those associated with the -f option."},
        {"hostlist"},
        {"Is a blank-delimited list of machine names."},
        {"NOTE: -e is mutually exclusive from all the other options."},
        {"NOTE: -l, -f, -r, -R, -M options are mutually exclusive."},
        {"NOTE: -L is mutually exclusive from -R, -F, -M, -a, -C, -P, -f, -r options."}};
    static const struct {
        const char* keyword;
        const char* text;
        const char* more;
    } categories[] = {{"n", "Machine Name", nullptr},
                      {"sca", "Schedd Availability", nullptr},
                      {"sta", "Startd Availability", nullptr},
                      {"scs", "State of the schedd daemon", nullptr},
                      {"sts", "State of the startd daemon", nullptr},
                      {"inq", "Number of jobs in the queue that are", "scheduled from this machine"},
                      {"act", "Number of jobs that the schedd has dispatched", nullptr},
                      {"l", "Berkeley one-minute load average", nullptr},
                      {"i", "Number of seconds since keyboard or mouse", "activity was detected"},
                      {"o", "OpSys. Operating System", nullptr},
                      {"a", "Arch. Hardware Architecture", nullptr},
                      {"v", "Free virtual memory. Available swap space", nullptr},
                      {"d", "Available disk space in Quovane execute directory", nullptr},
                      {"m", "Physical memory", nullptr},
                      {"cpu", "Number of CPUs on this machine", nullptr},
                      {"cm", "CustomMetric", nullptr}};
    const char* indent = "                ";
    string text =
        "%1$s: Usage: qvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-f category_list] [-r "
        "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n\n";
    int n = (int)(sizeof paragraphs / sizeof paragraphs[0]);
    for (int p = 0; p < n; ++p) {
        if (p > 0 && !(paragraphs[p - 1][0] && std::strncmp(paragraphs[p - 1][0], "-M ", 3) == 0)) text += "\n";
        if (!paragraphs[p][0]) {
            for (const auto& c : categories) {
                text += indent;
                text += "%%";
                text += c.keyword;
                for (int pad = 1 + (int)std::strlen(c.keyword); pad < 8; ++pad) text += " ";
                text += c.text;
                text += "\n";
                if (c.more) {
                    text += indent;
                    text += "        ";
                    text += c.more;
                    text += "\n";
                }
            }
            continue;
        }
        for (int l = 0; l < 8 && paragraphs[p][l]; ++l) {
            text += indent;
            text += paragraphs[p][l];
            text += "\n";
        }
    }
    text += "\n\n";
    dprintfx(3, text.c_str(), MyName);
    std::exit(0);
}

[[noreturn]] void version() {
    printVersionLine(MyName);
    std::exit(0);
}

[[noreturn]] void unknownOption(const std::string& word) {
    toErrors();
    dprintfx(3, "%1$s: Unknown option %2$s.\n", MyName, word.c_str());
    usage(1);
}

// The code under which host words of the command line (words that are no
// option's) are marked seen.
constexpr int kHostWords = '+';

// The options each option does not go with, when one of them came before
// it; -h is also refused after -T, under -T's message.
const cmdkit::OptionConflict kConflicts[] = {
    {'l', "farRdM", "-l", "-f, -r, -R, -M, -d, -a"},
    {'a', "lfLrdRM", "-a", "-l, -f, -r, -R, -M, -d, -L"},
    {'d', "laLfrRMh", "-d", "-l, -a, -f, -r, -M, -R, -h, -L"},
    {'R', "laLfrdM", "-R", "-f, -r, -l, -a, -M, -d, -L"},
    {'M', "laLfrd", "-M", "-f, -r, -l, -a, -d, -L"},
    {'f', "laLrdRM", "-f", "-r, -l, -a, -R, -M, -d, -L"},
    {'r', "laLfdRM", "-r", "-f, -l, -R, -M, -d, -a, -L"},
    {'h', "d", "-h", "-d"},
    {'h', "T", "-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L"},
    {'T', "laLfrRMh", "-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L"},
    {0, nullptr, nullptr, nullptr}};

// -e goes with no other option and no host, whichever comes first: checked
// once the whole command line is read.
const cmdkit::OptionConflict kAfterPass[] = {
    {'e', "alLMhRdfrT+", "-e", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L"}, {0, nullptr, nullptr, nullptr}};

[[noreturn]] void conflict(const cmdkit::OptionConflict& row, int) {
    toErrors();
    dprintfx(0x83, 1, 32, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, row.shown, row.named);
    usage(1);
}

// The state of one run that the clean-up needs.
struct Run {
    QvrConnection* conn = nullptr;
    QvrQuery* query = nullptr;
    MACH_STATUS_SUMMARY** summary = nullptr;
    ARCH_OPSYS_SUMMARY** arch = nullptr;
};

// What the listing read stays in memory until the process ends: handing
// tens of thousands of machines back to the heap one by one only to exit
// costs more than the rest of the listing's bookkeeping. It stays reachable
// from here, so a leak checker at exit sees it held, not lost.
Run kept_at_exit;

[[noreturn]] void cleanupAndExit(Run& run) {
    kept_at_exit = run;
    run = Run();
    // The printers are let go: that writes out what they still buffer.
    cmdkit::releasePrinters();
    std::exit(0);
}

// One query; the error exits of the sequence are taken there.
void** runQuery(Run& run, int type, int nfilters, qvr_query_filter* filters) {
    return queryResourceManager(run.conn, &run.query, type, nfilters, filters);
}

// Whether the machine belongs to the topology group named `group`.
template <class M>
bool inTopologyGroup(const M* m, const string& group) {
    struct {
        const char* prefix;
        int number;
    } names[] = {{"supernode_", m->get_super_node()},
                 {"segment_", m->get_super_segment()},
                 {"shuffle_", m->get_shuffle_exchange_segment()},
                 {"sector_", m->get_sector()}};
    for (const auto& n : names) {
        if (n.number == -1) continue;
        char name[64];
        std::snprintf(name, sizeof name, "%s%03d", n.prefix, n.number);
        if (group == name) return true;
    }
    return false;
}

// The category list of -f or -r; a bad list ends the command.
void readCategories(QvGetOpt& opts, int* codes, int& count) {
    char** cursor = opts.list();
    count = 0;
    bool none = !cursor || !*cursor;
    if (!none && GetUserFormatList(&cursor, codes, &count) != 0) usage(1);
    if (none || count == 0) {
        dprintfx(0x83, 17, 89, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                 MyName);
        usage(1);
    }
}

template <class T>
T* zeroed() {
    T* p = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (!p) OutOfMemory();
    return p;
}

// ---------------------------------------------------------------- listings

// What one listing works with: the run's answer and settings, and the
// records it builds (one per object, or none for the listings printed as
// they are built).
struct Listing {
    Run* run = nullptr;
    DisplayFormat format = STATUS_SHORT_FORMAT;
    QueryLevel level = CLUSTER_LEVEL;
    bool have_hosts = false;
    QvRegion** regions = nullptr;
    QvCluster* config_cluster = nullptr;
    int* codes = nullptr;
    int ncodes = 0;
    string topology_group;
    int print_summary = 0;
    string cluster_name;
    Vector<QvMachine*> others{0, 5};
    Vector<string> not_listed{0, 5};
    MachStatusSummaryIndex* summary_index = nullptr;
    void** records = nullptr;  // the records built, `stored` of them
    int stored = 0;
    SUPER_TABLES* tables = nullptr;
};

enum QueryFilter { NO_FILTER, ENERGY_FILTER, HOST_FILTER };
enum Energy { NOT_ENERGY, ENERGY, EITHER };
constexpr int ANY_FORMAT = -1;

// One listing of the command: the format and level (and -e) that select it,
// the query of its objects, whether the query asks only for the attributes
// of the short machine listings, what it does before the query, the record
// of one object, the printing and the freeing of its records.
struct ListingRow {
    int format;
    QueryLevel level;
    Energy energy;
    int query_type;
    QueryFilter filter;
    bool few_attributes;
    void (*before)(Listing&);
    void* (*build)(Listing&, void* object);
    void (*print)(Listing&);
    void (*release)(Listing&);
};

// Frees `stored` records of type T, each with `inner` first.
template <class T>
void freeRecords(Listing& l, void (*inner)(T*)) {
    for (int i = 0; i < l.stored; ++i) {
        T* rec = static_cast<T*>(l.records[i]);
        if (inner) inner(rec);
        std::free(rec);
    }
}

template <class T>
T* record(Listing& l, int i) {
    return static_cast<T*>(l.records[i]);
}

// ---- cluster (short, energy, long)
void* buildClusterShort(Listing& l, void* object) {
    CLUSTER_STATUS_SHORT* rec = zeroed<CLUSTER_STATUS_SHORT>();
    CreateClusterStatusShort(static_cast<QvCluster*>(object), rec, l.cluster_name, l.regions, l.run->conn);
    return rec;
}

void printClusterShort(Listing& l) {
    init_default_cluster_disp_recs();
    for (int i = 0; i < l.stored; ++i) {
        if (i == 0) DisplayClusterShortFormat(SHOW_HEADER, record<CLUSTER_STATUS_SHORT>(l, i));
        DisplayClusterShortFormat(SHOW_INFO, record<CLUSTER_STATUS_SHORT>(l, i));
    }
}

void freeClusterShort(Listing& l) {
    freeRecords<CLUSTER_STATUS_SHORT>(l, [](CLUSTER_STATUS_SHORT* r) { std::free(r->resource_manager); });
}

void* buildEnergy(Listing& l, void* object) {
    ENERGY_COEFFS_STATUS* rec = zeroed<ENERGY_COEFFS_STATUS>();
    CreateEnergyCoeffsStatusShort(static_cast<Element*>(object), rec, l.cluster_name);
    return rec;
}

void printEnergy(Listing& l) {
    init_default_cluster_disp_recs();
    for (int i = 0; i < l.stored; ++i) {
        if (i == 0) DisplayClusterShortFormat(SHOW_HEADER, nullptr);
        DisplayEnergyCoeffsStatusShort(SHOW_INFO, record<ENERGY_COEFFS_STATUS>(l, i));
    }
}

void freeEnergy(Listing& l) { freeRecords<ENERGY_COEFFS_STATUS>(l, FreeEnergyCoeffsStatus); }

void* buildClusterLong(Listing& l, void* object) {
    CLUSTER_STATUS_LONG* rec = zeroed<CLUSTER_STATUS_LONG>();
    CreateClusterStatusLong(static_cast<QvCluster*>(object), rec, l.cluster_name, l.run->conn);
    return rec;
}

void printClusterLong(Listing& l) {
    init_default_cluster_disp_recs();
    if (W_option)
        for (int i = 0; i < l.stored; ++i)
            DisplayClusterLongFormat(SHOW_SIZING, record<CLUSTER_STATUS_LONG>(l, i), l.regions);
    for (int i = 0; i < l.stored; ++i) DisplayClusterLongFormat(SHOW_INFO, record<CLUSTER_STATUS_LONG>(l, i), l.regions);
}

void freeClusterLong(Listing& l) { freeRecords<CLUSTER_STATUS_LONG>(l, FreeClusterStatusLong); }

// ---- the long listings printed one object at a time, as each is built
void* buildMachineLong(Listing& l, void* object) {
    QvMachine* m = static_cast<QvMachine*>(object);
    DisplayLongFormat(nullptr);
    QvRegion* managed = nullptr;
    for (QvRegion** r = l.regions; r && *r && !managed; ++r) {
        string active;
        (*r)->get_activeRegMgr(active);
        if (Machine::nameCompare(active, m->getName()) == 0) managed = *r;
    }
    MACH_STATUS_LONG* rec = zeroed<MACH_STATUS_LONG>();
    CreateMachStatusLong(m, rec, l.cluster_name, l.config_cluster, managed, l.run->conn);
    DisplayLongFormat(rec);
    FreeMachStatusLong(rec);
    std::free(rec);
    return nullptr;
}

void* buildGroupLong(Listing& l, void* object) {
    DisplayMachineGroupLongFormat(nullptr);
    MACHINE_GROUP_STATUS_LONG* rec = zeroed<MACHINE_GROUP_STATUS_LONG>();
    CreateMachineGroupStatusLong(static_cast<QvMachineGroup*>(object), rec, l.run->conn);
    DisplayMachineGroupLongFormat(rec);
    FreeMachineGroupStatusLong(rec);
    std::free(rec);
    return nullptr;
}

void* buildAdapterLong(Listing&, void* object) {
    DisplayAdapterLongFormat(nullptr);
    ADAPTER_STATUS_LONG* rec = zeroed<ADAPTER_STATUS_LONG>();
    CreateAdapterStatusLong(static_cast<QvMachine*>(object), rec);
    DisplayAdapterLongFormat(rec);
    FreeAdapterStatusLong(rec);
    std::free(rec);
    return nullptr;
}

// ---- machine groups (short): the groups, then the machines in no group
// as the group "others" when no host was named.
void queryOthers(Listing& l) {
    if (l.have_hosts) return;
    char others_name[] = "others";
    char* others_list[] = {others_name, nullptr};
    qvr_query_filter f = {QVR_QUERY_HOST, others_list};
    void** machines = runQuery(*l.run, QVR_MACHINES_QUERY, 1, &f);
    for (void** m = machines; m && *m; ++m) l.others.insert(static_cast<QvMachine*>(*m));
}

void* buildGroupShort(Listing& l, void* object) {
    MACHINE_GROUP_STATUS_SHORT* rec = zeroed<MACHINE_GROUP_STATUS_SHORT>();
    CreateMachineGroupStatusShort(static_cast<QvMachineGroup*>(object), rec, l.run->conn);
    return rec;
}

void printGroupShort(Listing& l) {
    if (l.others.size() > 0) {
        MACHINE_GROUP_STATUS_SHORT* rec = zeroed<MACHINE_GROUP_STATUS_SHORT>();
        CreateMachineGroupStatusShort(l.others, rec, l.run->conn);
        l.records[l.stored++] = rec;
    }
    init_default_machine_group_disp_recs();
    if (W_option)
        for (int i = 0; i < l.stored; ++i)
            DisplayMachineGroupShortFormat(SHOW_SIZING, record<MACHINE_GROUP_STATUS_SHORT>(l, i));
    for (int i = 0; i < l.stored; ++i) {
        if (i == 0) DisplayMachineGroupShortFormat(SHOW_HEADER, record<MACHINE_GROUP_STATUS_SHORT>(l, i));
        DisplayMachineGroupShortFormat(SHOW_INFO, record<MACHINE_GROUP_STATUS_SHORT>(l, i));
    }
}

void freeGroupShort(Listing& l) {
    freeRecords<MACHINE_GROUP_STATUS_SHORT>(l,
                                            [](MACHINE_GROUP_STATUS_SHORT* r) { std::free(r->machine_group_name); });
}

// ---- machines: one short record each, for the short, -f, -r, -R and -M
// listings. The short and -f listings keep to the topology group of -T
// and count the machines into the summary printed under them.
bool filteredFormat(DisplayFormat f) { return f == STATUS_SHORT_FORMAT || f == STATUS_USER_F_FORMAT; }

void* buildMachineShort(Listing& l, void* object) {
    QvMachine* m = static_cast<QvMachine*>(object);
    bool filtered = filteredFormat(l.format);
    if (filtered && T_option && !inTopologyGroup(m, l.topology_group)) return nullptr;
    MACH_STATUS_SHORT* rec = zeroed<MACH_STATUS_SHORT>();
    CreateMachStatusShort(m, rec, l.cluster_name);
    if (filtered && l.print_summary) {
        UpdateMachStatusSummary(rec, l.run->summary, &l.not_listed, l.summary_index);
        AppendToArchOpsysSummary(m, &l.run->arch);
    }
    return rec;
}

// The same of a machine row, as the answer streams.
void* buildMachineRowShort(Listing& l, const MachineRow& m) {
    bool filtered = filteredFormat(l.format);
    if (filtered && T_option && !inTopologyGroup(&m, l.topology_group)) return nullptr;
    MACH_STATUS_SHORT* rec = NewMachStatusShort(&m, l.cluster_name);
    if (filtered && l.print_summary) {
        UpdateMachStatusSummary(rec, l.run->summary, &l.not_listed, l.summary_index);
        AppendToArchOpsysSummary(&m, &l.run->arch);
    }
    return rec;
}

MACH_STATUS_SHORT** machines(Listing& l) {
    MACH_STATUS_SHORT** recs = reinterpret_cast<MACH_STATUS_SHORT**>(l.records);
    if (!T_option) SortByName(recs, l.stored);
    return recs;
}

void printSummary(Listing& l) {
    if (!l.print_summary) return;
    NewLine();
    DisplaySummary(l.run->summary, l.run->arch, &l.not_listed, l.cluster_name, l.config_cluster);
}

void printMachineShort(Listing& l) {
    MACH_STATUS_SHORT** recs = machines(l);
    if (!T_option) Set_ShortFormat_Flags(recs, l.stored);
    init_default_disp_recs();
    if (W_option)
        for (int i = 0; i < l.stored; ++i) DisplayShortFormat(SHOW_SIZING, recs[i]);
    {
        ListingLines lines;
        DisplayShortFormat(SHOW_HEADER, recs[0]);
        for (int i = 0; i < l.stored; ++i) DisplayShortFormat(SHOW_INFO, recs[i]);
    }
    printSummary(l);
}

void printUserF(Listing& l) {
    MACH_STATUS_SHORT** recs = machines(l);
    Set_F_FORMAT_Flags(recs, l.stored);
    init_default_disp_recs();
    if (W_option)
        for (int i = 0; i < l.stored; ++i) DisplayUser_F_Format(SHOW_SIZING, l.codes, l.ncodes, recs[i]);
    {
        ListingLines lines;
        DisplayUser_F_Format(SHOW_HEADER, l.codes, l.ncodes, recs[0]);
        for (int i = 0; i < l.stored; ++i) DisplayUser_F_Format(SHOW_INFO, l.codes, l.ncodes, recs[i]);
    }
    printSummary(l);
}

void printUserR(Listing& l) {
    MACH_STATUS_SHORT** recs = machines(l);
    ListingLines lines;
    DisplayUser_R_Format(l.codes, l.ncodes, nullptr);
    for (int i = 0; i < l.stored; ++i) DisplayUser_R_Format(l.codes, l.ncodes, recs[i]);
}

// -R and -M: only when some machine has consumable resources or MCMs.
bool anyConfigured(Listing& l, MACH_STATUS_SHORT** recs) {
    for (int i = 0; i < l.stored; ++i) {
        const char* t = l.format == STATUS_MACH_RES_FORMAT ? recs[i]->consumable_res : recs[i]->mcms;
        if (t && *t) return true;
    }
    dprintfx(0x83, 17, 209, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n", MyName,
             l.format == STATUS_MACH_RES_FORMAT ? "consumable resources" : "MCMs");
    return false;
}

void printResources(Listing& l) {
    MACH_STATUS_SHORT** recs = machines(l);
    init_default_disp_recs();
    if (!anyConfigured(l, recs)) return;
    if (W_option)
        for (int i = 0; i < l.stored; ++i) DisplayMachineResourceFormat(SHOW_SIZING, recs[i]);
    for (int i = 0; i < l.stored; ++i) {
        if (i == 0) {
            DisplayMachineResourceFormat(SHOW_HEADER, recs[i]);
            DisplayMachineResourceFormat(SHOW_SEPARATOR, recs[i]);
        }
        DisplayMachineResourceFormat(SHOW_INFO, recs[i]);
        if (recs[i]->startd_avail == 0) some_startd_is_down = 1;
    }
    DisplayResourceFootnotes();
}

void printMcms(Listing& l) {
    MACH_STATUS_SHORT** recs = machines(l);
    init_default_disp_recs();
    if (!anyConfigured(l, recs)) return;
    DisplayMCMFormat(nullptr);
    for (int i = 0; i < l.stored; ++i) DisplayMCMFormat(recs[i]);
}

void freeMachineShort(Listing& l) { freeRecords<MACH_STATUS_SHORT>(l, FreeMachStatusShort); }
// The records of machine rows: one block each.
void freeMachineRowShort(Listing& l) { freeRecords<MACH_STATUS_SHORT>(l, nullptr); }

// ---- supernode tables
void startTables(Listing& l) { l.tables = zeroed<SUPER_TABLES>(); }

void* buildAcrossSuper(Listing& l, void* object) {
    AddToAcrossSuperTable(l.tables, static_cast<QvMachine*>(object));
    return nullptr;
}

void* buildSuper(Listing& l, void* object) {
    AddToSuperTable(l.tables, static_cast<QvMachine*>(object));
    return nullptr;
}

void printAcrossSuper(Listing& l) {
    init_default_across_supernode_disp_recs();
    for (int d = 0; d < ACROSS_SUPER_DIMENSIONS; ++d) {
        DisplayAcrossSuperFormat(SHOW_HEADER, nullptr, d);
        for (int n = 0; n < ACROSS_SUPER_SLOTS; ++n)
            if (l.tables->across[d][n].group) DisplayAcrossSuperFormat(SHOW_INFO, &l.tables->across[d][n], d);
    }
}

void printSuper(Listing& l) {
    init_default_supernode_disp_recs();
    DisplaySuperFormat(SHOW_HEADER, nullptr);
    for (int n = 0; n < SUPER_NODE_SLOTS; ++n)
        if (l.tables->supernode[n].group) DisplaySuperFormat(SHOW_INFO, &l.tables->supernode[n]);
}

void freeTables(Listing& l) {
    FreeSuperTables(l.tables);
    std::free(l.tables);
    l.tables = nullptr;
}

// The listings, first match wins. The last rows of each level are the
// combinations no listing prints (say -l with a supernode level): their
// objects are asked for and nothing is printed.
const ListingRow kListings[] = {
    {STATUS_SHORT_FORMAT, CLUSTER_LEVEL, ENERGY, QVR_CLUSTER_QUERY, ENERGY_FILTER, false, nullptr, buildEnergy,
     printEnergy, freeEnergy},
    {STATUS_SHORT_FORMAT, CLUSTER_LEVEL, NOT_ENERGY, QVR_CLUSTER_QUERY, NO_FILTER, false, nullptr, buildClusterShort,
     printClusterShort, freeClusterShort},
    {STATUS_LONG_FORMAT, CLUSTER_LEVEL, EITHER, QVR_CLUSTER_QUERY, NO_FILTER, false, nullptr, buildClusterLong,
     printClusterLong, freeClusterLong},
    {STATUS_LONG_FORMAT, MACHINE_LEVEL, EITHER, QVR_MACHINES_QUERY, HOST_FILTER, false, nullptr, buildMachineLong,
     nullptr, nullptr},
    {STATUS_LONG_FORMAT, MACHINE_GROUP_LEVEL, EITHER, QVR_MACHINE_GROUP_QUERY, HOST_FILTER, false, nullptr,
     buildGroupLong, nullptr, nullptr},
    {STATUS_ADAPTER_LONG_FORMAT, MACHINE_LEVEL, EITHER, QVR_MACHINES_QUERY, HOST_FILTER, false, nullptr,
     buildAdapterLong, nullptr, nullptr},
    {STATUS_SHORT_FORMAT, MACHINE_GROUP_LEVEL, EITHER, QVR_MACHINE_GROUP_QUERY, HOST_FILTER, false, queryOthers,
     buildGroupShort, printGroupShort, freeGroupShort},
    {STATUS_SHORT_FORMAT, MACHINE_LEVEL, EITHER, QVR_MACHINES_QUERY, HOST_FILTER, true, nullptr, buildMachineShort,
     printMachineShort, freeMachineRowShort},
    {STATUS_USER_F_FORMAT, MACHINE_LEVEL, EITHER, QVR_MACHINES_QUERY, HOST_FILTER, true, nullptr, buildMachineShort,
     printUserF, freeMachineRowShort},
    {STATUS_USER_R_FORMAT, MACHINE_LEVEL, EITHER, QVR_MACHINES_QUERY, HOST_FILTER, true, nullptr, buildMachineShort,
     printUserR, freeMachineRowShort},
    {STATUS_MACH_RES_FORMAT, MACHINE_LEVEL, EITHER, QVR_MACHINES_QUERY, HOST_FILTER, false, nullptr, buildMachineShort,
     printResources, freeMachineShort},
    {STATUS_MACH_MCM_FORMAT, MACHINE_LEVEL, EITHER, QVR_MACHINES_QUERY, HOST_FILTER, false, nullptr, buildMachineShort,
     printMcms, freeMachineShort},
    {STATUS_SUPER_FORMAT, ACROSS_SUPER_LEVEL, EITHER, QVR_ACROSS_SUPERNODE_QUERY, NO_FILTER, false, startTables,
     buildAcrossSuper, printAcrossSuper, freeTables},
    {STATUS_SUPER_FORMAT, SUPER_LEVEL, EITHER, QVR_SUPERNODE_QUERY, NO_FILTER, false, startTables, buildSuper,
     printSuper, freeTables},
    {ANY_FORMAT, CLUSTER_LEVEL, EITHER, QVR_CLUSTER_QUERY, NO_FILTER, false, nullptr, nullptr, nullptr, nullptr},
    {ANY_FORMAT, MACHINE_GROUP_LEVEL, EITHER, QVR_MACHINE_GROUP_QUERY, HOST_FILTER, false, nullptr, nullptr, nullptr,
     nullptr},
    {ANY_FORMAT, MACHINE_LEVEL, EITHER, QVR_MACHINES_QUERY, HOST_FILTER, false, nullptr, nullptr, nullptr, nullptr},
    {ANY_FORMAT, ACROSS_SUPER_LEVEL, EITHER, QVR_ACROSS_SUPERNODE_QUERY, NO_FILTER, false, nullptr, nullptr, nullptr,
     nullptr},
    {ANY_FORMAT, SUPER_LEVEL, EITHER, QVR_SUPERNODE_QUERY, NO_FILTER, false, nullptr, nullptr, nullptr, nullptr}};

const ListingRow& listingOf(DisplayFormat format, QueryLevel level, bool energy) {
    for (const ListingRow& row : kListings) {
        if (row.level != level || (row.format != ANY_FORMAT && row.format != format)) continue;
        if (row.energy != EITHER && (row.energy == ENERGY) != energy) continue;
        return row;
    }
    InternalErrors();
}

// ---------------------------------------------------------------- -d

// The regions and their active region managers (-d).
void printRegions(Run& run, QvRegion** regions) {
    REGION_STATUS status = {nullptr, nullptr};
    for (QvRegion** r = regions; *r; ++r) {
        std::free(status.name);
        std::free(status.active_region_mgr);
        string active;
        (*r)->get_activeRegMgr(active);
        status.name = strdupx((*r)->get_name().c_str());
        status.active_region_mgr = strdupx(active.c_str());
        if (!status.name || !status.active_region_mgr) OutOfMemory();
        DisplayRegionFormat(&status);
    }
    std::free(status.name);
    std::free(status.active_region_mgr);
    cleanupAndExit(run);
}

// What the command line asks for.
struct Options {
    cmdkit::OptionsSeen seen;
    DisplayFormat format = STATUS_SHORT_FORMAT;
    QueryLevel level = CLUSTER_LEVEL;
    int codes[USER_FORMAT_CODES] = {0};
    int ncodes = 0;
    char** hosts = nullptr;
    bool energy = false;
    string topology_group;
};

// The second pass over the command line, after the configuration is read;
// a bad command line ends the command on standard error. -D raises the
// listing printer `out` to full debugging.
void readOptions(QvGetOpt& opts, const char* second_pass, Options& o, Printer* out) {
    opts.reset(second_pass);
    // The messages of a bad command line go to standard error.
    toErrors();
    for (int c = opts.next(); c != QvGetOpt::END; c = opts.next()) {
        o.seen.check(kConflicts, c, conflict);
        switch (c) {
        case 'D':
            Cmd_Debug = 1;
            out->setFlags(out->getFlags() | D_FULLDEBUG);
            break;
        case 'W': W_option = 1; break;
        case 'l': o.format = STATUS_LONG_FORMAT; break;
        case 'a': o.level = MACHINE_LEVEL; o.format = STATUS_ADAPTER_LONG_FORMAT; break;
        case 'd': o.level = MACHINE_LEVEL; o.format = STATUS_REGION_MGR_FORMAT; break;
        case 'R': o.level = MACHINE_LEVEL; o.format = STATUS_MACH_RES_FORMAT; break;
        case 'M': o.level = MACHINE_LEVEL; o.format = STATUS_MACH_MCM_FORMAT; break;
        case 'f':
        case 'r':
            o.level = MACHINE_LEVEL;
            o.format = c == 'f' ? STATUS_USER_F_FORMAT : STATUS_USER_R_FORMAT;
            readCategories(opts, o.codes, o.ncodes);
            break;
        case 'h': {
            char** cursor = opts.list();
            free_string_list(o.hosts);
            o.hosts = GetHosts(&cursor, 0);
            break;
        }
        case 'L':
            // The level word was read in the first pass; this pass skips
            // the option's words, the level word and any after it.
            break;
        case 'e':
        case QvGetOpt::PLAIN_WORDS: {
            // -e takes no words: the words after it are host words of the
            // command.
            char** cursor = opts.list();
            if (c == 'e') {
                o.energy = true;
                o.level = CLUSTER_LEVEL;
            }
            if (!*cursor || o.seen.has('h')) break;
            if (o.seen.has(kHostWords)) usage(1);
            o.seen.mark(kHostWords);
            free_string_list(o.hosts);
            o.hosts = GetHosts(&cursor, 0);
            break;
        }
        case 'T':
            if (!opts.value()) {
                dprintfx(0x83, 17, 158,
                         "%1$s: 2512-307 No valid topology group was specified. A valid topology group is required "
                         "with the -T option.\n",
                         MyName);
                std::exit(1);
            }
            o.level = MACHINE_LEVEL;
            T_option = 1;
            o.topology_group = opts.value();
            break;
        default: usage(1);
        }
        if (c != QvGetOpt::PLAIN_WORDS) o.seen.mark(c);
    }
    if (o.seen.has('e')) o.seen.check(kAfterPass, 'e', conflict);
}

// The regions, NULL-ended in `list`, or none. With `listing` (-d) they are
// printed and the command ends.
QvRegion** queryRegions(Run& run, bool listing, std::vector<QvRegion*>& list) {
    QvRegion** regions = nullptr;
    void** found = runQuery(run, QVR_REGIONS_QUERY, 0, nullptr);
    for (void** r = found; r && *r; ++r) list.push_back(static_cast<QvRegion*>(*r));
    if (found) {
        list.push_back(nullptr);
        regions = list.data();
    }
    if (!regions && listing) {
        dprintfx(0x83, 17, 254, "%1$s: There is currently no region status to report.\n", MyName);
        cleanupAndExit(run);
    }
    if (listing) printRegions(run, regions);
    return regions;
}

// The first pass: help, the version and the query level (-L), read before
// the configuration.
void readFirstPass(QvGetOpt& opts, Options& o) {
    for (int c = opts.next(); c != QvGetOpt::END; c = opts.next()) {
        switch (c) {
        case '?': usage(0);
        case 'H': extendedHelp();
        case 'v': version();
        case 'L': {
            char* word[2] = {opts.value(), nullptr};
            char** cursor = word;
            if (!opts.value() || parseQueryLevel(&cursor, o.level) != 0) {
                dprintfx(0x83, 17, 85,
                         "%1$s: 2512-290 No valid query level was specified. A valid query level is required with "
                         "the -L option.\n",
                         MyName);
                std::exit(1);
            }
            o.seen.mark('L');
            break;
        }
        default: break;
        }
    }
}

// The filter of the listing's query: the row's, none (0) or one.
int queryFilter(const ListingRow& row, const Listing& listing, char** hosts, qvr_query_filter& filter) {
    filter = {0, nullptr};
    if (row.filter == ENERGY_FILTER) {
        filter.filter_type = QVR_QUERY_ENERGY;
        return 1;
    }
    if (row.filter == HOST_FILTER && listing.have_hosts) {
        filter.filter_type = QVR_QUERY_HOST;
        filter.list = hosts;
        return 1;
    }
    return 0;
}

[[noreturn]] void noMachineStatus(Run& run) {
    dprintfx(0x83, 17, 5, "%1$s: There is currently no machine status to report.\n", MyName);
    cleanupAndExit(run);
}

// The objects of the listing's query, whole: with the row's filter. Nothing
// to list ends the command.
void** queryObjects(Run& run, const ListingRow& row, const Listing& listing, char** hosts) {
    qvr_query_filter filter;
    int nfilters = queryFilter(row, listing, hosts, filter);
    void** objects = queryResourceManager(run.conn, &run.query, row.query_type, nfilters, nfilters ? &filter : nullptr);
    if (!objects && listing.others.size() == 0) noMachineStatus(run);
    return objects;
}

// The machines of the short, -f and -r listings as the answer streams: the
// query asks for the few attributes they print, and each machine is decoded
// into one row, of which its record is made at once.
class MachineRecords : public QvrAnswerSink {
public:
    explicit MachineRecords(Listing& l) : listing(l) {}
    Element* decodeInto(int) override {
        row.reset();
        return &row;
    }
    bool take(Element* object) override {
        if (object != &row) return false;
        ++answered;
        if (void* rec = buildMachineRowShort(listing, row)) records.push_back(rec);
        return true;
    }

    Listing& listing;
    MachineRow row;
    std::vector<void*> records;
    int answered = 0;
};

// The listing: a record of each object (of each machine as the answer
// streams, for the rows that ask for few attributes), then the records
// printed and freed.
void printListing(Run& run, const ListingRow& row, Listing& listing, char** hosts) {
    MachStatusSummaryIndex summary_index(listing.run->summary);
    listing.summary_index = &summary_index;
    if (row.few_attributes) {
        qvr_query_filter filter;
        int nfilters = queryFilter(row, listing, hosts, filter);
        std::vector<int> attributes = MachStatusShortAttributes(listing.format, T_option);
        MachineRecords streamed(listing);
        queryResourceManagerEach(run.conn, &run.query, row.query_type, nfilters, nfilters ? &filter : nullptr,
                                 attributes.data(), (int)attributes.size(), &streamed);
        if (streamed.answered == 0 && listing.others.size() == 0) noMachineStatus(run);
        listing.records = static_cast<void**>(std::calloc(streamed.records.size() + 2, sizeof(void*)));
        if (!listing.records) OutOfMemory();
        for (void* rec : streamed.records) listing.records[listing.stored++] = rec;
    } else {
        void** objects = queryObjects(run, row, listing, hosts);
        int count = countOf(objects);
        // Room for one more record: the machine groups' "others".
        listing.records = static_cast<void**>(std::calloc(count + 2, sizeof(void*)));
        if (!listing.records) OutOfMemory();
        for (int i = 0; row.build && i < count; ++i)
            if (void* rec = row.build(listing, objects[i])) listing.records[listing.stored++] = rec;
    }
    if (listing.format > STATUS_SUPER_FORMAT || listing.format == STATUS_REGION_MGR_FORMAT) InternalErrors();
    toOutput();
    if (row.print) row.print(listing);
    if (row.release) row.release(listing);
    std::free(listing.records);
    listing.records = nullptr;
    listing.summary_index = nullptr;
}

}  // namespace

int qvrstatus_main(int argc, char** argv) {
    Options o;
    initialQueryLevel(o.level);
    MyName = program_name;
    set_dprintf_command(MyName);

    Run run;
    cmdkit::setProgram(MyName);
    Printer* out = cmdkit::openOutput("qvrstatus", true);
    catd = cmdkit::openErrors("qvrstatus", 0x80000000ULL);
    cmdkit::checkCommandLine(argc, argv, 1);

    // ---- first pass
    if (QvGetOpt::asksForHelp(argc, argv)) usage(0);
    QvGetOpt opts(argc, argv, "?HvL:");
    readFirstPass(opts, o);

    // A letter that neither pass knows is named before the configuration is
    // read, so that a mistyped option does not wait for it. (-f and -r take
    // every word up to the next option: their %-keywords, then words that
    // are ignored; a plain word after the keywords is no host.)
    static const char* const kSecondPass = "DdlaRMr^f^h^e^WL^T:";
    std::string unknown = QvGetOpt::firstUnknown(argc, argv, kSecondPass);
    if (!unknown.empty()) unknownOption(unknown);

    // ---- connection and configuration
    ResourceManagerApiProcess* api = connectResourceManager(&run.conn, ResourceManager);
    activeResd = strdupx(ResourceManager.c_str());

    // ---- second pass
    readOptions(opts, kSecondPass, o, out);
    toOutput();
    Listing listing;
    listing.run = &run;
    listing.topology_group = o.topology_group;
    char** hosts = o.hosts;
    const cmdkit::OptionsSeen& seen = o.seen;
    DisplayFormat format = o.format;
    QueryLevel level = o.level;
    bool have_hosts = hosts && hosts[0];

    if ((level == ACROSS_SUPER_LEVEL || level == SUPER_LEVEL) && format == STATUS_SHORT_FORMAT)
        format = STATUS_SUPER_FORMAT;

    QvCluster* config_cluster = api->cluster();
    if (filteredFormat(format) && !have_hosts && level == MACHINE_LEVEL) {
        run.summary = CreateMachStatusSummary(config_cluster);
        // A topology group lists part of the machines: no summary.
        listing.print_summary = !T_option;
    }

    // ---- queries
    std::vector<QvRegion*> region_list;
    QvRegion** regions = nullptr;
    if (seen.has('d') || (seen.has('l') && level == MACHINE_LEVEL) || level == CLUSTER_LEVEL)
        regions = queryRegions(run, seen.has('d'), region_list);

    const ListingRow& row = listingOf(format, level, o.energy);
    listing.format = format;
    listing.level = level;
    listing.have_hosts = have_hosts;
    listing.regions = regions;
    listing.config_cluster = config_cluster;
    listing.codes = o.codes;
    listing.ncodes = o.ncodes;
    if (row.before) row.before(listing);

    // ---- the listing
    printListing(run, row, listing, hosts);
    free_string_list(hosts);
    cleanupAndExit(run);
}
