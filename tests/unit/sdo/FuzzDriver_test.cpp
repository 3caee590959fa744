// Runs the record fuzz entry over a bounded set of deterministic inputs:
// valid records of every form and version, the same records mutated
// (truncated, bits flipped, words replaced by extreme values, bytes inserted)
// and plain pseudo-random bytes. Nothing may crash or leak.
#include <gtest/gtest.h>

#include <vector>

#include "../../fuzz/record_fuzz.cpp"
#include "SdoTestSupport.h"

namespace {

using sdotest::Bytes;

// The sequence depends on the seed alone, so a failing run repeats with the same inputs.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : x(seed) {}
    uint32_t next() {
        x = x * 1664525u + 1013904223u;
        // The low bits of a generator modulo 2^32 repeat quickly (bit 7 within 256 steps), so they
        // are dropped; results lie in 0..0xffffff.
        return x >> 8;
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }

private:
    uint32_t x;
};

// A valid body for the mode byte: a list in the form and version the mode
// selects, followed by a context.
Bytes validBody(uint8_t mode, Lcg& rnd) {
    using namespace recordfuzz;
    static const int versions[3] = {233, 150, 99};
    // The low two bits choose the version: 0 and 3 give 233, 1 gives 150, 2 gives 99.
    sdotest::MemOut out(versions[(mode & 3) % 3]);
    out.s.setRefreshRoute((int)rnd.below(3));
    ContextList<Item> list;
    int n = (int)rnd.below(4);
    for (int i = 0; i < n; ++i) {
        Item* it = new Item;
        it->name = (i % 2) ? "node01" : "a";
        it->load = (int)rnd.next();
        // The bound is drawn anew before each pass, so a third pass never happens and an item gets
        // at most two inserts.
        for (int k = 0; k < (int)rnd.below(3); ++k) it->hosts.insert(string("h"));
        list.insert_last(it);
    }
    if (mode & 4)
        list.routeFastPath(out.s);
    else
        out.s.route(static_cast<Element&>(list));
    Context c;
    c.insert(QV_VarOpSys, Element::allocate_string("Linux"));
    out.s.route(static_cast<Element&>(c));
    return out.body();
}

void feed(uint8_t mode, const Bytes& body) {
    Bytes input;
    input.push_back(mode);
    input.insert(input.end(), body.begin(), body.end());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    // A fatal assertion leaves only this helper, so the calling test carries on with its next
    // input.
    ASSERT_EQ(recordfuzz::Item::live, 0) << "elements leaked for mode " << (int)mode;
}

TEST(FuzzDriver, ValidMutatedAndRandomRecords) {
    sdotest::LogCapture quiet;  // the decoders log every refusal
    Lcg rnd(20240601u);
    int runs = 0;
    for (int round = 0; round < 40; ++round) {
        for (unsigned m = 0; m < 64; ++m) {
            // m runs through the low six bits and the top two are random: m = 5 with a draw of 2
            // gives 5 | 128 = 133.
            uint8_t mode = (uint8_t)(m | (rnd.below(4) << 6));
            Bytes good = validBody(mode, rnd);
            feed(mode, good);
            // The flags describe the latest run, so they must be read before the mutated record is
            // fed.
            ASSERT_TRUE(recordfuzz::last_list_ok && recordfuzz::last_context_ok) << "valid input refused, mode "
                                                                                  << (int)mode;
            Bytes bad = good;
            switch (rnd.below(5)) {
            case 0:
                // The + 1 lets the cut fall anywhere from an empty record to the full length.
                bad.resize(rnd.below((uint32_t)bad.size() + 1));
                break;
            case 1:
                if (!bad.empty()) bad[rnd.below((uint32_t)bad.size())] ^= (uint8_t)(1u << rnd.below(8));
                break;
            case 2:
                if (bad.size() >= 4) {
                    static const uint32_t extremes[] = {0x7fffffffu, 0x80000000u, 0xffffffffu, 0, 17, 55, 9501, 9502};
                    // Offsets stay on word boundaries: with 10 bytes, 10 / 4 = 2, so the word
                    // starts at 0 or 4.
                    size_t at = rnd.below((uint32_t)bad.size() / 4) * 4;
                    uint32_t w = extremes[rnd.below(8)];
                    for (int k = 0; k < 4; ++k) bad[at + k] = (uint8_t)(w >> (24 - 8 * k));
                }
                break;
            case 3:
                bad.insert(bad.begin() + rnd.below((uint32_t)bad.size() + 1), (uint8_t)rnd.next());
                break;
            default:
                for (int k = 0; k < 8 && !bad.empty(); ++k) bad[rnd.below((uint32_t)bad.size())] = (uint8_t)rnd.next();
                break;
            }
            feed(mode, bad);
            runs += 2;
        }
        Bytes noise(rnd.below(256));
        for (uint8_t& b : noise) b = (uint8_t)rnd.next();
        feed((uint8_t)rnd.next(), noise);
        ++runs;
    }
    // Each round adds 64 * 2 + 1 = 129 runs, so 40 rounds give 5160.
    EXPECT_GT(runs, 5000);
}

TEST(FuzzDriver, EdgeInputs) {
    sdotest::LogCapture quiet;
    const uint8_t one[1] = {4};
    EXPECT_EQ(LLVMFuzzerTestOneInput(one, 1), 0);
    EXPECT_EQ(LLVMFuzzerTestOneInput(one, 0), 0);
    for (uint8_t mode = 0; mode < 32; ++mode) {
        feed(mode, sdotest::words({0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}));
        // The huge last word follows a string type id with no bytes behind it.
        feed(mode, sdotest::words({1, 1, 0, 0x7fffffff, QV_StringType, 0x7ffffff0}));
    }
}

}  // namespace
