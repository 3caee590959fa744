/* qvtest_slowpipe OUT PROGRAM [ARG...]: runs PROGRAM with its standard
 * output the write end of a pipe in non-blocking mode, reads the pipe
 * slowly (small reads with a pause between them) into the file OUT, and
 * exits with PROGRAM's exit status (128 + n after signal n, 127 when it
 * could not be started). The writer thus meets a full pipe and partial
 * writes again and again. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUT PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int p[2];
    if (out < 0 || pipe(p) != 0 || fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK) != 0) {
        perror(argv[0]);
        return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        close(out);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    close(p[1]);
    char buf[3000];
    struct timespec pause = {0, 100000};
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(out, buf + at, (size_t)(n - at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return 2;
            at += w;
        }
        nanosleep(&pause, NULL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
