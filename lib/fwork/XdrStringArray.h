// A counted array of strings on an XDR stream: an unsigned count, then each
// string (length, bytes, padding).
#ifndef QV_XDRSTRINGARRAY_H
#define QV_XDRSTRINGARRAY_H

#include <rpc/rpc.h>

// The most strings a decoded array may hold.
constexpr unsigned kXdrStringArrayMax = 1u << 20;

// Encoding writes `*count` strings of `*strings` (a null entry as the empty
// string). Decoding puts a new malloc'd null-ended array of malloc'd strings
// into `*strings` and their number into `*count`; on failure nothing is left
// allocated and `*strings` is null. XDR_FREE frees such an array.
bool_t xdr_stringarray(XDR* xdrs, char*** strings, int* count);

// Frees a decoded array.
void xdr_stringarray_free(char** strings);

#endif
