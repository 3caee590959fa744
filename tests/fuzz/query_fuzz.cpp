// Fuzz entry: the query parameters as the resource manager reads them from
// a client: a QueryParms made by the daemon, decoded with route_decode from
// one record, then the fields a query handler looks at. The first byte
// picks the peer version (233, 150 or 99); the rest is the record's body.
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

namespace queryfuzz {

inline volatile size_t sink = 0;

}  // namespace queryfuzz

extern "C" int QV_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    static std::once_flag once;
    std::call_once(once, [] {
        qv_data_model_ready();
        QueryParms::registerType();
    });
    static const int versions[3] = {233, 150, 99};
    size_t n = size - 1;
    datum rec;
    rec.dsize = (int)n + 4;
    rec.dptr = (char*)std::malloc((size_t)rec.dsize);
    uint32_t h = 0x80000000u | (uint32_t)n;
    rec.dptr[0] = (char)(h >> 24);
    rec.dptr[1] = (char)(h >> 16);
    rec.dptr[2] = (char)(h >> 8);
    rec.dptr[3] = (char)h;
    if (n) std::memcpy(rec.dptr + 4, data + 1, n);
    {
        QvStream s(&rec, XDR_DECODE);
        s.setPeerVersion(versions[(data[0] & 3) % 3]);
        QueryParms* parms = new QueryParms;
        Element* e = parms;
        if (Element::route_decode(s, e)) {
            // What the handlers read of it.
            size_t total = parms->name.length() + (size_t)parms->flag;
            for (Vector<string>* v : {&parms->class_list, &parms->group_list, &parms->host_list, &parms->job_list,
                                      &parms->step_list, &parms->user_list, &parms->etag_list})
                for (int i = 0; i < v->size(); ++i) total += (*v)[i].length();
            for (int i = 0; i < parms->enum_vector.size(); ++i) total += (size_t)parms->enum_vector[i];
            total += (size_t)queryCommandCode(parms->flag & 0xff, parms->flag);
            queryfuzz::sink = total;
        }
        delete parms;
    }
    std::free(rec.dptr);
    return 0;
}
