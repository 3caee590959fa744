/*
 * Runs the configurator on one host or on each registered host, as a direct child here and through
 * the remote shell elsewhere. reconfigureRegisteredHosts() turns the request type into command
 * words, execCommand() chooses the way, and runChild() starts the child and waits for it. The
 * first child costs a set-user-id process its root for good, so work that needs a reserved port
 * has to come before.
 */
#include "AdminRun.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AdminPrivilege.h"
#include "ClusterMachineNames.h"
#include "ConfigKeywords.h"
#include "CtlParms.h"
#include "Dprintf.h"
#include "Process.h"
#include "QvPaths.h"
#include "Vector.h"

namespace AdminRun {

// A single quote cannot stand inside single quotes, so the quoted part is closed, an escaped quote
// added and a new part opened: it's becomes 'it'\''s'. An empty word becomes '' and so stays a
// word.
std::string shellQuoted(const std::string& word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Returns the raw wait status and not the exit code, or -1 when no child could be started or
// waited for; exitedZero() reads it.
int runChild(const std::vector<std::string>& words) {
    if (words.empty()) return -1;
    if (::getuid() != 0 && !AdminPrivilege::dropForGood()) return -1;
    std::vector<char*> argv;
    // argv points into the strings of words, which must stay unchanged until the spawn.
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    Process child;
    int pid = child.spawnv(argv[0], argv.data());
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// The negative test comes first because -1 is no wait status. A child ended by a signal also gives
// false.
bool exitedZero(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// shell is filled in even when the result is false, so the caller can name the path that was not
// found. The default path is not tested.
bool remoteShell(const ConfigSettings& s, std::string& shell) {
    const string& value = s.qv_rsh_command;
    shell = "/usr/bin/rsh";
    if (value.empty() || strcmp(value.c_str(), "default") == 0) return true;
    shell = value.c_str();
    struct stat st;
    return ::stat(value.c_str(), &st) == 0;
}

std::vector<std::string> remoteWords(const std::string& shell, const std::string& host, bool no_input,
                                     const std::vector<std::string>& words, const std::string& prefix) {
    std::vector<std::string> v = {shell, host};
    if (no_input) v.push_back("-n");
    // prefix goes in unquoted, so the far shell interprets it, while the words after it arrive
    // literally.
    if (!prefix.empty()) v.push_back(prefix);
    for (const std::string& w : words) v.push_back(shellQuoted(w));
    return v;
}

namespace {

int execCommand(const char* command, const char* keyword, const std::string& shell, const string& host,
                const string& local, const std::vector<std::string>& words, bool silent) {
    if (strcmp(host.c_str(), local.c_str()) == 0) {
        (void)runChild(words);
        if (!silent) dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", command, keyword, host.c_str());
        return 0;
    }
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    dprintfx(0x80000, "Sending %s(%s) command to node %s\n", keyword, line.c_str(), host.c_str());
    if (!exitedZero(runChild(remoteWords(shell, host.c_str(), true, words)))) {
        dprintfx(3, "%s: Unable to reach host %s.\n", command, host.c_str());
        return -1;
    }
    if (!silent) dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", command, keyword, host.c_str());
    return 0;
}

}  // namespace

int reconfigureRegisteredHosts(const char* command, const char* keyword, const std::string& shell, int type, bool all,
                               const string& target, const string& local, bool silent) {
    static const char* const who = "int reconfigureRegisteredHosts(int, int, String)";
    std::vector<std::string> words = {QV_CONFIGURATOR_PATH};
    switch (type) {
    case REREAD_CONFIG: words.insert(words.end(), {"-u", "reconfig"}); break;
    case RECYCLE: words.insert(words.end(), {"-u", "recycle"}); break;
    case RMSHM: words.push_back("-d"); break;
    // Any type other than the three above sends stop, so a new type needs its own case.
    default: words.insert(words.end(), {"-u", "stop"}); break;
    }
    if (!all) return execCommand(command, keyword, shell, target, local, words, silent);
    Vector<string> hosts(0, 5);
    int n = getRegisteredHostNames(hosts);
    if (n < 1)
        dprintfx(0x80000, "%s No registered hosts were found in the database\n", who);
    else
        dprintfx(0x80000, "%s Received %d registered hosts from the database\n", who, n);
    int result = 0;
    for (int i = 0; i < hosts.size(); ++i) {
        int rc = execCommand(command, keyword, shell, hosts[i], local, words, silent);
        // A host that fails does not keep the others from being tried; the last failure becomes
        // the result, and with no hosts it stays 0.
        if (rc != 0) result = rc;
    }
    return result;
}

}  // namespace AdminRun
