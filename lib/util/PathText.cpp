#include "PathText.h"

#include <string.h>

int dirname_qv(const char* path, char* buf, size_t size) {
    if (!buf || size == 0) return -1;
    buf[0] = '\0';
    const char* p = path ? path : "";
    size_t n = strlen(p);
    // Trailing slashes belong to no component.
    while (n > 1 && p[n - 1] == '/') --n;
    // Back over the last component.
    while (n > 0 && p[n - 1] != '/') --n;
    const char* dir = p;
    if (n == 0) {
        dir = ".";
        n = 1;
    } else {
        // The slashes between the directory and the last component.
        while (n > 1 && p[n - 1] == '/') --n;
    }
    if (n + 1 > size) return -1;
    memcpy(buf, dir, n);
    buf[n] = '\0';
    return 0;
}

char* qv_linux_strerror_r(int err, char* buf, size_t len) {
    if (!buf || len == 0) return buf;
    buf[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU form may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, len);
    if (text != buf) {
        strncpy(buf, text ? text : "", len - 1);
        buf[len - 1] = '\0';
    }
#else
    if (strerror_r(err, buf, len) != 0) buf[len - 1] = '\0';
#endif
    return buf;
}
