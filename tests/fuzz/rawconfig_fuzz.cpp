// Fuzz entry: a raw configuration buffer set as the configurator's pipe
// carries it to a daemon (a record with the count, then a record of eight
// counted byte blocks), decoded and rebuilt into the keywords and stanzas
// the configuration plan then checks, as a daemon does with what the
// configurator or a configuration server sends.
//
// Built by a fuzzing compiler as a stand-alone target (scripts/fuzz), or
// included by the corpus test, which replays the kept corpus.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AdminFile.h"
#include "ConfigFile.h"
#include "ConfigPlan.h"
#include "Datum.h"
#include "Printer.h"
#include "RawConfigBuffers.h"

#ifndef QV_FUZZ_ENTRY
#define QV_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

extern "C" int QV_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        Printer::setDefPrinter(nullptr);
        return true;
    }();
    (void)quiet;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    datum records;
    records.dptr = bytes.empty() ? nullptr : &bytes[0];
    records.dsize = (int)bytes.size();
    std::vector<datum> buffers;
    string why;
    if (!RawConfigBuffers::decodeSet(records, buffers, why)) return 0;
    ConfigPlan plan;
    if (RawConfigBuffers::rebuild(buffers, plan.config, plan.admin)) {
        ConfigDiagnostics diag;
        diag.quiet = 1;
        plan.buildFrom(diag);
    }
    RawConfigBuffers::release(buffers);
    return 0;
}
