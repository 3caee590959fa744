/*
 * Sends one control keyword to the daemons on one host or on the whole cluster. qvrctl_main reads
 * the options, then the keyword with its words into a CtlParms, then opens the ControlCommand,
 * which supplies the settings, the local host name and the check of the configuration. With these
 * gathered in a Run it loops over the hosts and picks an action by control type: a child process
 * on this machine, the remote shell for another one, or a transaction to the host's master. The
 * file-scope silent, keyword and rsh_cmd are filled along the way and read by the helpers, so the
 * setup steps must keep their order.
 */
#include "QvrCtl.h"

#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "AdminPrivilege.h"
#include "AdminRun.h"
#include "ClusterMachineNames.h"
#include "CommandKit.h"
#include "ConfigKeywords.h"
#include "ControlCommand.h"
#include "CtlParms.h"
#include "Dprintf.h"
#include "Machine.h"
#include "MasterConfigData.h"
#include "Process.h"
#include "QvError.h"
#include "QvPaths.h"
#include "ResourceManagerApiProcess.h"
#include "VersionLine.h"

namespace qvrctl {

std::vector<std::string> relayedArguments(int argc, char** argv) {
    std::vector<std::string> out;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i] ? argv[i] : "";
        // A lone "-" is an ordinary word, and so is everything after "--", where even "-g" is
        // passed on unchanged.
        if (options_end || w.size() < 2 || w[0] != '-') {
            out.push_back(w);
            continue;
        }
        if (w == "--") {
            options_end = true;
            out.push_back(w);
            continue;
        }
        // A group of option letters: -g goes, -h goes with its value (the
        // rest of the group, or the next word).
        std::string kept = "-";
        // For "-qh B" the loop keeps q, finds h at the end of the group, steps over B and passes
        // on "-q". For "-hB" it stops at h, since the rest of the group is the host name.
        for (size_t k = 1; k < w.size(); ++k) {
            char c = w[k];
            if (c == 'g') continue;
            if (c == 'h') {
                if (k + 1 == w.size()) ++i;  // the value is the next word
                break;
            }
            kept += c;
        }
        // A group that held only g, or h with its value, has shrunk to "-" and is dropped; passed
        // on, it would be taken for a word.
        if (kept.size() > 1) out.push_back(kept);
    }
    return out;
}

std::string shellQuoted(const std::string& word) { return AdminRun::shellQuoted(word); }

}  // namespace qvrctl

namespace {

const char* const cmdName = "qvrctl";
int silent = 0;
string keyword;
// Filled by checkRemoteShell; remote() must not be used before that.
std::string rsh_cmd;

const char* const kShortUsage = "%1$s: Usage: qvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
const char* const kFullUsage = "%1$s: Usage: qvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\t\t        \n"
                               "\t-H means \"display usage\"\n"
                               "\t\t        \t-v means \"display command version\"\n"
                               "\t\t        \t-q means \"display error messages only\"\n"
                               "\t\t        \t-g means \"send command to all machines in the cluster\"\n"
                               "\t\t        \t-h means \"send command to <hostname>\"\n"
                               "\t\t        \n"
                               "\tWhere <keyword> is one of\n"
                               "\t\t        \t\t\"version\"\n"
                               "\t\t        \t\t\"start\"\n"
                               "\t\t        \t\t\"stop\"\n"
                               "\t\t        \t\t\"recycle\"\n"
                               "\t\t        \t\t\"reconfig\"\n"
                               "\t\t        \t\t\"dumplogs [buffer | locks]\"\n"
                               "\t\t        \t\t\"drain [jobmgr]\"\n"
                               "\t\t        \t\t\"resume [jobmgr]\"\n"
                               "\t\t        \t\t\"capture <eventname>\"\n"
                               "\t\t        \t\t\"ckconfig\"\n"
                               "\t\t        \t\t\"rmshm\"\n";

// Flushes standard output and releases the printers before exit. Because it does not return,
// switch cases that end in it need no break.
[[noreturn]] void finish(int status) {
    fflush(stdout);
    cmdkit::releasePrinters();
    exit(status);
}

[[noreturn]] void shortUsage(int status) {
    dprintfx(3, kShortUsage, cmdName);
    finish(status);
}

// The full text; under -q only the short line.
[[noreturn]] void fullUsage(int status) {
    dprintfx(3, silent ? kShortUsage : kFullUsage, cmdName);
    finish(status);
}

// An empty handler instead of SIG_IGN: a caught signal returns to its default action in a program
// started by exec, while an ignored one would stay ignored there.
void sigint_handler(int) {}

// Sleeps 100,000,000 ns, a tenth of a second. When a signal interrupts it, nanosleep has stored
// the time left in t, so the next round sleeps only the remainder.
void pause_briefly() {
    struct timespec t = {0, 100000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

using AdminRun::runChild;

// The words of a remote run through the configured remote shell.
std::vector<std::string> remote(const string& host, bool no_input, const std::vector<std::string>& words,
                                const std::string& prefix = "") {
    return AdminRun::remoteWords(rsh_cmd, host.c_str(), no_input, words, prefix);
}

bool onMachineList(ResourceManagerApiProcess* p, const string& host) {
    const Vector<string>& list = p->configuredMachines();
    for (int i = 0; i < list.size(); ++i)
        if (Machine::nameCompare(list[i], host) == 0) return true;
    return false;
}

}  // namespace

namespace {

struct Options {
    string host_opt;
    bool all = false;
    bool have_host = false;
};

[[noreturn]] void incompatible(const char* option, const char* other) {
    dprintfx(0x83, 1, 32, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             cmdName, option, other);
    shortUsage(1);
}

// The options before the keyword; a dash among the words after them is the
// full usage.
Options readOptions(int argc, char** argv) {
    Options o;
    // Silences getopt's own messages. An unknown option then comes back as '?' and gets the short
    // usage with status 0, the same as a real -?.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "h:avgqs?H")) != -1) {
        switch (c) {
        case 'h':
            // The test stands in both the -h and the -g case so that the pair is refused in either
            // order.
            if (o.all) incompatible("-h", "-g");
            o.have_host = true;
            o.host_opt = optarg;
            break;
        case 'g':
            if (o.have_host) incompatible("-g", "-h");
            o.all = true;
            break;
        case 'q': silent = 1; break;
        case 'v': printVersionLine(cmdName); finish(0);
        case 'H': fullUsage(0);
        // These two letters are in the option string only to be answered with the full usage and
        // status 1.
        case 'a':
        case 's': fullUsage(1);
        default: shortUsage(0);
        }
    }
    for (int i = optind; i < argc; ++i)
        if (argv[i][0] == '-') fullUsage(1);
    // readKeyword uses argv[optind] without a check, so a missing keyword has to end here.
    if (optind >= argc) fullUsage(1);
    return o;
}

// The keyword and its words as control parameters.
CtlParms* readKeyword(char** argv) {
    keyword = argv[optind];
    // The object is shared by pointer between the ControlCommand and the Run, so it has to live
    // until the last host has been handled.
    CtlParms* parms = new CtlParms;
    switch (parms->setResmgrCtlParms(argv[optind], argv + optind + 1)) {
    case 0: return parms;
    case -1:
        dprintfx(0x83, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", cmdName, keyword.c_str());
        fullUsage(1);
    case -2:
        dprintfx(0x83, 8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", cmdName);
        fullUsage(1);
    default:
        dprintfx(0x83, 1, 33, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
                 argv[optind + 1], "dumplogs");
        fullUsage(1);
    }
}

// The control command with its configuration read and checked: BRASK's two
// groups, then who may issue `type`.
ControlCommand* openControl(CtlParms* parms, int type, bool& brask) {
    // The constructor runs between toErrors and toOutput. The catch path also calls toOutput,
    // before the error is explained, so both ways leave the same setting behind.
    cmdkit::toErrors();
    ControlCommand* cc = nullptr;
    try {
        cc = new ControlCommand(cmdName);
    } catch (QvError* e) {
        cmdkit::toOutput();
        e->explain(1);
        delete e;
        finish(1);
    }
    cmdkit::toOutput();
    cc->ctlParms = parms;

    const ConfigSettings* s = cc->settings();
    brask = s && strcasecmp(s->sec_mechanism.c_str(), "BRASK") == 0;
    if (brask) {
        // Names the first empty group only: with both empty the message speaks of SEC_ADMIN_GROUP,
        // and the other one shows up on the next run.
        const char* empty = s->sec_admin_group.empty()      ? "SEC_ADMIN_GROUP"
                            : s->sec_services_group.empty() ? "SEC_SERVICES_GROUP"
                                                            : nullptr;
        if (empty) {
            dprintfx(0x83, 8, 34,
                     "%1$s: 2512-191 %2$s is enabled for this Quovane cluster. The %3$s keyword of the configuration "
                     "file must be assigned a value.\n",
                     cmdName, "BRASK", empty);
            finish(1);
        }
    }

    switch (cc->verifyConfig()) {
    case 0: break;
    // Someone who is not the administrator may still go on with the two start types; for every
    // other type this result ends the command.
    case -3:
        if (type == BOOT || type == BOOTDRAINED) break;
        dprintfx(0x83, 1, 19, "%1$s: 2512-025 Only the Quovane administrator is permitted to issue this command.\n",
                 cmdName);
        finish(1);
    case -8:
        dprintfx(0x83, 1, 27, "%1$s: 2512-034 File %2$s not found.\n", cmdName, cc->configFileName().c_str());
        finish(1);
    case -2:
        dprintfx(3,
                 "%1$s: 2512-007 QUOV_ADMIN not specified in configuration file!\nNo administrator commands are "
                 "permitted.\n",
                 cmdName);
        finish(1);
    case -1: dprintfx(0x83, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName); finish(1);
    // Results without a message of their own still end the command, so a ControlCommand is
    // returned only after 0, or after -3 for a start.
    default: finish(1);
    }
    return cc;
}

// The remote shell: "default" (and an empty value) mean /usr/bin/rsh, which
// is not looked for; any other value must be there.
void checkRemoteShell(const ConfigSettings& s) {
    // rsh_cmd is filled even when the result is false, as the message below prints it. The check
    // comes before the host loop, so a missing shell stops the command before any host has been
    // acted on.
    if (AdminRun::remoteShell(s, rsh_cmd)) return;
    dprintfx(0x83, 28, 182,
             "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not "
             "found on the system.  Please verify that the full path name of the executable is specified.\n",
             cmdName, "QV_RSH_COMMAND", rsh_cmd.c_str(), rsh_cmd.c_str());
    finish(1);
}

// The hosts to act on: the cluster's with -g, else the one target.
Vector<string> hostList(bool all, const string& target) {
    Vector<string> hosts(0, 5), second(0, 5), third(0, 5);
    if (all) {
        // Only a negative result is an error. An empty list is returned as it is, and qvrctl_main
        // then finishes with status 0. The second and third lists are there for the call and are
        // not looked at.
        if (getClusterMachineNamesFromResd(hosts, second, third, 0) < 0) {
            dprintfx(0x83, 1, 18, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", cmdName);
            finish(1);
        }
    } else {
        hosts.insert(target);
    }
    return hosts;
}

// What every host's action needs.
struct Run {
    ControlCommand* cc;
    CtlParms* parms;
    const ConfigSettings* s;
    ResourceManagerApiProcess* proc;
    // This machine's name; the actions compare each host with it to choose between a local child
    // and the remote shell.
    string local;
    int type;
    bool brask;
    std::vector<std::string> relayed;  // the command line for a remote start
};

void startOn(const Run& r, const string& host) {
    // A host outside the machine list is skipped with a message and the loop goes on. Nothing is
    // returned, so neither this nor a failed start changes the exit status.
    if (r.s->machine_authenticate && !onMachineList(r.proc, host)) {
        dprintfx(0x83, 8, 5, "%s: Host name %s not in machine list.\n", cmdName, host.c_str());
        dprintfx(0x83, 8, 6, "%s: Not starting Quovane on %s.\n", cmdName, host.c_str());
        return;
    }
    if (Machine::nameCompare(host, r.local) == 0) {
        if (!silent) dprintfx(0x83, 8, 2, "%1$s: Attempting to start Quovane on host %2$s\n", cmdName, host.c_str());
        // The options follow the master's path in this order: under -q, a drained start with the
        // core directory /var/core gives "-q -d -C /var/core". An empty directory or /tmp leaves
        // out -C.
        std::vector<std::string> v = {r.cc->masterExecutable.c_str()};
        if (silent) v.push_back("-q");
        if (r.type == BOOTDRAINED) v.push_back("-d");
        const string& core = r.s->master_coredump_dir;
        if (!core.empty() && strcmp(core.c_str(), "/tmp") != 0) {
            v.push_back("-C");
            v.push_back(core.c_str());
        }
        if (runChild(v) < 0) dprintfx(0x83, 8, 6, "%s: Not starting Quovane on %s.\n", cmdName, host.c_str());
    } else {
        // The other machine runs its own qvrctl with the relayed words. Since -g and -h were taken
        // out, that qvrctl targets its own host; with -g left in, every host would start the whole
        // cluster again.
        std::vector<std::string> words = {std::string(r.s->bin.c_str()) + "/qvrctl"};
        words.insert(words.end(), r.relayed.begin(), r.relayed.end());
        if (runChild(remote(host, true, words)) < 0)
            dprintfx(0x83, 8, 6, "%s: Not starting Quovane on %s.\n", cmdName, host.c_str());
        pause_briefly();
    }
}

// version and ckconfig: the master run with -E or -c.
void runMasterOption(const Run& r, const string& host) {
    const char* opt = r.type == VERSION ? "-E" : "-c";
    // This is an exact comparison, unlike the Machine::nameCompare in startOn, so only the same
    // spelling as r.local takes the local branch.
    if (strcmp(host.c_str(), r.local.c_str()) == 0) {
        (void)runChild({r.cc->masterExecutable.c_str(), opt});
    } else {
        const char* lang = getenv("LANG");
        // LANG is put in front of the remote words so that the master's output uses the caller's
        // locale. The value is quoted because a shell parses it, and an unset LANG is sent as an
        // empty one.
        std::string prefix = "LANG=" + qvrctl::shellQuoted(lang ? lang : "");
        (void)runChild(remote(host, true, {r.cc->masterExecutable.c_str(), opt}, prefix));
    }
}

void removeSegmentsOn(const Run& r, const string& host) {
    if (strcmp(host.c_str(), r.local.c_str()) == 0)
        (void)runChild({QV_CONFIGURATOR_PATH, "-d"});
    else
        (void)runChild(remote(host, false, {QV_CONFIGURATOR_PATH, "-d"}));
}

// 71 to the host's master: 1 when it failed.
int sendControl(const Run& r, const string& host) {
    int failed = 0;
    int rc = r.cc->sendTransaction(r.parms, QV_XactMaster, host);
    // The refusal code is tested first because the next branch takes any nonzero code as a general
    // sending error. There, an rc of 0 is a failure as well, even with a zero code.
    if (r.cc->transactionReturnCode == -3) {
        if (r.brask)
            dprintfx(0x83, 8, 35,
                     "%1$s: 2512-193 %2$s is enabled for this Quovane cluster. Only members of the %3$s group "
                     "%4$s are permitted to issue this command.\n",
                     cmdName, "BRASK", "UNIX", r.s->sec_admin_group.c_str());
        else
            dprintfx(0x83, 1, 19, "%1$s: 2512-025 Only the Quovane administrator is permitted to issue this command.\n",
                     cmdName);
        failed = 1;
        // The same ControlCommand serves every host, so the code is cleared here and in the next
        // branch; left standing, it could be counted against the following host.
        r.cc->transactionReturnCode = 0;
    } else if (rc == 0 || r.cc->transactionReturnCode != 0) {
        dprintfx(0x83, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", cmdName, keyword.c_str(),
                 host.c_str());
        failed = 1;
        r.cc->transactionReturnCode = 0;
    } else if (!silent) {
        dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName, keyword.c_str(), host.c_str());
    }
    // The pause follows each host for these two types, whether or not the sending worked.
    if (r.type == RECYCLE || r.type == REREAD_CONFIG) pause_briefly();
    return failed;
}

// A SIGINT does not end the host loop of the commands sent to masters.
void ignoreInterrupts() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigint_handler;
    sigfillset(&sa.sa_mask);
    // Without SA_RESTART an interrupted blocking call may return EINTR; pause_briefly is written
    // to resume after that.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int qvrctl_main(int argc, char** argv) {
    AdminPrivilege::begin();
    cmdkit::setProgram(cmdName);
    // The outputs are opened before the options are read, because usage texts and option errors
    // are already printed through them.
    cmdkit::openOutput(cmdName, false);
    cmdkit::openErrors(cmdName, 1);
    cmdkit::toOutput();
    cmdkit::checkCommandLine(argc, argv, 1);

    Options o = readOptions(argc, argv);
    CtlParms* parms = readKeyword(argv);
    const int type = parms->ctl_type;

    // A local rmshm needs no configuration.
    if (type == RMSHM && !o.all && !o.have_host) {
        (void)runChild({QV_CONFIGURATOR_PATH, "-d"});
        finish(0);
    }

    Run r;
    r.cc = openControl(parms, type, r.brask);
    r.parms = parms;
    r.s = r.cc->settings();
    r.proc = r.cc->theApiProcess;
    r.local = r.proc->myHostName();
    r.type = type;
    // Only a name given with -h is expanded. Without -h the target is the local host, which -g
    // then leaves unused.
    const string target = o.have_host ? formFullHostname(o.host_opt) : r.local;

    // This combination is reported but not fatal: clearing o.all makes ckconfig run on the target,
    // which is the local host because -g excludes -h.
    if (o.all && type == CKCONFIG) {
        dprintfx(0x83, 1, 33, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
                 "ckconfig", "-g");
        o.all = false;
    }
    checkRemoteShell(*r.s);

    // When the configuration comes from a database or a server, these four types are handed over
    // as a whole and the host loop below is not reached. The mask keeps the low eight bits of the
    // result, so -1 becomes status 255.
    if ((type == SHUTDOWN || type == RECYCLE || type == REREAD_CONFIG || type == RMSHM) &&
        (r.cc->configFlags() & (SOURCE_IS_DB | SOURCE_IS_SERVER)))
        finish(AdminRun::reconfigureRegisteredHosts(cmdName, keyword.c_str(), rsh_cmd, type, o.all, target,
                                                    r.proc->myHostName(), silent) &
               0xff);

    Vector<string> hosts = hostList(o.all, target);
    // During a start or a version run SIGINT keeps its usual effect; every other type that gets
    // here goes on to the next host.
    if (type != BOOT && type != BOOTDRAINED && type != VERSION) ignoreInterrupts();
    if (hosts.size() == 0) finish(0);

    int failures = 0;
    r.relayed = qvrctl::relayedArguments(argc, argv);
    for (int i = 0; i < hosts.size(); ++i) {
        const string host = hosts[i];
        switch (type) {
        case BOOT:
        case BOOTDRAINED: startOn(r, host); break;
        case VERSION:
        case CKCONFIG: runMasterOption(r, host); break;
        case RMSHM: removeSegmentsOn(r, host); break;
        default: failures += sendControl(r, host);
        }
    }
    // Only sendControl adds to failures, and any number of them gives status 1.
    finish(failures > 0 ? 1 : 0);
}
