/*
 * Switches the process to a user's identity, replaces it with a program run in a newly built
 * environment, or does both, as the flags ask. The identity comes first, so the program is started
 * with the user's rights. The environment holds only what the list and the user's entry supply;
 * nothing else of the caller's is passed on.
 */
#include "SetPenv.h"

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TrustedEnv.h"

namespace {

// A list entry equal to this marker is replaced by the user's standard variables.
const char kUserEnviron[] = "USRENVIRON:";

int setIds(const char* user, const struct passwd* entry) {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // When all six ids already match there is nothing to switch, and a process without privilege
    // would fail at setgroups. Its supplementary groups stay as they are.
    if (getresuid(&ru, &eu, &su) == 0 && getresgid(&rg, &eg, &sg) == 0 && ru == entry->pw_uid && eu == entry->pw_uid &&
        su == entry->pw_uid && rg == entry->pw_gid && eg == entry->pw_gid && sg == entry->pw_gid)
        return 0;
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int n = (int)groups.size();
        if (getgrouplist(user, entry->pw_gid, groups.data(), &n) >= 0) {
            groups.resize((size_t)n);
            break;
        }
        // When the array is too small, n normally returns the number needed: for 50 groups the
        // size goes from 32 to 50. If n is no larger, the size doubles.
        groups.resize((size_t)(n > (int)groups.size() ? n : 2 * (int)groups.size()));
        // After the fourth failure only the primary group is used.
        if (attempt == 3) groups.assign(1, entry->pw_gid);
    }
    // Groups and group id go before the user id, since giving up root also gives up the right to
    // change them. Setting real, effective and saved ids together leaves no old id to return to.
    if (setgroups(groups.size(), groups.data()) != 0) return -1;
    if (setresgid(entry->pw_gid, entry->pw_gid, entry->pw_gid) != 0) return -1;
    if (setresuid(entry->pw_uid, entry->pw_uid, entry->pw_uid) != 0) return -1;
    return 0;
}

}  // namespace

// Returns 0 only when no program was asked for; a successful exec does not return.
int qvsetpenv(const char* user, const struct passwd* entry, int flags, const char* const* list, char* const* argv) {
    if (!user || !entry || ((flags & QV_SETPENV_EXEC) && (!argv || !argv[0]))) {
        errno = EINVAL;
        return -1;
    }
    if ((flags & QV_SETPENV_IDS) && setIds(user, entry) != 0) return -1;
    if (!(flags & QV_SETPENV_EXEC)) return 0;

    std::vector<std::string> env;
    for (const char* const* e = list; e && *e; ++e) {
        if (strcmp(*e, kUserEnviron) == 0) {
            env.push_back(std::string("HOME=") + (entry->pw_dir ? entry->pw_dir : "/"));
            env.push_back(std::string("USER=") + user);
            env.push_back(std::string("LOGNAME=") + user);
            env.push_back(std::string("SHELL=") +
                          (entry->pw_shell && entry->pw_shell[0] ? entry->pw_shell : "/bin/sh"));
            env.push_back("PATH=/usr/bin:/bin");
            for (const char* name : {"QV_XDR_RECV_BLOCKSIZE", "QV_XDR_SEND_BLOCKSIZE"}) {
                const char* v = TrustedEnv::get(name);
                if (v) env.push_back(std::string(name) + "=" + v);
            }
        } else if (strchr(*e, '=')) {
            // Entries without an equals sign, other than the marker, are dropped.
            env.push_back(*e);
        }
    }
    std::vector<char*> envp;
    // These pointers lead into the strings of env, which must not change from here until execve.
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // Ignored signals and the blocked mask survive exec: the program starts
    // with every signal at its default and none blocked, whatever the
    // caller's threads had.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction saved[NSIG];
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, &saved[s]);
    sigset_t none, mask;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &mask);
    // argv[0] is used as the path itself; PATH is not searched.
    execve(argv[0], argv, envp.data());
    // Saved because the restoring calls below may overwrite errno.
    int err = errno;
    // The caller goes on (and reports) with what it had.
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &saved[s], nullptr);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    errno = err;
    return -1;
}
