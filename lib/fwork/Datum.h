// datum: a counted block of raw bytes {dptr, dsize}. Blocks that the streams
// allocate come from malloc and are given back with free(), or by routing the
// datum once more on a stream in XDR_FREE direction.
#ifndef QV_DATUM_H
#define QV_DATUM_H

struct datum {
    char* dptr = nullptr;
    int dsize = 0;
};

#endif
