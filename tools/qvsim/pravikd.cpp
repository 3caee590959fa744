// A stand-in of the cluster toolkit's daemon: a process whose executable is
// named pravikd, which the resource manager's start-up looks for. It does
// nothing and ends on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
