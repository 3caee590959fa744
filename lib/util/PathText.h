// Small helpers on path names and error numbers that need no allocation, so
// that they also serve between fork and exec and in fixed buffers.
#ifndef QV_PATHTEXT_H
#define QV_PATHTEXT_H

#include <stddef.h>

// The directory part of `path` into `buf` of `size` bytes, as dirname(3)
// gives it without touching `path`: "a/b" gives "a", "b" and "" give ".",
// "/b" gives "/", trailing slashes are not a component ("a/b/" gives "a").
// 0, or -1 (buf left empty) when the directory part does not fit.
int dirname_qv(const char* path, char* buf, size_t size);

// The text of error number `err` in `buf` of `len` bytes (always
// terminated, cut to fit); returns `buf`.
char* qv_linux_strerror_r(int err, char* buf, size_t len);

#endif
