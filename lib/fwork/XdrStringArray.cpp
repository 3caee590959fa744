/*
 * Converts a counted string array in the direction given by x_op. In memory the array ends with a
 * null entry, which is not sent and which the free function uses in place of a count.
 */
#include "XdrStringArray.h"

#include <stdlib.h>

void xdr_stringarray_free(char** strings) {
    if (!strings) return;
    for (char** s = strings; *s; ++s) free(*s);
    free(strings);
}

bool_t xdr_stringarray(XDR* xdrs, char*** strings, int* count) {
    if (xdrs->x_op == XDR_FREE) {
        xdr_stringarray_free(*strings);
        *strings = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        u_int n = *count > 0 ? (u_int)*count : 0;
        if (!xdr_u_int(xdrs, &n)) return FALSE;
        for (u_int i = 0; i < n; ++i) {
            char* s = (*strings)[i] ? (*strings)[i] : const_cast<char*>("");
            if (!xdr_string(xdrs, &s, ~0u)) return FALSE;
        }
        return TRUE;
    }
    *strings = nullptr;
    u_int n = 0;
    if (!xdr_u_int(xdrs, &n) || n > kXdrStringArrayMax) return FALSE;
    // Zeroed entries make xdr_string() allocate each string, and after a failure part-way they
    // leave a null where xdr_stringarray_free() stops.
    char** out = static_cast<char**>(calloc((size_t)n + 1, sizeof(char*)));
    if (!out) return FALSE;
    for (u_int i = 0; i < n; ++i) {
        if (!xdr_string(xdrs, &out[i], ~0u)) {
            xdr_stringarray_free(out);
            return FALSE;
        }
    }
    *strings = out;
    *count = (int)n;
    return TRUE;
}
