// Replays the kept fuzz corpus (tests/fuzz/corpus/<target>) and the inputs
// that once found a fault (tests/fuzz/regressions/<target>) through the fuzz
// entries, so the normal and the sanitizer builds check them on every run.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"

// Each fuzz source is included with QV_FUZZ_ENTRY set to a different name, so the five entries can
// stand side by side in this one translation unit. The #undef after each include lets the next
// name be defined without a conflicting macro redefinition.
#define QV_FUZZ_ENTRY objectFuzzEntry
#include "../../fuzz/object_fuzz.cpp"
#undef QV_FUZZ_ENTRY
#define QV_FUZZ_ENTRY queryFuzzEntry
#include "../../fuzz/query_fuzz.cpp"
#undef QV_FUZZ_ENTRY
#define QV_FUZZ_ENTRY configFuzzEntry
#include "../../fuzz/config_fuzz.cpp"
#undef QV_FUZZ_ENTRY
#define QV_FUZZ_ENTRY recordFuzzEntry
#include "../../fuzz/record_fuzz.cpp"
#undef QV_FUZZ_ENTRY
#define QV_FUZZ_ENTRY rawconfigFuzzEntry
#include "../../fuzz/rawconfig_fuzz.cpp"
#undef QV_FUZZ_ENTRY

namespace {

// A directory that cannot be opened gives an empty list rather than a failure. Names that begin
// with a dot are skipped, which also drops "." and "..".
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    // readdir promises no order; sorting makes the replay order the same on every machine.
    std::sort(out.begin(), out.end());
    return out;
}

using Entry = int (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Entry entry;
};

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryKeptInputIsHandled) {
    const Target& t = GetParam();
    int n = 0;
    for (const char* kind : {"corpus", "regressions"})
        for (const std::string& f : filesIn(std::string(QV_SOURCE_DIR "/tests/fuzz/") + kind + "/" + t.name)) {
            // A failed expectation inside the entry is then reported with the input's path.
            SCOPED_TRACE(f);
            std::string bytes = qvtest::readFile(f);
            t.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++n;
        }
    // The count spans both directories, so one of them may be empty or absent, but a target
    // without a single input fails instead of passing unnoticed.
    EXPECT_GT(n, 0) << "no kept inputs for " << t.name;
    // Checked once after all the inputs, so an Item left over from any of them shows here.
    if (std::string(t.name) == "record") {
        EXPECT_EQ(0, recordfuzz::Item::live);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         ::testing::Values(Target{"record", recordFuzzEntry}, Target{"object", objectFuzzEntry},
                                           Target{"query", queryFuzzEntry}, Target{"config", configFuzzEntry},
                                           Target{"rawconfig", rawconfigFuzzEntry}),
                         [](const ::testing::TestParamInfo<Target>& i) { return std::string(i.param.name); });

}  // namespace
