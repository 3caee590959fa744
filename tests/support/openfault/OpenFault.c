/* A preload library for the tests of programs that retry failing opens:
 * the opens of the path QV_OPENFAULT_PATH fail with EIO the first
 * QV_OPENFAULT_COUNT times, and sleep() returns at once, so that a program
 * that waits between attempts is tested without the waits. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failed;

static int faulty(const char* path) {
    const char* p = getenv("QV_OPENFAULT_PATH");
    const char* n = getenv("QV_OPENFAULT_COUNT");
    if (!p || !n || strcmp(p, path) != 0 || failed >= atoi(n)) return 0;
    ++failed;
    return 1;
}

static int real_open(const char* name, const char* path, int flags, mode_t mode) {
    int (*next)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    return next(path, flags, mode);
}

#define OPEN_WRAPPER(fn)                          \
    int fn(const char* path, int flags, ...) {    \
        mode_t mode = 0;                          \
        if (flags & (O_CREAT | O_TMPFILE)) {      \
            va_list ap;                           \
            va_start(ap, flags);                  \
            mode = va_arg(ap, mode_t);            \
            va_end(ap);                           \
        }                                         \
        if (faulty(path)) {                       \
            errno = EIO;                          \
            return -1;                            \
        }                                         \
        return real_open(#fn, path, flags, mode); \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

unsigned int sleep(unsigned int seconds) {
    (void)seconds;
    return 0;
}
