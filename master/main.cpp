// Quov_master: the master daemon of every machine. Unless the first option
// is -f it starts in the background: the child carries on, and the waiting
// parent ends with the child's start-up result (0 once the child has passed
// its start-up checks; the child's exit status when it ends before that).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Dprintf.h"
#include "Master.h"

extern int quietmode;

int main(int argc, char** argv) {
    quietmode = 0;
    if (argc > 1 && strncmp(argv[1], "-f", 2) == 0) {
        Master::background = 0;
    } else if (Master::background && getppid() != 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
        pid_t child = fork();
        if (child < 0) {
            dprintfx(D_ALWAYS | D_CATALOG, 30, 107, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n", argv[0],
                     errno);
            return 1;
        }
        if (child > 0) {
            if (fds[1] >= 0) close(fds[1]);
            char c = 0;
            ssize_t n;
            do {
                n = fds[0] >= 0 ? read(fds[0], &c, 1) : 0;
            } while (n < 0 && errno == EINTR);
            if (n == 1 && c == '0') _exit(0);
            int status = 0;
            while (waitpid(child, &status, 0) < 0) {
                if (errno != EINTR) _exit(1);
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        if (fds[0] >= 0) close(fds[0]);
        Master::release_fd = fds[1];
    }
    Master* master = new Master(1);
    master->main(argc, argv);
    return 0;
}
