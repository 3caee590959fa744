// Fuzz entry: decodes arbitrary bytes as one record of data objects the way
// a daemon reads a transaction body, with every data-model type known (the
// machine, machine group, adapters, cluster, region, job objects, the query
// parameters): objects are read one after another until one fails or the
// record ends. The first byte picks the peer version (233, 150 or 99) and
// the refresh route; the rest is the record's body.
//
// Built by a fuzzing compiler as a stand-alone target (scripts/fuzz), or
// included by the corpus test, which replays the kept corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Element.h"
#include "QueryParms.h"
#include "QvDataModel.h"
#include "QvStream.h"

#ifndef QV_FUZZ_ENTRY
#define QV_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace objectfuzz {

const size_t kMaxInput = 1 << 20;

// The record around `body`: the 4-byte header (last fragment, its length).
inline datum record(const uint8_t* body, size_t n) {
    datum rec;
    rec.dsize = (int)n + 4;
    rec.dptr = (char*)std::malloc((size_t)rec.dsize);
    uint32_t h = 0x80000000u | (uint32_t)n;
    rec.dptr[0] = (char)(h >> 24);
    rec.dptr[1] = (char)(h >> 16);
    rec.dptr[2] = (char)(h >> 8);
    rec.dptr[3] = (char)h;
    if (n) std::memcpy(rec.dptr + 4, body, n);
    return rec;
}

}  // namespace objectfuzz

extern "C" int QV_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    if (size < 1 || size > objectfuzz::kMaxInput) return 0;
    static std::once_flag once;
    std::call_once(once, [] {
        qv_data_model_ready();
        QueryParms::registerType();
    });
    static const int versions[3] = {233, 150, 99};
    datum rec = objectfuzz::record(data + 1, size - 1);
    {
        QvStream s(&rec, XDR_DECODE);
        s.setPeerVersion(versions[(data[0] & 3) % 3]);
        s.setRefreshRoute((data[0] >> 2) % 3);
        for (int i = 0; i < 64; ++i) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) break;  // a refusal is an answer too
            Element::release_decoded(e);
        }
    }
    std::free(rec.dptr);
    return 0;
}
