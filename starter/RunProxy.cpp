/*
 * Runs a command as a job step's user, with the step's environment. runProxyMain takes the step
 * and the command from the arguments, fetch_user_env asks the step's starter for user and
 * environment, and qvsetpenv then puts the user's shell in place of this process. Without an
 * environment nothing is run. productUid supplies the one user id besides root that StarterQueue
 * accepts at the other end of the socket.
 */
#include "RunProxy.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommandDebugLog.h"
#include "Dprintf.h"
#include "MasterConfigData.h"
#include "PasswdLookup.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QueryUserEnvOutboundTransaction.h"
#include "QvConfig.h"
#include "ResourceManagerApiProcess.h"
#include "SetPenv.h"
#include "VersionLine.h"

namespace {

const DebugFlags kSevere = 0x80000003ULL;
const DebugFlags kTrace = 0x20002ULL;

// The product's user as the configuration names it, -1 when none.
long productUid() {
    QvConfig* config = ResourceManagerApiProcess::theConfig;
    // With -1, StarterQueue accepts only a starter that runs as root.
    if (!config || !config->masterConfigData()) return -1;
    const string& user = config->masterConfigData()->quov_userid;
    struct passwd pw;
    std::vector<char> buf;
    if (user.empty() || getpwnam_qv(user.c_str(), &pw, buf) != 0) return -1;
    return (long)pw.pw_uid;
}

// The step's environment from its starter (null when no attempt worked),
// its user name into `user`.
char** fetch_user_env(const string& step, string& user) {
    ResourceManagerApiProcess* process = ResourceManagerApiProcess::theApiProcess;
    if (!process) {
        process = new ResourceManagerApiProcess;
        process->loadConfiguration();
    }
    // Directory /comm and step h.12.0 give /comm/.h.12.0_child_sun.
    string path = process->clusterCommDirectory() + "/." + step + "_child_sun";
    char** envp = nullptr;
    QueryUserEnvOutboundTransaction* t = new QueryUserEnvOutboundTransaction(envp, user);
    // The queue lives until the process image is replaced.
    StarterQueue* queue = new StarterQueue(path, productUid());
    queue->enqueue(t);
    // The transaction writes to the local envp through a reference, so the queue is drained before
    // this function returns.
    queue->drain();
    return envp;
}

}  // namespace

int runProxyMain(int argc, char** argv) {
    const char* slash = strrchr(argv[0], '/');
    const char* name = slash ? slash + 1 : argv[0];
    installCommandPrinter(name);

    if (argc > 1 && strcmp(argv[1], "-v") == 0) {
        Printer::setDefPrinter(new QvPrinter(new PrinterToStdout(stdout, "stdout", 1), D_ALWAYS));
        printVersionLine(name);
        return 0;
    }
    if (argc < 3) {
        dprintfx(kSevere, "%s: Not enough arguments specified.  Cannot continue!\n", name);
        return 1;
    }
    string step;
    bool error = false;
    // Silences getopt's own messages; errors are reported through dprintfx instead.
    opterr = 0;
    optind = 1;
    int c;
    // The "+" stops getopt at the first word that is no option, and the break stops it after the
    // step, so the command keeps its own options: "-s h.12.0 ls -l" leaves "ls -l " as the
    // command.
    while ((c = getopt(argc, argv, "+s:")) != -1) {
        if (c == 's') {
            dprintfx(kTrace, "%s: -s specified, with value = %s.\n", name,
                     optarg && *optarg ? optarg : "No value specified");
            if (optarg && *optarg) {
                step = optarg;
                break;
            }
        } else {
            error = true;
        }
    }
    if (error) {
        dprintfx(kSevere, "%s: Error processing arguments.  Cannot continue!\n", name);
        return 255;
    }
    std::string command;
    for (int i = optind; i < argc; ++i) command += std::string(argv[i]) + " ";
    dprintfx(kTrace, "%s: stepid: %s COMMAND: %s\n", name, step.c_str(), command.c_str());

    string user;
    char** envp = fetch_user_env(step, user);
    if (!envp) {
        dprintfx(kSevere, "%s: Failed to fetch job step environment variables to run \"%s\".\n", name, command.c_str());
        return 255;
    }

    struct passwd pw;
    // The strings of pw lie in buf, so it has to live until the exec.
    std::vector<char> buf;
    // A user without an entry on this machine is never run (qvsetpenv
    // refuses a missing entry).
    const struct passwd* entry = getpwnam_qv(user.c_str(), &pw, buf, 128) == 0 ? &pw : nullptr;
    std::string shell = entry && entry->pw_shell && entry->pw_shell[0] ? entry->pw_shell : "/bin/sh";
    dprintfx(kTrace, "User name is %s.\n", user.c_str());
    // With exec the shell gives its process to the program: "/bin/ls -l " becomes "exec /bin/ls -l
    // ". Other text, such as a shell builtin, is passed on as it is.
    std::string text = !command.empty() && command[0] == '/' ? "exec " + command : command;

    // Holds pointers into shell, dashC and text, so those strings must not change once they are
    // added. An empty command gives the shell no arguments after its name.
    std::vector<char*> args;
    args.push_back(&shell[0]);
    std::string dashC = "-c";
    if (!text.empty()) {
        args.push_back(&dashC[0]);
        args.push_back(&text[0]);
    }
    args.push_back(nullptr);
    dprintfx(kTrace, "%s:\n", name);
    for (size_t i = 0; args[i]; ++i) dprintfx(0x400002ULL, "arguments[%d]=%s ", (int)i, args[i]);
    dprintfx(0x400002ULL, "\n");

    qvsetpenv(user.c_str(), entry, 9, envp, args.data());
    // Reached only when qvsetpenv has returned, which means that the shell was not started.
    dprintfx(kSevere, "%s: exec of \"%s\" failed.\n", name, command.c_str());
    return 255;
}
