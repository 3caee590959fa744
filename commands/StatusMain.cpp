// The main routine of qvrstatus: printers, the two option passes, the query
// sequence, the records and the listings, clean-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Catalog.h"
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

// The printers of the run: the listing's, and standard error's, which takes
// the messages of a bad command line.
Printer* out_printer = nullptr;
Printer* error_printer = nullptr;

void toErrors() {
    if (error_printer) Printer::setDefPrinter(error_printer);
}

void toOutput() {
    if (out_printer) Printer::setDefPrinter(out_printer);
}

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

[[noreturn]] void conflict(const char* option, const char* list) {
    toErrors();
    dprintfx(0x83, 1, 32, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, option, list);
    usage(1);
}

// The options seen, by letter.
struct Seen {
    bool M = false, L = false, f = false, l = false, a = false, d = false, r = false, h = false, R = false,
         e = false;
};

// The state of one run that the clean-up needs.
struct Run {
    QvrConnection* conn = nullptr;
    QvrQuery* query = nullptr;
    Printer* out = nullptr;
    Printer* err = nullptr;
    MACH_STATUS_SUMMARY** summary = nullptr;
    ARCH_OPSYS_SUMMARY** arch = nullptr;
};

// What the listing read stays in memory until the process ends: handing
// tens of thousands of machines back to the heap one by one only to exit
// costs more than the rest of the listing's bookkeeping. It stays reachable
// from here, so a leak checker at exit sees it held, not lost.
Run kept_at_exit;

[[noreturn]] void cleanupAndExit(Run& run) {
    kept_at_exit.arch = run.arch;
    kept_at_exit.summary = run.summary;
    kept_at_exit.query = run.query;
    kept_at_exit.conn = run.conn;
    run.arch = nullptr;
    run.summary = nullptr;
    run.query = nullptr;
    run.conn = nullptr;
    // The printers are let go: that writes out what they still buffer.
    Printer::setDefPrinter(nullptr);
    if (run.out) run.out->rel_ref("qvrstatus");
    if (run.err) run.err->rel_ref("qvrstatus");
    std::exit(0);
}

// One query; the error exits of the sequence are taken there.
void** runQuery(Run& run, int type, int nfilters, qvr_query_filter* filters) {
    return queryResourceManager(run.conn, &run.query, type, nfilters, filters);
}

// Whether the machine belongs to the topology group named `group`.
bool inTopologyGroup(QvMachine* m, const string& group) {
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

}  // namespace

int qvrstatus_main(int argc, char** argv) {
    QueryLevel level = CLUSTER_LEVEL;
    initialQueryLevel(level);
    MyName = program_name;
    set_dprintf_command(MyName);

    Run run;
    // One buffered writer for the listing: written out when its buffer fills,
    // before any message on standard error and when the program exits.
    static char out_buffer[64 * 1024];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    PrinterToStdout* stdout_printer = new PrinterToStdout(stdout, "stdout");
    stdout_printer->setBuffered(1);
    run.out = new QvPrinter(stdout_printer, 1);
    run.out->catalog(QV_CATALOG_NAME, MyName);
    run.out->get_ref("qvrstatus");
    Printer::setDefPrinter(run.out);
    run.err = new QvPrinter(new PrinterToStderr(stderr, "stderr"), 0x80000000ULL);
    catd = run.err->catalog(QV_CATALOG_NAME, MyName);
    run.err->get_ref("qvrstatus");
    out_printer = run.out;
    error_printer = run.err;

    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(0x83, 17, 90,
                 "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        std::exit(1);
    }

    Seen seen;
    DisplayFormat format = STATUS_SHORT_FORMAT;

    // ---- first pass
    if (QvGetOpt::asksForHelp(argc, argv)) usage(0);
    QvGetOpt opts(argc, argv, "?HvL:");
    for (int c = opts.next(); c != QvGetOpt::END; c = opts.next()) {
        switch (c) {
        case '?': usage(0);
        case 'H': extendedHelp();
        case 'v': version();
        case 'L': {
            char* word[2] = {opts.value(), nullptr};
            char** cursor = word;
            if (!opts.value() || parseQueryLevel(&cursor, level) != 0) {
                dprintfx(0x83, 17, 85,
                         "%1$s: 2512-290 No valid query level was specified. A valid query level is required with "
                         "the -L option.\n",
                         MyName);
                std::exit(1);
            }
            seen.L = true;
            break;
        }
        default: break;
        }
    }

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
    char** hosts = nullptr;
    string topology_group;
    bool energy = false;
    bool host_words_seen = false;
    int codes[USER_FORMAT_CODES] = {0};
    int ncodes = 0;
    opts.reset(kSecondPass);
    // The messages of a bad command line go to standard error.
    toErrors();
    for (int c = opts.next(); c != QvGetOpt::END; c = opts.next()) {
        switch (c) {
        case 'D': Cmd_Debug = 1; run.out->setFlags(run.out->getFlags() | D_FULLDEBUG); break;
        case 'W': W_option = 1; break;
        case 'l':
            if (seen.f || seen.a || seen.r || seen.d || seen.R || seen.M) conflict("-l", "-f, -r, -R, -M, -d, -a");
            seen.l = true;
            format = STATUS_LONG_FORMAT;
            break;
        case 'a':
            if (seen.l || seen.f || seen.L || seen.r || seen.d || seen.R || seen.M)
                conflict("-a", "-l, -f, -r, -R, -M, -d, -L");
            seen.a = true;
            level = MACHINE_LEVEL;
            format = STATUS_ADAPTER_LONG_FORMAT;
            break;
        case 'd':
            if (seen.l || seen.a || seen.L || seen.f || seen.r || seen.R || seen.M || seen.h)
                conflict("-d", "-l, -a, -f, -r, -M, -R, -h, -L");
            seen.d = true;
            level = MACHINE_LEVEL;
            format = STATUS_REGION_MGR_FORMAT;
            break;
        case 'R':
            if (seen.l || seen.a || seen.L || seen.f || seen.r || seen.d || seen.M)
                conflict("-R", "-f, -r, -l, -a, -M, -d, -L");
            seen.R = true;
            level = MACHINE_LEVEL;
            format = STATUS_MACH_RES_FORMAT;
            break;
        case 'M':
            if (seen.l || seen.a || seen.L || seen.f || seen.r || seen.d) conflict("-M", "-f, -r, -l, -a, -d, -L");
            seen.M = true;
            level = MACHINE_LEVEL;
            format = STATUS_MACH_MCM_FORMAT;
            break;
        case 'f':
            if (seen.l || seen.a || seen.L || seen.r || seen.d || seen.R || seen.M)
                conflict("-f", "-r, -l, -a, -R, -M, -d, -L");
            seen.f = true;
            level = MACHINE_LEVEL;
            format = STATUS_USER_F_FORMAT;
            readCategories(opts, codes, ncodes);
            break;
        case 'r':
            if (seen.l || seen.a || seen.L || seen.f || seen.d || seen.R || seen.M)
                conflict("-r", "-f, -l, -R, -M, -d, -a, -L");
            seen.r = true;
            level = MACHINE_LEVEL;
            format = STATUS_USER_R_FORMAT;
            readCategories(opts, codes, ncodes);
            break;
        case 'h': {
            if (seen.d) conflict("-h", "-d");
            // A host list does not go with a topology group, whichever comes first.
            if (T_option) conflict("-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L");
            seen.h = true;
            char** cursor = opts.list();
            free_string_list(hosts);
            hosts = GetHosts(&cursor, 0);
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
                seen.e = true;
                energy = true;
                level = CLUSTER_LEVEL;
            }
            if (!*cursor || seen.h) break;
            if (host_words_seen) usage(1);
            host_words_seen = true;
            free_string_list(hosts);
            hosts = GetHosts(&cursor, 0);
            break;
        }
        case 'T':
            if (seen.l || seen.a || seen.L || seen.f || seen.r || seen.R || seen.M || seen.h)
                conflict("-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L");
            if (!opts.value()) {
                dprintfx(0x83, 17, 158,
                         "%1$s: 2512-307 No valid topology group was specified. A valid topology group is required "
                         "with the -T option.\n",
                         MyName);
                std::exit(1);
            }
            level = MACHINE_LEVEL;
            T_option = 1;
            topology_group = opts.value();
            break;
        default: usage(1);
        }
    }
    if (seen.e && (seen.a || seen.l || seen.L || seen.M || seen.h || seen.R || seen.d || seen.f || seen.r ||
                   (hosts && hosts[0]) || host_words_seen || T_option))
        conflict("-e", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L");
    toOutput();
    bool have_hosts = hosts && hosts[0];

    if ((level == ACROSS_SUPER_LEVEL || level == SUPER_LEVEL) && format == STATUS_SHORT_FORMAT)
        format = STATUS_SUPER_FORMAT;

    int print_summary = 0;
    QvCluster* config_cluster = api->cluster();
    if ((format == STATUS_SHORT_FORMAT || format == STATUS_USER_F_FORMAT) && !have_hosts && level == MACHINE_LEVEL) {
        run.summary = CreateMachStatusSummary(config_cluster);
        print_summary = 1;
    }

    // ---- queries
    std::vector<QvRegion*> region_list;
    QvRegion** regions = nullptr;
    if (seen.d || (seen.l && level == MACHINE_LEVEL) || level == CLUSTER_LEVEL) {
        void** found = runQuery(run, QVR_REGIONS_QUERY, 0, nullptr);
        for (void** r = found; r && *r; ++r) region_list.push_back(static_cast<QvRegion*>(*r));
        if (found) {
            region_list.push_back(nullptr);
            regions = region_list.data();
        }
        if (!regions && seen.d) {
            dprintfx(0x83, 17, 254, "%1$s: There is currently no region status to report.\n", MyName);
            cleanupAndExit(run);
        }
        if (seen.d) {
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
    }

    Vector<QvMachine*> others(0, 5);
    qvr_query_filter filter = {0, nullptr};
    int nfilters = 0;
    int type = QVR_CLUSTER_QUERY;
    switch (level) {
    case CLUSTER_LEVEL:
        type = QVR_CLUSTER_QUERY;
        if (energy) {
            filter.filter_type = QVR_QUERY_ENERGY;
            nfilters = 1;
        }
        break;
    case MACHINE_GROUP_LEVEL:
    case MACHINE_LEVEL:
        type = level == MACHINE_LEVEL ? QVR_MACHINES_QUERY : QVR_MACHINE_GROUP_QUERY;
        if (have_hosts) {
            filter.filter_type = QVR_QUERY_HOST;
            filter.list = hosts;
            nfilters = 1;
        }
        break;
    case ACROSS_SUPER_LEVEL: type = QVR_ACROSS_SUPERNODE_QUERY; break;
    case SUPER_LEVEL: type = QVR_SUPERNODE_QUERY; break;
    }

    if (level == MACHINE_GROUP_LEVEL && format == STATUS_SHORT_FORMAT && !have_hosts) {
        char others_name[] = "others";
        char* others_list[] = {others_name, nullptr};
        qvr_query_filter f = {QVR_QUERY_HOST, others_list};
        void** machines = runQuery(run, QVR_MACHINES_QUERY, 1, &f);
        for (void** m = machines; m && *m; ++m) others.insert(static_cast<QvMachine*>(*m));
    }

    // The short, -f and -r machine listings print a few attributes of each
    // machine: only those are asked for. The other listings take whole machines.
    bool short_machines = level == MACHINE_LEVEL && (format == STATUS_SHORT_FORMAT || format == STATUS_USER_F_FORMAT ||
                                                     format == STATUS_USER_R_FORMAT);
    std::vector<int> attributes;
    if (short_machines) attributes = MachStatusShortAttributes(format, T_option);
    void** objects = queryResourceManager(run.conn, &run.query, type, nfilters, nfilters ? &filter : nullptr,
                                          attributes.data(), (int)attributes.size());
    if (!objects && !(level == MACHINE_GROUP_LEVEL && others.size() > 0)) {
        dprintfx(0x83, 17, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        cleanupAndExit(run);
    }

    // ---- records
    int count = countOf(objects);
    string cluster_name;
    CLUSTER_STATUS_SHORT** cluster_recs = nullptr;
    CLUSTER_STATUS_LONG** cluster_long = nullptr;
    ENERGY_COEFFS_STATUS** energy_recs = nullptr;
    MACHINE_GROUP_STATUS_SHORT** group_recs = nullptr;
    MACH_STATUS_SHORT** machine_recs = nullptr;
    SUPER_TABLES* tables = nullptr;
    int stored = 0;
    Vector<string> not_listed(0, 5);

    if (format > STATUS_SUPER_FORMAT || format == STATUS_REGION_MGR_FORMAT) InternalErrors();
    if (format == STATUS_SHORT_FORMAT && level == CLUSTER_LEVEL) {
        if (energy) {
            energy_recs = static_cast<ENERGY_COEFFS_STATUS**>(std::calloc(count + 1, sizeof(void*)));
            if (!energy_recs) OutOfMemory();
            for (int i = 0; i < count; ++i) {
                energy_recs[i] = zeroed<ENERGY_COEFFS_STATUS>();
                CreateEnergyCoeffsStatusShort(static_cast<Element*>(objects[i]), energy_recs[i], cluster_name);
            }
        } else {
            cluster_recs = static_cast<CLUSTER_STATUS_SHORT**>(std::calloc(count + 1, sizeof(void*)));
            if (!cluster_recs) OutOfMemory();
            for (int i = 0; i < count; ++i) {
                cluster_recs[i] = zeroed<CLUSTER_STATUS_SHORT>();
                CreateClusterStatusShort(static_cast<QvCluster*>(objects[i]), cluster_recs[i], cluster_name, regions,
                                         run.conn);
            }
        }
    } else if (format == STATUS_LONG_FORMAT && level == CLUSTER_LEVEL) {
        cluster_long = static_cast<CLUSTER_STATUS_LONG**>(std::calloc(count + 1, sizeof(void*)));
        if (!cluster_long) OutOfMemory();
        for (int i = 0; i < count; ++i) {
            cluster_long[i] = zeroed<CLUSTER_STATUS_LONG>();
            CreateClusterStatusLong(static_cast<QvCluster*>(objects[i]), cluster_long[i], cluster_name, run.conn);
        }
    } else if (format == STATUS_LONG_FORMAT && level == MACHINE_LEVEL) {
        // Built and printed one machine at a time.
        MACH_STATUS_LONG* rec = zeroed<MACH_STATUS_LONG>();
        for (int i = 0; i < count; ++i) {
            QvMachine* m = static_cast<QvMachine*>(objects[i]);
            DisplayLongFormat(nullptr);
            QvRegion* managed = nullptr;
            for (QvRegion** r = regions; r && *r && !managed; ++r) {
                string active;
                (*r)->get_activeRegMgr(active);
                if (Machine::nameCompare(active, m->getName()) == 0) managed = *r;
            }
            FreeMachStatusLong(rec);
            std::memset(rec, 0, sizeof *rec);
            CreateMachStatusLong(m, rec, cluster_name, config_cluster, managed, run.conn);
            DisplayLongFormat(rec);
        }
        FreeMachStatusLong(rec);
        std::free(rec);
    } else if (format == STATUS_LONG_FORMAT && level == MACHINE_GROUP_LEVEL) {
        MACHINE_GROUP_STATUS_LONG* rec = zeroed<MACHINE_GROUP_STATUS_LONG>();
        for (int i = 0; i < count; ++i) {
            DisplayMachineGroupLongFormat(nullptr);
            CreateMachineGroupStatusLong(static_cast<QvMachineGroup*>(objects[i]), rec, run.conn);
            DisplayMachineGroupLongFormat(rec);
        }
        FreeMachineGroupStatusLong(rec);
        std::free(rec);
    } else if (format == STATUS_ADAPTER_LONG_FORMAT && level == MACHINE_LEVEL) {
        ADAPTER_STATUS_LONG* rec = zeroed<ADAPTER_STATUS_LONG>();
        for (int i = 0; i < count; ++i) {
            DisplayAdapterLongFormat(nullptr);
            CreateAdapterStatusLong(static_cast<QvMachine*>(objects[i]), rec);
            DisplayAdapterLongFormat(rec);
        }
        FreeAdapterStatusLong(rec);
        std::free(rec);
    } else if (format == STATUS_SHORT_FORMAT && level == MACHINE_GROUP_LEVEL) {
        group_recs = static_cast<MACHINE_GROUP_STATUS_SHORT**>(std::calloc(count + 2, sizeof(void*)));
        if (!group_recs) OutOfMemory();
        for (int i = 0; i < count; ++i) {
            group_recs[i] = zeroed<MACHINE_GROUP_STATUS_SHORT>();
            CreateMachineGroupStatusShort(static_cast<QvMachineGroup*>(objects[i]), group_recs[i], run.conn);
        }
        stored = count;
        if (others.size() > 0) {
            group_recs[stored] = zeroed<MACHINE_GROUP_STATUS_SHORT>();
            CreateMachineGroupStatusShort(others, group_recs[stored], run.conn);
            ++stored;
        }
    } else if (level == MACHINE_LEVEL &&
               (format == STATUS_SHORT_FORMAT || format == STATUS_USER_F_FORMAT || format == STATUS_USER_R_FORMAT ||
                format == STATUS_MACH_RES_FORMAT || format == STATUS_MACH_MCM_FORMAT)) {
        bool filtered = format == STATUS_SHORT_FORMAT || format == STATUS_USER_F_FORMAT;
        if (filtered && T_option) print_summary = 0;
        machine_recs = static_cast<MACH_STATUS_SHORT**>(std::calloc(count + 1, sizeof(void*)));
        if (!machine_recs) OutOfMemory();
        MachStatusSummaryIndex summary_index(run.summary);
        for (int i = 0; i < count; ++i) {
            QvMachine* m = static_cast<QvMachine*>(objects[i]);
            if (filtered && T_option && !inTopologyGroup(m, topology_group)) continue;
            MACH_STATUS_SHORT* rec = zeroed<MACH_STATUS_SHORT>();
            CreateMachStatusShort(m, rec, cluster_name);
            machine_recs[stored++] = rec;
            if (filtered && print_summary) {
                UpdateMachStatusSummary(rec, run.summary, &not_listed, &summary_index);
                AppendToArchOpsysSummary(m, &run.arch);
            }
        }
    } else if (format == STATUS_SUPER_FORMAT) {
        tables = zeroed<SUPER_TABLES>();
        for (int i = 0; i < count; ++i) {
            QvMachine* m = static_cast<QvMachine*>(objects[i]);
            if (level == ACROSS_SUPER_LEVEL)
                AddToAcrossSuperTable(tables, m);
            else
                AddToSuperTable(tables, m);
        }
    }

    if (machine_recs && format != STATUS_LONG_FORMAT && format != STATUS_ADAPTER_LONG_FORMAT && !T_option)
        std::qsort(machine_recs, stored, sizeof(MACH_STATUS_SHORT*), Name_Comp);

    // ---- display
    Printer::setDefPrinter(run.out);
    bool listed = false;  // a machine listing was printed (the summary goes under it)
    if (cluster_recs) {
        init_default_cluster_disp_recs();
        for (int i = 0; i < count; ++i) {
            if (i == 0) DisplayClusterShortFormat(SHOW_HEADER, cluster_recs[i]);
            DisplayClusterShortFormat(SHOW_INFO, cluster_recs[i]);
        }
    } else if (energy_recs) {
        init_default_cluster_disp_recs();
        for (int i = 0; i < count; ++i) {
            if (i == 0) DisplayClusterShortFormat(SHOW_HEADER, nullptr);
            DisplayEnergyCoeffsStatusShort(SHOW_INFO, energy_recs[i]);
        }
    } else if (tables) {
        if (level == ACROSS_SUPER_LEVEL) {
            init_default_across_supernode_disp_recs();
            for (int d = 0; d < ACROSS_SUPER_DIMENSIONS; ++d) {
                DisplayAcrossSuperFormat(SHOW_HEADER, nullptr, d);
                for (int n = 0; n < ACROSS_SUPER_SLOTS; ++n)
                    if (tables->across[d][n].group) DisplayAcrossSuperFormat(SHOW_INFO, &tables->across[d][n], d);
            }
        } else {
            init_default_supernode_disp_recs();
            DisplaySuperFormat(SHOW_HEADER, nullptr);
            for (int n = 0; n < SUPER_NODE_SLOTS; ++n)
                if (tables->supernode[n].group) DisplaySuperFormat(SHOW_INFO, &tables->supernode[n]);
        }
    } else if (cluster_long) {
        init_default_cluster_disp_recs();
        if (W_option)
            for (int i = 0; i < count; ++i) DisplayClusterLongFormat(SHOW_SIZING, cluster_long[i], regions);
        for (int i = 0; i < count; ++i) DisplayClusterLongFormat(SHOW_INFO, cluster_long[i], regions);
    } else if (group_recs) {
        init_default_machine_group_disp_recs();
        if (W_option)
            for (int i = 0; i < stored; ++i) DisplayMachineGroupShortFormat(SHOW_SIZING, group_recs[i]);
        for (int i = 0; i < stored; ++i) {
            if (i == 0) DisplayMachineGroupShortFormat(SHOW_HEADER, group_recs[i]);
            DisplayMachineGroupShortFormat(SHOW_INFO, group_recs[i]);
        }
    } else if (machine_recs && format == STATUS_SHORT_FORMAT) {
        listed = true;
        if (!T_option) Set_ShortFormat_Flags(machine_recs, stored);
        init_default_disp_recs();
        if (W_option)
            for (int i = 0; i < stored; ++i) DisplayShortFormat(SHOW_SIZING, machine_recs[i]);
        DisplayShortFormat(SHOW_HEADER, machine_recs[0]);
        for (int i = 0; i < stored; ++i) DisplayShortFormat(SHOW_INFO, machine_recs[i]);
    } else if (machine_recs && format == STATUS_USER_F_FORMAT) {
        listed = true;
        Set_F_FORMAT_Flags(machine_recs, stored);
        init_default_disp_recs();
        if (W_option)
            for (int i = 0; i < stored; ++i) DisplayUser_F_Format(SHOW_SIZING, codes, ncodes, machine_recs[i]);
        DisplayUser_F_Format(SHOW_HEADER, codes, ncodes, machine_recs[0]);
        for (int i = 0; i < stored; ++i) DisplayUser_F_Format(SHOW_INFO, codes, ncodes, machine_recs[i]);
    } else if (machine_recs && format == STATUS_USER_R_FORMAT) {
        DisplayUser_R_Format(codes, ncodes, nullptr);
        for (int i = 0; i < stored; ++i) DisplayUser_R_Format(codes, ncodes, machine_recs[i]);
    } else if (machine_recs && (format == STATUS_MACH_RES_FORMAT || format == STATUS_MACH_MCM_FORMAT)) {
        init_default_disp_recs();
        bool any = false;
        for (int i = 0; i < stored && !any; ++i) {
            const char* t = format == STATUS_MACH_RES_FORMAT ? machine_recs[i]->consumable_res : machine_recs[i]->mcms;
            any = t && *t;
        }
        if (!any) {
            dprintfx(0x83, 17, 209, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
                     MyName, format == STATUS_MACH_RES_FORMAT ? "consumable resources" : "MCMs");
        } else if (format == STATUS_MACH_MCM_FORMAT) {
            DisplayMCMFormat(nullptr);
            for (int i = 0; i < stored; ++i) DisplayMCMFormat(machine_recs[i]);
        } else {
            if (W_option)
                for (int i = 0; i < stored; ++i) DisplayMachineResourceFormat(SHOW_SIZING, machine_recs[i]);
            for (int i = 0; i < stored; ++i) {
                if (i == 0) {
                    DisplayMachineResourceFormat(SHOW_HEADER, machine_recs[i]);
                    DisplayMachineResourceFormat(SHOW_SEPARATOR, machine_recs[i]);
                }
                DisplayMachineResourceFormat(SHOW_INFO, machine_recs[i]);
                if (machine_recs[i]->startd_avail == 0) some_startd_is_down = 1;
            }
            DisplayResourceFootnotes();
        }
    }

    if (print_summary && machine_recs && listed) {
        NewLine();
        DisplaySummary(run.summary, run.arch, &not_listed, cluster_name, config_cluster);
    }

    // ---- clean-up
    if (machine_recs) {
        for (int i = 0; i < stored; ++i) {
            FreeMachStatusShort(machine_recs[i]);
            std::free(machine_recs[i]);
        }
        std::free(machine_recs);
    }
    if (cluster_recs) {
        for (int i = 0; i < count; ++i) {
            std::free(cluster_recs[i]->resource_manager);
            std::free(cluster_recs[i]);
        }
        std::free(cluster_recs);
    }
    if (energy_recs) {
        for (int i = 0; i < count; ++i) {
            FreeEnergyCoeffsStatus(energy_recs[i]);
            std::free(energy_recs[i]);
        }
        std::free(energy_recs);
    }
    if (cluster_long) {
        for (int i = 0; i < count; ++i) {
            FreeClusterStatusLong(cluster_long[i]);
            std::free(cluster_long[i]);
        }
        std::free(cluster_long);
    }
    if (group_recs) {
        for (int i = 0; i < stored; ++i) {
            std::free(group_recs[i]->machine_group_name);
            std::free(group_recs[i]);
        }
        std::free(group_recs);
    }
    if (tables) {
        FreeSuperTables(tables);
        std::free(tables);
    }
    free_string_list(hosts);
    cleanupAndExit(run);
}
