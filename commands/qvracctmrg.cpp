// qvracctmrg: collects the schedds' job (or, with -R, reservation) history
// into one global history file.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "AcctMrgCommand.h"
#include "AdminPrivilege.h"
#include "ClusterMachineNames.h"
#include "CommandKit.h"
#include "ConfigKeywords.h"
#include "Dprintf.h"
#include "QvError.h"
#include "QvGetOpt.h"
#include "TransAction.h"
#include "VersionLine.h"

namespace {

const char* const MyName = "qvracctmrg";

// exit does not unwind the stack, so destructors of main's locals do not run; whatever must be
// released has to be released before this call. Being noreturn, it also lets option cases end
// without a break.
[[noreturn]] void finish(int status) {
    cmdkit::releasePrinters();
    exit(status);
}

[[noreturn]] void usage(int status) {
    dprintfx(0x83, 3, 1, "%1$s: Usage: qvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n", MyName);
    finish(status);
}

[[noreturn]] void help() {
    dprintfx(
        0x83, 3, 8,
        "%1$s: Usage: qvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n\n -?  Provides a "
        "short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the name of the command, "
        "release number, service level,\n     service level date, and operating system used to build the "
        "command.\n\n -R  Collect reservation history rather than job history.\n\n -h  <hostlist>\n\n     "
        "Specifies a blank delimited list of machines from which to collect data.\n     The default is all "
        "machines in the Quovane cluster.\n\n -d  <directory>\n\n     Specifies the directory to hold the new "
        "global history file. If not\n     specified, the directory specified in the GLOBAL_HISTORY keyword in "
        "the\n     configuration file is used.\n\nqvracctmrg merges individual machine history files together "
        "into a single\nhistory file named globalhist.YYYYMMDDHHmm or, if -R is used,\n"
        "reservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\nall the machines identified in "
        "the administration file. To override the\ndefault, specify a machine or a list of machines using the -h "
        "flag.\n\n",
        MyName);
    finish(0);
}

// Turns the result of the latest transaction into one message for the host. It reads the return
// code and byte count kept in cmd, so it has to run after each sendTransaction and before the next
// one.
void report(AcctMrgCommand& cmd, const std::string& host, bool brask) {
    const char* h = host.c_str();
    switch (cmd.transactionReturnCode) {
    case AcctMrgCommand::HISTORY_OK:
        dprintfx(0x83, 3, 9, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n", MyName, h,
                 (long)cmd.bytesXfer);
        break;
    case AcctMrgCommand::NOT_SENT:
        dprintfx(0x83, 1, 13, "%1$s: 2512-017 Command transmission to Quov_schedd on host %2$s failed.\n", MyName, h);
        break;
    case AcctMrgCommand::NO_SPACE:
        dprintfx(0x83, 3, 5,
                 "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n", MyName,
                 cmd.historyFile.c_str(), h);
        break;
    case AcctMrgCommand::EMPTY_HISTORY:
        dprintfx(0x83, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName, h);
        break;
    case AcctMrgCommand::NO_HISTORY:
        dprintfx(0x83, 3, 2, "%1$s: No history file is available on host %2$s.\n", MyName, h);
        break;
    case AcctMrgCommand::REFUSED:
        // A refusal: under BRASK in that mechanism's words.
        if (brask) {
            // Names the admin group whose members may run the command. A refusal under any other
            // mechanism drops through to the general receive error.
            dprintfx(0x83, 8, 35,
                     "%1$s: 2512-193 %2$s is enabled for this Quovane cluster. Only members of the %3$s group %4$s are "
                     "permitted to issue this command.\n",
                     MyName, "BRASK", "BRASK", cmd.settings()->sec_admin_group.c_str());
            break;
        }
        // fall through
    case AcctMrgCommand::RECEIVE_FAILED:
        dprintfx(0x83, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, h);
        break;
    // Any code not listed above, whatever its cause, is reported as a failed connection.
    default: dprintfx(0x83, 1, 16, "%1$s: 2512-021 Cannot connect to Quov_schedd on host %2$s.\n", MyName, h);
    }
}

}  // namespace

int main(int argc, char** argv) {
    AdminPrivilege::begin();
    cmdkit::setProgram(MyName);
    cmdkit::openOutput(MyName, false);
    cmdkit::openErrors(MyName, 0x80000000ULL);
    cmdkit::toOutput();
    cmdkit::checkCommandLine(argc, argv, 1);
    // Looked for ahead of the option loop, because there a '?' lands in the default case and exits
    // with 1, while a request for usage should exit with 0. Just two characters are compared, so
    // "-?x" matches too.
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "-?", 2) == 0) usage(0);

    bool reservation = false;
    std::string dir;
    bool have_dir = false;
    std::vector<std::string> hosts;
    QvGetOpt opts(argc, argv, "H?vRh^d:");
    for (int c; (c = opts.next()) != QvGetOpt::END;) {
        switch (c) {
        case 'R': reservation = true; break;
        case 'h':
            // Names are added to those already collected, so "-h a b -h c" gives three hosts.
            for (char** w = opts.list(); *w && **w; ++w) hosts.push_back(*w);
            if (hosts.empty()) usage(1);
            break;
        case 'd':
            if (!opts.value()) usage(1);
            dir = opts.value();
            // Kept apart from the text of dir so that an empty -d value counts as given: it
            // replaces the configured directory and is then refused by the empty test below.
            have_dir = true;
            break;
        case 'v': printVersionLine(MyName); finish(0);
        case 'H': help();
        default: usage(1);
        }
    }

    AcctMrgCommand* cmd = nullptr;
    try {
        cmd = new AcctMrgCommand(MyName, reservation);
    } catch (QvError* e) {
        e->explain(1);
        delete e;
        finish(1);
    }
    const ConfigSettings* s = cmd->settings();
    // The settings may be null here; brask is then false, which also keeps the next test from
    // reading them.
    const bool brask = s && strcasecmp(s->sec_mechanism.c_str(), "BRASK") == 0;
    // This mechanism needs a group to check callers against, so an empty group ends the command
    // before any host is contacted.
    if (brask && s->sec_admin_group.empty()) {
        dprintfx(0x83, 8, 34,
                 "%1$s: 2512-191 %2$s is enabled for this Quovane cluster. The %3$s keyword of the configuration file "
                 "must be assigned a value.\n",
                 MyName, "BRASK", "SEC_ADMIN_GROUP");
        finish(1);
    }
    // The results -3, -2 and -1 each end the command with their own message; any other value lets
    // it go on.
    switch (cmd->verifyConfig()) {
    case 0: break;
    case -3:
        dprintfx(0x83, 1, 19, "%1$s: 2512-025 Only the Quovane administrator is permitted to issue this command.\n",
                 MyName);
        finish(1);
    case -2:
        dprintfx(3,
                 "%1$s: 2512-007 QUOV_ADMIN not specified in configuration file!\nNo administrator commands are "
                 "permitted.\n",
                 MyName);
        finish(1);
    case -1: dprintfx(0x83, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName); finish(1);
    default: break;
    }
    // Applied before the test for an empty directory, so that one test covers both the -d value
    // and the configured one.
    if (have_dir) cmd->directory = dir.c_str();
    if (cmd->directory.empty()) {
        dprintfx(0x83, 3, 7,
                 "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
                 "directory.\n",
                 MyName);
        finish(1);
    }
    std::vector<std::string> targets;
    if (!hosts.empty()) {
        // Names given by the user are completed first. Duplicates are not removed, so a host named
        // twice is contacted twice.
        for (const std::string& h : hosts) targets.push_back(formFullHostname(string(h.c_str())).c_str());
    } else {
        Vector<string> names(0, 5), second(0, 5), third(0, 5);
        // Only the first vector is used for the targets; the other two are there because the call
        // asks for them. A negative result is the failure.
        if (getClusterMachineNamesFromResd(names, second, third, 0) < 0) {
            dprintfx(0x83, 1, 18, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", MyName);
            finish(1);
        }
        for (int i = 0; i < names.size(); ++i) targets.push_back(names[i].c_str());
    }
    if (cmd->buildFileName() != 0) {
        // Nothing is overwritten: a second run in the same minute stops here.
        dprintfx(3, "%1$s: The global history file %2$s cannot be made: %3$s.\n", MyName, cmd->historyFile.c_str(),
                 strerror(errno));
        finish(1);
    }
    // Hosts are handled one after another, and a failed one is reported without stopping the rest.
    // The exit status is 0 once this loop is reached, so failures of single hosts show only in the
    // messages.
    for (const std::string& h : targets) {
        cmd->sendTransaction(QV_XactSchedd, string(h.c_str()));
        report(*cmd, h, brask);
    }
    // This is the command object's own method, called while the object still exists; the finish(0)
    // below ends the process. The object is deleted by hand in between, as exit would not do it.
    cmd->finish();
    delete cmd;
    finish(0);
}
