// The main routine of qvrq: printers, the two option passes with their
// conflicts, the query, the listing and the exit code.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Catalog.h"
#include "cmdutil.h"
#include "CommandKit.h"
#include "Dprintf.h"
#include "Job.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvConfig.h"
#include "QvGetOpt.h"
#include "QvPaths.h"
#include "QvrApi.h"
#include "ResourceManagerApiProcess.h"
#include "VersionLine.h"
#include "qvrq.h"

namespace qvrq {

namespace {

char program_name[] = "qvrq";

// The messages of a bad command line go to standard error, the listing and
// the answers to -?, -H and -v to standard output.
using cmdkit::toErrors;
using cmdkit::toOutput;

// Each option of the short usage, framed by " [" and " ]"; the option texts
// are catalogue messages of their own.
void usagePiece(void (*piece)()) {
    dprintfx(0x83, 1, 43, " [");
    piece();
    dprintfx(0x83, 1, 44, " ]");
}

// Number 55 of set 1 is also qvrconfig's 2512-409 message, which the
// catalogue holds; the -l piece stands in a constant so that nls/extract.pl
// passes it over, and it prints its default text (a catalogue text that
// converts arguments never replaces it).
constexpr int kUsageLongOption = 55;

void usageText() {
    dprintfx(0x83, 1, 42, "Usage: %1$s", MyName);
    usagePiece([] { dprintfx(0x83, 1, 49, " -?"); });
    usagePiece([] { dprintfx(0x83, 1, 47, " -H"); });
    usagePiece([] { dprintfx(0x83, 1, 50, " -v"); });
    usagePiece([] { dprintfx(0x83, 1, 68, " -W"); });
    usagePiece([] { dprintfx(0x83, 1, kUsageLongOption, " -l"); });
    usagePiece([] { dprintfx(0x83, 1, 90, " -m"); });
    usagePiece([] { dprintfx(0x83, 1, 54, " -w"); });
    usagePiece([] { dprintfx(0x83, 1, 56, " -j joblist | joblist"); });
    usagePiece([] { dprintfx(0x83, 1, 57, " -u userlist"); });
    usagePiece([] { dprintfx(0x83, 1, 58, " -h hostlist"); });
    usagePiece([] { dprintfx(0x83, 1, 60, " -f category_list"); });
    usagePiece([] { dprintfx(0x83, 1, 61, " -r category_list"); });
    usagePiece([] { dprintfx(0x83, 1, 194, " -S <total | user | group | class>"); });
    dprintfx(3, "\n");
}

// The usage line: on standard output when asked for (-?), on standard error
// after a usage error.
[[noreturn]] void usage(int fail) {
    if (fail) toErrors();
    else toOutput();
    usageText();
    std::exit(fail ? 1 : 0);
}

[[noreturn]] void unknownOption(const std::string& word) {
    toErrors();
    dprintfx(3, "%1$s: Unknown option %2$s.\n", MyName, word.c_str());
    usage(1);
}

[[noreturn]] void extended_usage() {
    usageText();
    dprintfx(3, "\n");
    // Each paragraph is a catalogue message followed by two newlines.
    auto gap = [] { dprintfx(3, "\n\n"); };
    cmdkit::printCommonHelp();
    dprintfx(0x83, 1, 69,
             " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest entry.");
    gap();
    dprintfx(0x83, 14, 437,
             " -l  Specifies that a long listing be generated for each job for\n     which status is requested.");
    gap();
    dprintfx(0x83, 14, 835,
             " -m  Specifies that a medium listing without node or task information be generated for each job for\n   "
             "  which status is requested.");
    gap();
    dprintfx(0x83, 14, 812,
             " -w  Provides Tarnos ZRC CPU and memory statistics (real, virtual and large page)\n     for running "
             "jobs only. This option only accepts a single hostname\n     and a single step id when used in "
             "conjunction with the -h flag.");
    gap();
    dprintfx(0x83, 1, 56, " -j joblist | joblist");
    gap();
    dprintfx(0x83, 14, 438,
             "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     host   "
             "- name of the machine to which the job was submitted\n              (delimited by dot). Defaults to the "
             "local machine.\n     jobid  - job ID assigned to the job when it was submitted\n              using the "
             "qvsubmit command.\n     stepid - step ID assigned to the job step when it was submitted\n              "
             "using the qvsubmit command. Default is to include all\n              steps of the job.");
    gap();
    dprintfx(0x83, 1, 57, " -u userlist");
    gap();
    dprintfx(0x83, 14, 439,
             "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs monitored "
             "on the machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n   "
             "  on the schedd host are queried.");
    gap();
    dprintfx(0x83, 1, 58, " -h hostlist");
    gap();
    dprintfx(0x83, 14, 440,
             "     Is a blank-delimited list of machines.\n     When used with -u option, the userlist is used to "
             "further select\n     jobs for querying.");
    gap();
    dprintfx(0x83, 1, 60, " -f category_list");
    gap();
    dprintfx(3,
             "     Specifies that a listing consisting of fields specified in\n     category_list be generated for each "
             "job for which status is\n     requested. The category_list is a blank delimited list and can be\n     "
             "any combinations and permutations of the following categories:\n\n"
             "     %%jn    Job Name\n     %%sn    Step Name\n     %%id    Step ID\n     %%o     Owner\n     %%st    "
             "Status\n     %%dq    Queue Date\n     %%dd    Dispatch Date\n     %%dc    Completion Date\n     %%dh    "
             "Hold Date\n     %%cc    Completion Code\n     %%is    Virtual Image Size\n     %%jt    Job Type "
             "(serial/parallel/pvm)\n     %%nh    Number of hosts allocated to job\n     %%gl    Quovane Group\n     "
             "%%gu    Unix Group\n     %%a     Account Number\n     %%h     Host (First hostname if more than one host "
             "allocated to job)");
    dprintfx(3, "\n");
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 61, " -r category_list");
    gap();
    dprintfx(0x83, 14, 443,
             "     Specifies that a raw listing consisting of fields\n     specified in category_list be generated "
             "for each machine for which\n     status is requested. The supported categories of -r option are the\n   "
             "  same as those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually exclusive.");
    dprintfx(3, "\n");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 194, " -S <total | user | group | class>");
    gap();
    std::exit(0);
}

[[noreturn]] void version() {
    printVersionLine(MyName);
    std::exit(0);
}

// The options each option does not go with, when one came before it; the
// message names the first of them met, in the order given.
const cmdkit::OptionConflict kConflicts[] = {
    {'W', "S", "-W", nullptr}, {'j', "S", "-j", nullptr},     {'u', "Sw", "-u", nullptr},
    {'h', "S", "-h", nullptr}, {'l', "rfwmS", "-l", nullptr}, {'m', "rfwlS", "-m", nullptr},
    {'f', "lrwmS", "-f", nullptr}, {'r', "lfwmS", "-r", nullptr}, {'w', "lfrmS", "-w", nullptr},
    {0, nullptr, nullptr, nullptr}};

[[noreturn]] void conflict(const cmdkit::OptionConflict& row, int earlier) {
    toErrors();
    char other[3] = {'-', (char)earlier, 0};
    dprintfx(0x83, 1, 31, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName,
             row.shown, other);
    usage(1);
}

[[noreturn]] void InternalErrors() {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

// The passwd entry's name of `uid`; the buffer grows while the lookup asks
// for more room. false when there is no entry.
bool passwdName(uid_t uid, std::string& name) {
    std::vector<char> buf(1024);
    for (;;) {
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return false;
        name = found->pw_name ? found->pw_name : "";
        return true;
    }
}

// The state one run keeps until its end.
struct Run {
    QvrConnection* conn = nullptr;
    QvrQuery* query = nullptr;
    std::vector<char**> lists;
    PROC_ID* procs = nullptr;
    char** steps = nullptr;
    char** jobs = nullptr;
};

Run* current_run = nullptr;

// The end of a run. The objects of the answer and the connection are left to
// the end of the process, which follows at once: taking a queue of 100,000
// steps apart object by object would only delay the exit.
void endRun() {
    Run& run = *current_run;
    FreeQueryStatusLines();
    for (char** l : run.lists) free_string_list(l);
    run.lists.clear();
    cmdkit::releasePrinters();
}

// One query; the error exits of the sequence are taken there.
void** runQuery(Run& run, int type, int nfilters, qvr_query_filter* filters) {
    return queryResourceManager(run.conn, &run.query, type, nfilters, filters);
}

// The jobs of a job query's answer, NULL-ended, each checked to be a job:
// an object of another class ends the command as an answer that cannot be
// read does. The list lives as long as the run.
Job** jobsOf(void** objs) {
    static std::vector<Job*> jobs;
    jobs.clear();
    for (int i = 0; objs && objs[i]; ++i) {
        Job* j = dynamic_cast<Job*>(static_cast<Element*>(objs[i]));
        if (!j) resourceManagerAnswerUnreadable();
        jobs.push_back(j);
    }
    jobs.push_back(nullptr);
    return jobs.data();
}

// What the query of one run is made of: the command line's lists and
// choices, and the filters given to the query.
struct Query {
    Run* run = nullptr;
    ResourceManagerApiProcess* api = nullptr;
    int major = 0, minor = 0;
    int cats[MAX_CATEGORIES];
    int ncats = 0;
    int medium = 0;
    char** hosts = nullptr;
    char** users = nullptr;
    int nsteps = 0, njobs = 0;
    bool jobs_named = false, users_named = false, hosts_named = false;
    qvr_query_filter filters[2];
    int nfilters = 0;

    void add(int type, char** list) {
        if (nfilters >= 2) InternalErrors();
        filters[nfilters].filter_type = type;
        filters[nfilters].list = list;
        ++nfilters;
    }
};

// One listing of the command, by its minor choice: what it settles before
// the query (false: nothing is asked), the filters of the query, the query,
// and the printing of the objects answered.
struct QueryRow {
    int minor;
    bool (*before)(Query&);
    void (*filters)(Query&);
    int query_type;
    void (*show)(Query&, void** objs);
};

void showSummary(Query& q, void** objs) { DisplayJobSummaryInfo(q.run->conn, objs, countOf(objs), q.minor); }

// The named jobs and steps, else the hosts, users and the medium listing.
void regularFilters(Query& q) {
    if (q.jobs_named) {
        if (q.njobs > 0) q.add(QVR_QUERY_JOBID, q.run->jobs);
        if (q.nsteps > 0) q.add(QVR_QUERY_STEPID, q.run->steps);
    } else {
        if (q.hosts_named) q.add(QVR_QUERY_HOST, q.hosts);
        if (q.users_named) q.add(QVR_QUERY_USER, q.users);
        if (q.medium) q.add(QVR_QUERY_MEDIUM, nullptr);
    }
}

void showJobs(Query& q, void** objs) {
    if (q.major == QRY_LONG) {
        std::string name;
        if (!passwdName(getuid(), name)) {
            dprintfx(0x83, 2, 79, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                     (int)getuid());
            std::exit(1);
        }
    }
    DisplayJobInfo(jobsOf(objs), countOf(objs), q.cats, q.ncats, q.major, QVQ_QRY_RESD, q.medium);
}

// -w: only where consumable resources are enforced; a host and a step are
// asked of that host's startd directly.
bool zrcBefore(Query& q) {
    if (!q.api->consumableResourcesEnforced()) {
        dprintfx(3, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
        return false;
    }
    if (q.hosts_named && q.jobs_named) {
        ProcessZrcStat(q.run->conn, q.hosts, q.run->steps);
        return false;
    }
    return true;
}

void zrcFilters(Query& q) {
    if (!q.jobs_named) return;
    if (q.nsteps > 0) q.add(QVR_QUERY_STEPID, q.run->steps);
    if (q.njobs > 0) q.add(QVR_QUERY_JOBID, q.run->jobs);
}

void showZrc(Query& q, void** objs) { ProcessJobsForZrcStat(q.run->conn, jobsOf(objs)); }

const QueryRow kQueries[] = {
    {QRY_USER, nullptr, [](Query& q) { q.add(QVR_QUERY_USER, nullptr); }, QVR_JOB_QUEUE_SUMMARY_QUERY, showSummary},
    {QRY_GROUP, nullptr, [](Query& q) { q.add(QVR_QUERY_GROUP, nullptr); }, QVR_JOB_QUEUE_SUMMARY_QUERY,
     showSummary},
    {QRY_CLASSES, nullptr, [](Query& q) { q.add(QVR_QUERY_CLASS, nullptr); }, QVR_JOB_QUEUE_SUMMARY_QUERY,
     showSummary},
    {QRY_TOTAL, nullptr, nullptr, QVR_JOB_QUEUE_SUMMARY_QUERY, showSummary},
    {QRY_REGULAR, nullptr, regularFilters, QVR_JOBS_QUERY, showJobs},
    {QRY_ZRCSTAT, zrcBefore, zrcFilters, QVR_JOBS_QUERY, showZrc}};

const QueryRow& queryOf(int minor) {
    for (const QueryRow& row : kQueries)
        if (row.minor == minor) return row;
    InternalErrors();
}

// -j, or the words that are no option's: the job list, once, and not with
// a user list.
void readJobList(QvGetOpt& opts, cmdkit::OptionsSeen& seen, Query& q) {
    if (seen.has('j')) {
        dprintfx(0x83, 14, 335, "%1$s: 2512-273 A job list can be specified only once.\n", MyName);
        usage(1);
    }
    if (seen.has('u')) {
        dprintfx(0x83, 14, 336,
                 "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n", MyName);
        std::exit(1);
    }
    seen.mark('j');
    char** cursor = opts.list();
    int n = 0;
    if (!GetProcs2(&cursor, &q.run->procs, &n) || n == 0 ||
        !CreateSteplistJoblist2(&q.run->steps, &q.run->jobs, q.run->procs, &q.nsteps, &q.njobs) ||
        q.nsteps + q.njobs == 0) {
        dprintfx(0x83, 14, 337, "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
                 MyName);
        std::exit(1);
    }
}

// -u: the user list, not after a job list.
void readUsers(QvGetOpt& opts, const cmdkit::OptionsSeen& seen, Query& q) {
    int nusers = 0;
    if (seen.has('j')) {
        dprintfx(0x83, 14, 323,
                 "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n", MyName);
        usage(1);
    }
    if (opts.listCount() == 0) {
        dprintfx(0x83, 14, 320,
                 "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", MyName);
        usage(1);
    }
    char** cursor = opts.list();
    q.users = GetStrings2(&cursor, &nusers);
    if (!q.users || nusers == 0) {
        dprintfx(0x83, 14, 325,
                 "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n", MyName);
        std::exit(1);
    }
    q.run->lists.push_back(q.users);
}

// -h: the host list; the number of hosts it names.
int readHosts(QvGetOpt& opts, Query& q) {
    int nhosts = 0;
    if (opts.listCount() == 0) {
        dprintfx(0x83, 14, 319,
                 "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", MyName);
        usage(1);
    }
    char** cursor = opts.list();
    q.hosts = GetHosts2(&cursor, &nhosts);
    if (!q.hosts || nhosts == 0) {
        dprintfx(0x83, 14, 324,
                 "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n", MyName);
        std::exit(1);
    }
    q.run->lists.push_back(q.hosts);
    return nhosts;
}

// -f or -r: the categories of the user's format.
void readFormat(QvGetOpt& opts, int c, Query& q) {
    char** cursor = opts.list();
    if (GetUserFormatList(&cursor, q.cats, &q.ncats) != 0 || q.ncats == 0) {
        dprintfx(0x83, 14, 333,
                 "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f "
                 "option.\n",
                 MyName);
        std::exit(1);
    }
    q.major = c == 'f' ? QRY_FF : QRY_RAW;
}

// The options that go together only in some ways: -h with a job list, and
// -w with -h.
void checkCombinations(const Query& q, int nhosts, bool zrc) {
    if (q.hosts_named && q.jobs_named && !zrc) {
        dprintfx(3, "%1$s: The -h option is compatible with a job list only when the -w option is also specified.\n",
                 MyName);
        usage(1);
    }
    if (zrc) {
        if (q.hosts_named && !q.jobs_named) {
            dprintfx(0x83, 14, 453,
                     "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n", MyName);
            usage(1);
        }
        if (nhosts > 1) {
            dprintfx(0x83, 14, 454, "%1$s: 2512-279 The -w option only supports a single hostname.\n", MyName);
            usage(1);
        }
        if (q.hosts_named && q.jobs_named) {
            if (q.njobs > 0) {
                dprintfx(0x83, 14, 453,
                         "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
                         MyName);
                usage(1);
            }
            if (q.nsteps > 1) {
                dprintfx(0x83, 14, 455, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n",
                         MyName);
                usage(1);
            }
        }
    }
}

// The second pass over the command line, after the configuration is read,
// into the query: a bad command line ends the command on standard error.
void readOptions(QvGetOpt& opts, const char* second_pass, Query& q) {
    cmdkit::OptionsSeen seen;
    int nhosts = 0;
    opts.reset(second_pass);
    // The messages of a bad command line go to standard error.
    toErrors();
    for (int c = opts.next(); c != QvGetOpt::END; c = opts.next()) {
        // Words that are no option's are a job list, as after -j.
        const int option = c == QvGetOpt::PLAIN_WORDS ? 'j' : c;
        seen.check(kConflicts, option, conflict);
        switch (c) {
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'S': break;
        case 'j':
        case QvGetOpt::PLAIN_WORDS: readJobList(opts, seen, q); break;
        case 'u': readUsers(opts, seen, q); break;
        case 'h': nhosts = readHosts(opts, q); break;
        case 'l': q.major = QRY_LONG; break;
        case 'm':
            q.major = QRY_LONG;
            q.medium = 1;
            break;
        case 'f':
        case 'r': readFormat(opts, c, q); break;
        case 'w': q.minor = QRY_ZRCSTAT; break;
        default: usage(1);
        }
        seen.mark(option);
    }
    q.jobs_named = seen.has('j');
    q.users_named = seen.has('u');
    q.hosts_named = seen.has('h');
    const bool zrc = seen.has('w');

    if (q.hosts_named || q.users_named || q.jobs_named) query_all_jobs = 0;
    if (q.minor == 0) q.minor = QRY_REGULAR;
    if (q.major == 0) q.major = QRY_STD;
    if ((q.major != 1 && q.major != 2 && q.major != 4 && q.major != 8 && q.major != 16) ||
        (q.minor != 1 && q.minor != 2 && q.minor != 8 && q.minor != 16 && q.minor != 32 && q.minor != 64))
        InternalErrors();

    checkCombinations(q, nhosts, zrc);
}

}  // namespace

int qvrq_main(int argc, char** argv) {
    MyName = program_name;
    set_dprintf_command(MyName);
    // The run outlives qvrq_main: what it holds (the answer, the connection)
    // stays reachable until the process ends.
    static Run run;
    current_run = &run;

    // One buffered writer for the listings.
    cmdkit::setProgram(MyName);
    cmdkit::openOutput("qvrq", true);
    cmdkit::openErrors("qvrq", 0x80000000ULL);
    cmdkit::checkCommandLine(argc, argv, 1);

    int major = 0, minor = 0;
    // ---- pass 1
    if (QvGetOpt::asksForHelp(argc, argv)) usage(0);
    QvGetOpt opts(argc, argv, "?HvS:");
    for (int c = opts.next(); c != QvGetOpt::END; c = opts.next()) {
        switch (c) {
        case '?': usage(0);
        case 'H': extended_usage();
        case 'v': version();
        case 'S': {
            const char* v = opts.value();
            int kind = 0;
            if (v && !strcasecmp(v, "user")) kind = QRY_USER;
            else if (v && !strcasecmp(v, "class")) kind = QRY_CLASSES;
            else if (v && !strcasecmp(v, "group")) kind = QRY_GROUP;
            else if (v && !strcasecmp(v, "total")) kind = QRY_TOTAL;
            if (!kind) {
                dprintfx(0x83, 14, 693,
                         "%1$s: 2512-417 No valid job summary type was specified. A valid job summary type is "
                         "required with the -S option.\n",
                         MyName);
                std::exit(0);
            }
            major = QRY_SUMMARY;
            minor = kind;
            break;
        }
        default: break;
        }
    }

    // A letter that neither pass knows is named before the configuration is
    // read, so that a mistyped option does not wait for it.
    static const char* const kSecondPass = "DX^j^h^u^c^xdsblmr!%f!%wR^WS^";
    std::string unknown = QvGetOpt::firstUnknown(argc, argv, kSecondPass);
    if (!unknown.empty()) unknownOption(unknown);

    // ---- connection and configuration
    string resd;
    ResourceManagerApiProcess* api = connectResourceManager(&run.conn, resd);
    // Machine authentication is off for the command (it serves no inbound
    // transaction). The command never takes a peer's word for its identity
    // either way: it reaches only the resource manager candidates of its
    // configuration and the startds it names itself, by their addresses.
    api->setMachineAuthentication(0);

    // ---- pass 2
    Query q;
    q.run = &run;
    q.api = api;
    if (major == QRY_SUMMARY) {
        q.major = major;
        q.minor = minor;
    }
    readOptions(opts, kSecondPass, q);

    // The command line is good: what follows is the listing's.
    toOutput();
    init_default_disp_recs();
    first_trip = 1;

    const QueryRow& row = queryOf(q.minor);
    const bool brief = q.minor == QRY_REGULAR && (q.major == QRY_STD || q.major == QRY_FF || q.major == QRY_RAW);
    if (brief) {
        // The standard and user-format listings read the answer as it
        // streams, into records of what they print.
        row.filters(q);
        DisplayJobStream(run.conn, &run.query, q.nfilters, q.filters, q.cats, q.ncats, q.major, QVQ_QRY_RESD);
    } else if (!row.before || row.before(q)) {
        if (row.filters) row.filters(q);
        void** objs = runQuery(run, row.query_type, q.nfilters, q.filters);
        if (!objs)
            dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        else
            row.show(q, objs);
    }
    // Error exits on the way leave the clean-up to the end of the process.
    endRun();
    std::fflush(stdout);
    return get_rc();
}

}  // namespace qvrq
