// The records and listing routines of qvrstatus, in the test process with the
// output of the default printer captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Printer.h"
#include "PrinterToFile.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "QvResource.h"
#include "QvRunpolicy.h"
#include "QvStream.h"
#include "Records.h"
#include "ResourceManagerApiProcess.h"
#include "StatusStandIn.h"
#include "TestSupport.h"
#include "qvrstatus.h"

namespace {

// Collects what the listings print through the default printer.
class Capture {
public:
    // The replaced default printer is held so that the destructor can put it back. The reference
    // taken on the new one is the capture's own, matched by the rel_ref in the destructor.
    Capture() {
        file_ = std::tmpfile();
        printer_ = new QvPrinter(new PrinterToFile(file_, "capture", 1), 1);
        printer_->get_ref("test");
        previous_ = Printer::holdDefPrinter();
        Printer::setDefPrinter(printer_);
    }
    // The order matters: the old default goes back first, so nothing prints to the capture any
    // more, then the references are dropped, and the file is closed last because the printer
    // writes to it.
    ~Capture() {
        Printer::setDefPrinter(previous_);
        if (previous_) previous_->rel_ref("test");
        printer_->rel_ref("test");
        std::fclose(file_);
    }
    // Gives everything printed so far and can be called again. After the flush the write position
    // is the file's length, which sizes the buffer.
    std::string text() {
        std::fflush(file_);
        long n = std::ftell(file_);
        std::string s((size_t)n, '\0');
        std::rewind(file_);
        size_t got = std::fread(&s[0], 1, (size_t)n, file_);
        s.resize(got);
        // Back to the end, so that later printing appends. C also asks for a positioning call
        // between reading a stream and writing to it.
        std::fseek(file_, 0, SEEK_END);
        return s;
    }

private:
    FILE* file_;
    Printer* printer_;
    Printer* previous_;
};

// Builds a record whose numbers are zero. The texts are heap copies because freeRec releases them
// through FreeMachStatusShort; a null argument stays a null field, which is what several tests are
// about.
MACH_STATUS_SHORT* rec(const char* name, const char* arch, const char* opsys) {
    MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(std::calloc(1, sizeof *r));
    r->name = name ? strdupx(name) : nullptr;
    r->arch = arch ? strdupx(arch) : nullptr;
    r->op_sys = opsys ? strdupx(opsys) : nullptr;
    return r;
}

// Two steps, because FreeMachStatusShort releases what the record points to and the record itself
// came from calloc.
void freeRec(MACH_STATUS_SHORT* r) {
    FreeMachStatusShort(r);
    std::free(r);
}

// Name_Comp has the signature qsort wants and gets pointers to array elements. The elements are
// record pointers themselves, so the addresses of the parameters are passed.
int cmp(MACH_STATUS_SHORT* a, MACH_STATUS_SHORT* b) { return Name_Comp(&a, &b); }
// A comparison function promises only the sign of its result, so two results are reduced to -1, 0
// or 1 before they are compared.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(StatusRecords, NameCompOrdersMissingTextsAsEmpty) {
    std::vector<MACH_STATUS_SHORT*> r = {rec("m1", nullptr, "Linux"), rec("m2", "ppc64", "Linux"),
                                         rec("m3", "x86_64", "Linux"), rec("m0", "", "Linux"),
                                         rec(nullptr, "x86_64", "Linux"), rec("m4", "x86_64", nullptr)};
    // A missing architecture is no longer equal to every architecture: the
    // comparison is a total order (antisymmetric and transitive).
    EXPECT_LT(cmp(r[0], r[1]), 0);
    // Both steps of the chain and its ends are checked: the missing architecture of r[0] comes
    // before ppc64, and ppc64 before x86_64.
    EXPECT_LT(cmp(r[0], r[2]), 0);
    EXPECT_LT(cmp(r[1], r[2]), 0);
    EXPECT_EQ(0, sign(cmp(r[0], r[0])));
    for (MACH_STATUS_SHORT* a : r)
        for (MACH_STATUS_SHORT* b : r) {
            // The pairs include a record with itself, where both sides are 0.
            EXPECT_EQ(-sign(cmp(a, b)), sign(cmp(b, a)));
            // With six records this walks 216 triples; only those already in ascending order say
            // something about transitivity.
            for (MACH_STATUS_SHORT* c : r)
                if (cmp(a, b) < 0 && cmp(b, c) < 0) {
                    EXPECT_LT(cmp(a, c), 0);
                }
        }
    std::vector<MACH_STATUS_SHORT*> sorted = r;
    // qsort is not stable, but no two of these six records compare equal, so there is just one
    // right order. Architecture decides first, then operating system, then name: m4 comes before
    // m3 because its operating system is missing.
    std::qsort(sorted.data(), sorted.size(), sizeof(MACH_STATUS_SHORT*), Name_Comp);
    std::vector<std::string> names;
    for (MACH_STATUS_SHORT* x : sorted) names.push_back(x->name ? x->name : "(none)");
    // "" and NULL architectures sort first (by name: m0 before m1); a missing
    // operating system sorts before "Linux"; a missing name first among equals.
    EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2", "m4", "(none)", "m3"}), names);
    for (MACH_STATUS_SHORT* x : r) freeRec(x);
}

// SortByName gives the order of a stable sort with Name_Comp: names that
// differ only past their first 16 bytes, or end at or around them, bytes
// above 0x7f, missing texts, and equal records (kept in the order given).
TEST(StatusRecords, SortByNameIsAStableSortByNameComp) {
    // The names starting with node-0123456789 have 15, 16, 17, 18 or 27 characters, so some end
    // just before, at or just after 16 bytes and others differ only beyond them. Two names occur
    // twice, so that equal records can arise.
    const char* const kNames[] = {"node-0123456789ab",
                                  "node-0123456789a",
                                  "node-0123456789abc",
                                  "node-0123456789abd",
                                  "node-0123456789",
                                  "node-0123456789ab",
                                  "n\xc3\xa9ud-1",
                                  "node-1",
                                  "",
                                  nullptr,
                                  "node-0123456789abcdefghij-2",
                                  "node-0123456789abcdefghij-1",
                                  "NODE-1",
                                  "node-1"};
    const char* const kArchs[] = {"x86_64", "ppc64", nullptr, ""};
    const char* const kSystems[] = {"Linux", "AIX", nullptr};
    std::vector<MACH_STATUS_SHORT*> recs;
    // Fourteen names give 70 records. The divisors 3 and 2 make architecture and system change at
    // other rates than the name. Records 0 and 61 come out equal: 61 % 14 is 5, the same text as
    // name 0, and (61 / 3) % 4 and (61 / 2) % 3 are both 0, for x86_64 and Linux.
    for (size_t i = 0; i < 5 * (sizeof kNames / sizeof kNames[0]); ++i)
        recs.push_back(rec(kNames[i % (sizeof kNames / sizeof kNames[0])], kArchs[(i / 3) % 4], kSystems[(i / 2) % 3]));
    std::vector<MACH_STATUS_SHORT*> expected = recs;
    std::stable_sort(expected.begin(), expected.end(),
                     [](MACH_STATUS_SHORT* a, MACH_STATUS_SHORT* b) { return Name_Comp(&a, &b) < 0; });
    std::vector<MACH_STATUS_SHORT*> sorted = recs;
    SortByName(sorted.data(), (int)sorted.size());
    // The vectors hold pointers, so two equal records that changed places would fail here although
    // their texts are the same.
    EXPECT_EQ(expected, sorted);  // the same records in the same places, equal ones too
    // An empty listing may come with no array at all.
    SortByName(nullptr, 0);
    for (MACH_STATUS_SHORT* x : recs) freeRec(x);
}

// Lines gathered by a ListingLines come out as print_line prints them one by
// one, across the size at which they are handed on, and before what is
// printed after it.
TEST(StatusRecords, GatheredLinesPrintTheSameBytes) {
    std::string expected;
    Capture c;
    {
        // The block sets the lifetime: its end destroys the gatherer, so the gathered lines must
        // be out before "after" is printed below.
        ListingLines lines;
        {
            // The inner object ends while the outer one still gathers, and "first" must come out
            // once and ahead of the rest.
            ListingLines inner;  // the outer one gathers
            print_line("first");
        }
        // The 3000 short lines come to 28890 bytes with their newlines, and this line adds 40961
        // in one piece, so both many small additions and a single large one are tried.
        std::string long_line(40 * 1024, 'x');
        for (int i = 0; i < 3000; ++i) print_line(("line " + std::to_string(i)).c_str());
        print_line(long_line.c_str());
        // A null line prints as an empty one, which is the second newline in the expected
        // "\n\nlast\n".
        print_line(nullptr);
        print_line("last");
        expected = "first\n";
        for (int i = 0; i < 3000; ++i) expected += "line " + std::to_string(i) + "\n";
        expected += long_line + "\n\nlast\n";
    }
    print_line("after");
    expected += "after\n";
    EXPECT_EQ(expected, c.text());
}

TEST(StatusRecords, ShortenStateAndClamps) {
    const struct {
        const char* in;
        const char* out;
    } states[] = {{"Avail", "Avail"},   {"running", "Run"},       {"Busy", "Busy"},     {"SUSPEND", "Suspnd"},
                  {"Killed", "Kill"},    {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},    {"Down", "Down"},
                  {"None", "None"},      {"Flush", "Flush"},       {"Drained", "Drned"}, {"Draining", "Drning"},
                  {"Reserved", "Resrvd"}, {"Flushed", "(\?\?\?)"},  {"Unknown", "(\?\?\?)"}};
    for (const auto& s : states) EXPECT_STREQ(s.out, ShortenState(s.in)) << s.in;
    EXPECT_STREQ("(\?\?\?)", ShortenState(nullptr));
    EXPECT_STREQ("Flushed", ScheddStateText(scheddFlushed));
    // This state has no text of its own and falls back to Unknown.
    EXPECT_STREQ("Unknown", ScheddStateText(scheddShudownWhenDrained));
    EXPECT_STREQ("Down", ScheddStateText(scheddDown));

    // The p_ functions clamp to the range from 0 to the given maximum. The z_ functions below
    // share the upper limit but turn a negative value into -1, so that it can still be told from a
    // real 0.
    EXPECT_EQ(0, p_imax(-5, 10));
    EXPECT_EQ(10, p_imax(50, 10));
    EXPECT_EQ(-1, z_imax(-5, 10));
    EXPECT_EQ(7, z_imax(7, 10));
    EXPECT_EQ(-1, z_imax64(-5, 10));
    // The value needs more than 32 bits, so the limit has to be applied before the number is
    // narrowed; cutting it first would leave 0.
    EXPECT_EQ(10, z_imax64(1LL << 40, 10));
    EXPECT_EQ(0.0, p_dmax(-1.5, 99999));
    EXPECT_EQ(99999.0, p_dmax(123456.7, 99999));
    // The number of decimals falls as the value nears a power of ten, which keeps the text within
    // five characters: 99.98 prints as 99.98, 99.99 as 100.0, 999.8 as 999.8 and 999.9 as 1000.
    // The switch comes slightly early because of rounding: 99.996 under %.2f would become 100.00,
    // six characters.
    EXPECT_STREQ("%.2f", p_ndec(99.98));
    EXPECT_STREQ("%.1f", p_ndec(99.99));
    EXPECT_STREQ("%.1f", p_ndec(999.8));
    EXPECT_STREQ("%.0f", p_ndec(999.9));
}

TEST(StatusRecords, VectorStringToChar3) {
    Vector<string> v(0, 5);
    v.insert("one");
    v.insert("two");
    // The joined text is a heap block that the caller frees. With 0 the items follow each other
    // directly; with 1 they are parted by a newline and 22 blanks, which puts continuation lines
    // under the value column.
    char* joined = VectorStringToChar3(&v, 0);
    EXPECT_STREQ("onetwo", joined);
    std::free(joined);
    joined = VectorStringToChar3(&v, 1);
    EXPECT_STREQ("one\n                      two", joined);
    std::free(joined);
    // No vector gives a null pointer, not an empty text.
    EXPECT_EQ(nullptr, VectorStringToChar3(nullptr, 0));
    Vector<string> big(0, 5);
    for (int i = 0; i < 3; ++i) big.insert(string(std::string(3000, 'a' + i).c_str()));
    joined = VectorStringToChar3(&big, 0);
    // Three items of 3000 characters would make 9000. The result holds the first two whole and
    // leaves out the third instead of cutting it.
    EXPECT_EQ(6000u, std::strlen(joined));
    std::free(joined);
}

class ShortListing : public ::testing::Test {
protected:
    // The listing routines read these flags as globals, so a value left by an earlier test would
    // change the columns of the next one.
    void SetUp() override {
        ShortFormat_wide = 0;
        T_option = 0;
        W_option = 0;
    }
    // Everything put into the two lists is released here: records with their texts, machines by
    // dropping the reference named "standin". A machine may therefore only be added if it holds a
    // reference under that name.
    void TearDown() override {
        for (MACH_STATUS_SHORT* r : recs) freeRec(r);
        for (QvMachine* m : machines) m->rel_ref("standin");
        ShortFormat_wide = 0;
        T_option = 0;
    }
    // Hands the machine over to the fixture and returns its record, which the fixture owns as
    // well. The record starts zeroed because CreateMachStatusShort replaces the texts of a record
    // it fills again, so a new one must not hold stray pointers.
    MACH_STATUS_SHORT* fromMachine(QvMachine* m) {
        machines.push_back(m);
        MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(std::calloc(1, sizeof *r));
        CreateMachStatusShort(m, r, string(""));
        recs.push_back(r);
        return r;
    }
    std::vector<MACH_STATUS_SHORT*> recs;
    std::vector<QvMachine*> machines;
};

TEST_F(ShortListing, RecordFromMachine) {
    // The last argument is the number of running tasks, and it decides how "Drain" is shown: with
    // 2 still running the record says Draining, while node02 below, with 0, says Drained.
    QvMachine* m = standin::machine("node01", "x86_64", "Linux2", "Drain", 2);
    m->set_load_average(-3.0);
    m->set_keyboard_idle(123456);
    m->set_super_node(7);
    m->set_schedd_state(scheddFlushed);
    MACH_STATUS_SHORT* r = fromMachine(m);
    EXPECT_STREQ("node01", r->name);
    EXPECT_STREQ("Draining", r->startd_state);
    EXPECT_STREQ("Flushed", r->schedd_state);
    // A flushed schedd still counts as available; the one that is down, further on, does not.
    EXPECT_EQ(1, r->schedd_avail);
    EXPECT_EQ(1, r->startd_avail);
    // The load of -3.0 is raised to 0, and the idle time of 123456 is cut to 9999 in the next
    // check.
    EXPECT_EQ(0.0, r->load_avg);
    EXPECT_EQ(9999, r->kbd_idle);
    EXPECT_EQ(7, r->supernode);
    EXPECT_STREQ("", r->cluster_name);
    EXPECT_STREQ("", r->consumable_res);
    EXPECT_STREQ("", r->mcms);  // MCM affinity (the default type) without MCMs

    QvMachine* idle = standin::machine("node02", "x86_64", "Linux2", "Drain", 0);
    idle->set_schedd_state(scheddDown);
    MACH_STATUS_SHORT* r2 = fromMachine(idle);
    EXPECT_STREQ("Drained", r2->startd_state);
    EXPECT_EQ(0, r2->schedd_avail);
    QvMachine* down = standin::machine("node03", "", "", "Down");
    EXPECT_EQ(0, fromMachine(down)->startd_avail);

    // Filling a record again replaces its texts.
    m->set_startd_state(string("Busy"));
    // The record keeps its address and gets new texts, here also a cluster name where it had an
    // empty one.
    CreateMachStatusShort(m, r, string("c1"));
    EXPECT_STREQ("Busy", r->startd_state);
    EXPECT_STREQ("c1", r->cluster_name);
}

// A machine decoded straight into a row gives the record the decoded
// machine gives, whatever else its object carries.
TEST_F(ShortListing, ARowGivesTheRecordOfTheMachine) {
    struct Case {
        const char* what;
        void (*set)(QvMachine*);
    };
    const Case cases[] = {
        {"a busy machine", [](QvMachine*) {}},
        {"a draining one with odd figures",
         [](QvMachine* m) {
             m->set_startd_state(string("Drain"));
             m->set_load_average(-2.5);
             m->set_keyboard_idle(123456);
             m->set_schedd_state(scheddFlushed);
         }},
        {"a down one with sizes and topology",
         [](QvMachine* m) {
             m->set_startd_state(string("Down"));
             m->set_schedd_state(scheddDown);
             // This size needs more than 32 bits, so a path that narrowed it would no longer agree
             // with the other.
             m->set_swap_space(1L << 40);
             m->set_real_memory(65536);
             m->set_disk(123456789);
             m->set_cpus(64);
             m->set_custom_metric(-7);
             m->set_super_node(3);
             m->set_sector(12);
         }},
    };
    for (const Case& c : cases) {
        QvMachine* m = standin::machine("node01.example.org", "x86_64", "Linux2", "Busy", 3);
        c.set(m);
        // The machine is encoded once, and the same bytes are decoded twice below, so a difference
        // between the two records can only come from the way they were decoded.
        qvtest::Bytes b = qvtest::encodeRecord([&](QvStream& s) { return s.route(static_cast<Element* const&>(m)); });
        MachineRow row;
        ASSERT_TRUE(qvtest::decodeRecord(b, [&](QvStream& s) {
            // With e already pointing at the row, route_decode fills that object. Further down
            // decoded starts as null, and route_decode supplies a new machine.
            Element* e = &row;
            return Element::route_decode(s, e);
        })) << c.what;
        Element* decoded = nullptr;
        ASSERT_TRUE(qvtest::decodeRecord(b, [&](QvStream& s) { return Element::route_decode(s, decoded); })) << c.what;
        QvMachine* whole = dynamic_cast<QvMachine*>(decoded);
        ASSERT_NE(whole, nullptr);
        // fromMachine puts the machine on the list that TearDown releases under the name
        // "standin", so it needs a reference of that name first.
        whole->get_ref("standin");
        machines.push_back(m);
        MACH_STATUS_SHORT* want = fromMachine(whole);
        MACH_STATUS_SHORT* got = static_cast<MACH_STATUS_SHORT*>(std::calloc(1, sizeof *got));
        recs.push_back(got);
        CreateMachStatusShort(&row, got, string(""));
        // The record in one block says the same (its own cluster name).
        MACH_STATUS_SHORT* packed = NewMachStatusShort(&row, string("cluster1"));
        EXPECT_EQ(got->load_avg, packed->load_avg) << c.what;
        // The members in one list must share a type, which is why texts and whole numbers are
        // looped over separately and the sizes are compared one by one. Texts are compared by
        // content, as the two records hold different copies.
        for (auto f : {&MACH_STATUS_SHORT::name, &MACH_STATUS_SHORT::schedd_state, &MACH_STATUS_SHORT::startd_state,
                       &MACH_STATUS_SHORT::arch, &MACH_STATUS_SHORT::op_sys, &MACH_STATUS_SHORT::consumable_res,
                       &MACH_STATUS_SHORT::mcms})
            EXPECT_STREQ(got->*f, packed->*f) << c.what;
        EXPECT_STREQ("cluster1", packed->cluster_name) << c.what;
        for (auto f :
             {&MACH_STATUS_SHORT::schedd_avail, &MACH_STATUS_SHORT::startd_avail, &MACH_STATUS_SHORT::schedd_jobq,
              &MACH_STATUS_SHORT::jobs_scheduled, &MACH_STATUS_SHORT::startd_jobs_running, &MACH_STATUS_SHORT::kbd_idle,
              &MACH_STATUS_SHORT::cpus, &MACH_STATUS_SHORT::custom_metric, &MACH_STATUS_SHORT::supernode})
            EXPECT_EQ(got->*f, packed->*f) << c.what;
        EXPECT_EQ(got->virt_mem, packed->virt_mem) << c.what;
        EXPECT_EQ(got->real_mem, packed->real_mem) << c.what;
        EXPECT_EQ(got->exe_disk, packed->exe_disk) << c.what;
        // The packed record and its texts are one block, so a single free releases it.
        // FreeMachStatusShort, which freeRec uses for the other records, would try to free the
        // texts separately.
        std::free(packed);
        for (auto f :
             {&MACH_STATUS_SHORT::schedd_avail, &MACH_STATUS_SHORT::startd_avail, &MACH_STATUS_SHORT::schedd_jobq,
              &MACH_STATUS_SHORT::jobs_scheduled, &MACH_STATUS_SHORT::startd_jobs_running, &MACH_STATUS_SHORT::kbd_idle,
              &MACH_STATUS_SHORT::cpus, &MACH_STATUS_SHORT::custom_metric, &MACH_STATUS_SHORT::supernode})
            EXPECT_EQ(want->*f, got->*f) << c.what;
        EXPECT_EQ(want->load_avg, got->load_avg) << c.what;
        for (auto f : {&MACH_STATUS_SHORT::name, &MACH_STATUS_SHORT::schedd_state, &MACH_STATUS_SHORT::startd_state,
                       &MACH_STATUS_SHORT::arch, &MACH_STATUS_SHORT::op_sys, &MACH_STATUS_SHORT::consumable_res,
                       &MACH_STATUS_SHORT::cluster_name, &MACH_STATUS_SHORT::mcms})
            EXPECT_STREQ(want->*f, got->*f) << c.what;
        EXPECT_EQ(want->virt_mem, got->virt_mem) << c.what;
        EXPECT_EQ(want->real_mem, got->real_mem) << c.what;
        EXPECT_EQ(want->exe_disk, got->exe_disk) << c.what;
        // The sector is read from the row itself and compared with the machine that was encoded,
        // including the cases that never set it.
        EXPECT_EQ(m->get_sector(), row.get_sector()) << c.what;
    }
}

TEST_F(ShortListing, LinesAndColumns) {
    // The name has 34 characters; without W_option the column shows the first 25 and ends in
    // "name-".
    QvMachine* a = standin::machine("a-very-long-machine-name-beyond-25", "x86_64", "Linux2", "Busy");
    a->set_load_average(123.456);
    MACH_STATUS_SHORT* ra = fromMachine(a);
    QvMachine* b = standin::machine("node2", "ppc64", "AIX", "Drain", 1);
    // Too large for the load column, so 99999 is shown; the 123.456 of the first machine keeps one
    // decimal and prints as 123.5.
    b->set_load_average(1234567.0);
    b->set_keyboard_idle(42);
    MACH_STATUS_SHORT* rb = fromMachine(b);
    ra->schedd_jobq = 1234;
    // The width flag is worked out from the records, so this runs after they are filled and before
    // the columns are set up.
    Set_ShortFormat_Flags(recs.data(), (int)recs.size());
    EXPECT_EQ(0, ShortFormat_wide);  // four digits keep InQ 4 wide
    init_default_disp_recs();
    Capture cap;
    DisplayShortFormat(SHOW_HEADER, nullptr);
    DisplayShortFormat(SHOW_INFO, ra);
    DisplayShortFormat(SHOW_INFO, rb);
    DisplayShortFormat(SHOW_SEPARATOR, ra);  // prints nothing
    EXPECT_EQ("Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n"
              "a-very-long-machine-name- Avail  1234   0 Busy   123.5    0 x86_64    Linux2   \n"
              "node2                     Avail     0   0 Drning 99999   42 ppc64     AIX      \n",
              cap.text());
}

TEST_F(ShortListing, WideCountsAndSizing) {
    MACH_STATUS_SHORT* r = fromMachine(standin::machine("a-very-long-machine-name-beyond-25", "x86_64", "L"));
    // Five digits no longer fit an InQ column of four, which turns ShortFormat_wide on; the 1234
    // of the test before did not.
    r->schedd_jobq = 12345;
    r->jobs_scheduled = 5;
    Set_ShortFormat_Flags(recs.data(), (int)recs.size());
    EXPECT_EQ(1, ShortFormat_wide);
    init_default_disp_recs();
    W_option = 1;
    // The sizing pass looks at the record before a line is shown. Together with W_option it widens
    // the name column to this name's 34 characters, where the plain listing would cut it at 25.
    DisplayShortFormat(SHOW_SIZING, r);
    Capture cap;
    DisplayShortFormat(SHOW_INFO, r);
    EXPECT_EQ("a-very-long-machine-name-beyond-25 Avail   12345      5 Idle   0.00     0 x86_64    L        \n",
              cap.text());
    W_option = 0;
}

TEST_F(ShortListing, TopologyColumns) {
    QvMachine* m = standin::machine("node01", "x86_64", "Linux2");
    m->set_super_node(7);
    MACH_STATUS_SHORT* r = fromMachine(m);
    // Set before the columns are chosen: the listing then has the name, the startd state and the
    // supernode, without the queue and load columns.
    T_option = 1;
    init_default_disp_recs();
    Capture cap;
    DisplayShortFormat(SHOW_HEADER, nullptr);
    DisplayShortFormat(SHOW_INFO, r);
    EXPECT_EQ("Name                      Startd Supenode\n"
              "node01                    Idle          7\n",
              cap.text());
}

TEST(StatusTopology, NumbersOutsideTheTablesAreSkipped) {
    // Zeroed, so a group pointer stays null until the first machine of that group is counted; the
    // loop over used groups relies on this.
    SUPER_TABLES* t = static_cast<SUPER_TABLES*>(std::calloc(1, sizeof(SUPER_TABLES)));
    std::vector<QvMachine*> ms;
    // The numbers of a machine are judged one by one. The machine with supernode 512 is left out
    // of the supernode table, yet its segment, shuffle and sector 2 are still counted.
    struct {
        int node, segment, shuffle, sector;
        const char* state;
    } spec[] = {{7, 0, 5, -1, "Idle"}, {7, 6, -1, 2, "Busy"}, {511, -7, 1000, 5, "Idle"},
                {512, 2, 2, 2, "Idle"}, {-1, -1, -1, -1, "Idle"}, {-300, 3, 3, 3, "Busy"}};
    for (auto& s : spec) {
        QvMachine* m = standin::machine("m", "a", "o", s.state);
        m->set_super_node(s.node);
        m->set_super_segment(s.segment);
        m->set_shuffle_exchange_segment(s.shuffle);
        m->set_sector(s.sector);
        AddToSuperTable(t, m);
        AddToAcrossSuperTable(t, m);
        ms.push_back(m);
    }
    ASSERT_NE(nullptr, t->supernode[7].group);
    EXPECT_STREQ("supernode_007", t->supernode[7].group);
    // Both machines of supernode 7 are counted, but only the first is idle; the other one is Busy.
    EXPECT_EQ(2, t->supernode[7].machs_num);
    EXPECT_EQ(1, t->supernode[7].idle_machs);
    EXPECT_STREQ("supernode_511", t->supernode[511].group);
    EXPECT_EQ(1, t->supernode[511].machs_num);
    int used = 0;
    // Only 7 and 511 are in range; 512, -1 and -300 must not have touched an entry.
    for (const SUPER_STATUS& s : t->supernode) used += s.group != nullptr;
    EXPECT_EQ(2, used);
    EXPECT_STREQ("segment_000", t->across[0][0].group);
    EXPECT_EQ(1, t->across[0][2].machs_num);
    EXPECT_EQ(1, t->across[0][3].machs_num);
    EXPECT_STREQ("shuffle_005", t->across[1][5].group);
    EXPECT_EQ(2, t->across[2][2].machs_num);
    EXPECT_STREQ("sector_005", t->across[2][5].group);
    int across = 0;
    for (auto& row : t->across)
        for (const SUPER_STATUS& s : row) across += s.machs_num;
    // Segments 0, 2 and 3 are counted while 6, -7 and -1 are not; shuffles 5, 2 and 3 but not 1000
    // or -1; sectors 2, 5, 2 and 3. That makes 3 + 3 + 4.
    EXPECT_EQ(3 + 3 + 4, across);
    // Releases what the table entries point to; the table block itself is freed by the next line.
    FreeSuperTables(t);
    std::free(t);
    for (QvMachine* m : ms) m->rel_ref("standin");
}

TEST(StatusCluster, RegionCounts) {
    // The arguments are the region's name, its list of managers and its active manager. "None" and
    // an empty text both stand for having no active manager.
    std::vector<QvRegion*> regions = {standin::region("first", {"a", "b"}, "a"),
                                      standin::region("second", {"a", "b"}, "b"),
                                      standin::region("none", {"c"}, "None"),
                                      standin::region("empty", {}, "d"),
                                      standin::region("unset", {"e"}, "")};
    // A null entry is passed over, so six entries give a total of five.
    regions.push_back(nullptr);
    CLUSTER_STATUS_SHORT r;
    std::memset(&r, 0, sizeof r);
    CreateClusterStatusShort(nullptr, &r, string(""), regions.data(), nullptr);
    EXPECT_EQ(5, r.region_total);
    // second, none, empty and unset are not served by their first manager.
    EXPECT_EQ(4, r.region_manager_down);
    // second is served by an alternate (empty has no list to compare with).
    EXPECT_EQ(1, r.region_manager_alternate);
    // first, second and empty have an active manager.
    EXPECT_EQ(3, r.active_region_manager);
    // The text was allocated while the record was filled, and the record itself is on the stack.
    std::free(r.resource_manager);
    for (QvRegion* g : regions)
        if (g) g->rel_ref("standin");
}

TEST(StatusGroups, HeaderAndRowLayout) {
    init_default_machine_group_disp_recs();
    MACHINE_GROUP_STATUS_SHORT g;
    std::memset(&g, 0, sizeof g);
    g.machine_group_name = strdupx("group_a");
    g.schedd_avail = 3;
    g.schedd_total = 4;
    g.schedd_total_job_steps = 12;
    g.jobs_scheduled = 5;
    g.startd_avail = 2;
    g.startd_total = 4;
    g.startd_total_running_tasks = 7;
    g.number_of_machines = 4;
    Capture cap;
    DisplayMachineGroupShortFormat(SHOW_HEADER, &g);
    DisplayMachineGroupShortFormat(SHOW_INFO, &g);
    // Available and total machines share one column as a pair, 3/4 for the schedd and 2/4 for the
    // startd, with the job counts beside them.
    EXPECT_EQ("GROUP_NAME                   Schedd     InQ    Act       Startd     Run    NMachs \n"
              "group_a                        3/4      12     5           2/4      7      4     \n",
              cap.text());
    std::free(g.machine_group_name);
}

// The machine summary against a configuration read by the client process.
class Summary : public ::testing::Test {
protected:
    // The configuration file has to exist and QUOV_CONFIG has to name it before the process loads
    // it. The summary routines read ResourceManager and activeResd as globals; activeResd is a
    // heap text, so the old one is freed before it is replaced.
    void SetUp() override {
        standin::Config cfg;
        cfg.machines = {"node01", "node02", "node03"};
        setenv("QUOV_CONFIG", cfg.write(dir).c_str(), 1);
        api = new ResourceManagerApiProcess;
        ASSERT_EQ(1, api->loadConfiguration());
        ResourceManager = "localhost";
        std::free(activeResd);
        activeResd = strdupx("localhost");
    }
    // activeResd is set to null after the free because the next SetUp frees it again, and freeing
    // null does nothing.
    void TearDown() override {
        delete api;
        unsetenv("QUOV_CONFIG");
        std::free(activeResd);
        activeResd = nullptr;
    }
    // A member, so the directory with the configuration lasts as long as the test.
    qvtest::TempDir dir;
    ResourceManagerApiProcess* api = nullptr;
};

TEST_F(Summary, UnknownMachinesAreNamedFromTheList) {
    MACH_STATUS_SUMMARY** s = CreateMachStatusSummary(nullptr);
    ASSERT_NE(nullptr, s);
    std::vector<std::string> names;
    // The summary is an array of pointers ended by a null one. localhost is in it although the
    // configuration above names only the three nodes.
    for (MACH_STATUS_SUMMARY** p = s; *p; ++p) names.push_back((*p)->name);
    EXPECT_EQ((std::vector<std::string>{"localhost", "node01", "node02", "node03"}), names);
    FreeMachStatusSummary(s);
}

TEST_F(Summary, AllPresentAndNotOnTheList) {
    MACH_STATUS_SUMMARY** s = CreateMachStatusSummary(nullptr);
    ARCH_OPSYS_SUMMARY** arch = nullptr;
    Vector<string> stray(0, 5);
    std::vector<QvMachine*> ms;
    for (const char* n : {"node01", "node02", "node03", "extra"}) {
        // Only "extra" starts with an e. It gets no architecture or system, which produces the
        // Unknown Arch line, and it is not in the configuration, which makes it the stray machine.
        QvMachine* m = standin::machine(n, n[0] == 'e' ? "" : "x86_64", n[0] == 'e' ? "" : "Linux2", "Busy", 1);
        ms.push_back(m);
        MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(std::calloc(1, sizeof *r));
        CreateMachStatusShort(m, r, string(""));
        // A record whose name is in the summary marks that entry as present; a name that is not
        // found goes to stray.
        UpdateMachStatusSummary(r, s, &stray);
        AppendToArchOpsysSummary(m, &arch);
        // The record is gone before the display runs, so the summary and the stray list must not
        // point into its texts.
        freeRec(r);
    }
    Capture cap;
    DisplaySummary(s, arch, &stray, string(""), nullptr);
    // The resource manager's own host (localhost) is never absent.
    EXPECT_EQ("Unknown Arch                1 machines      0  jobs      1  running tasks\n"
              "x86_64/Linux2               3 machines      0  jobs      3  running tasks\n"
              "Total Machines              4 machines      0  jobs      4  running tasks\n"
              "\n"
              "The Resource Manager is defined on localhost\n"
              "\n"
              "All machines on the machine_list are present.\n"
              "\n"
              "The following machine is present, but not on the machine_list.\n"
              "extra\n",
              cap.text());
    FreeArchOpsysSummary(arch);
    FreeMachStatusSummary(s);
    for (QvMachine* m : ms) m->rel_ref("standin");
}

TEST_F(Summary, AlternateResourceManagerAndAbsentMachines) {
    std::free(activeResd);
    // The active manager now differs from the defined one, so localhost is reported as unusable
    // and loses its exemption from the absent list. node03 takes over that exemption: no machine
    // has reported in, yet only three of the four entries are absent.
    activeResd = strdupx("node03");
    MACH_STATUS_SUMMARY** s = CreateMachStatusSummary(nullptr);
    Vector<string> stray(0, 5);
    Capture cap;
    DisplaySummary(s, nullptr, &stray, string(""), nullptr);
    EXPECT_EQ("Total Machines              0 machines      0  jobs      0  running tasks\n"
              "\n"
              "The Resource Manager is defined on localhost, but is unusable\n"
              "Alternate Resource Manager is serving from node03\n"
              "\n"
              "The following 3 machines are marked absent\n"
              "localhost\n"
              "node01\n"
              "node02\n"
              "\n",
              cap.text());
    FreeMachStatusSummary(s);
}

TEST(StatusRegions, RegionLines) {
    REGION_STATUS r = {strdupx("r1"), strdupx("node02")};
    // Missing texts print as empty ones, which leaves just the colon and a blank.
    REGION_STATUS none = {nullptr, nullptr};
    Capture cap;
    DisplayRegionFormat(&r);
    DisplayRegionFormat(&none);
    // A null record asks for the closing rule of 79 equal signs.
    DisplayRegionFormat(nullptr);
    EXPECT_EQ("r1: node02\n: \n" + std::string(79, '=') + "\n", cap.text());
    std::free(r.name);
    std::free(r.active_region_mgr);
}

}  // namespace

namespace {

// The machine column of -R and -M: cut to 30, "#" for a startd that is down.
TEST(StatusResources, MachineColumnText) {
    struct Case {
        size_t length;
        int startd_avail;
        int w;
        std::string shown;  // in terms of the name: "n" its first n chars, then marks
    };
    const std::string name(140, 'x');
    // The marks count towards the limit. In a column of 30 a name of 31 keeps 29 characters and a
    // "-", and a name of 30 on a machine that is down keeps 28 to make room for "-#". With
    // W_option only the limit of 128 passed in the call applies, and there 140 characters are cut
    // to 128, or to 127 and "#", without a "-".
    const std::vector<Case> cases = {
        {30, 1, 0, std::string(30, 'x')},       {31, 1, 0, std::string(29, 'x') + "-"},
        {29, 0, 0, std::string(29, 'x') + "#"}, {30, 0, 0, std::string(28, 'x') + "-#"},
        {40, 1, 1, std::string(40, 'x')},       {40, 0, 1, std::string(40, 'x') + "#"},
        {140, 1, 1, std::string(128, 'x')},     {140, 0, 1, std::string(127, 'x') + "#"},
    };
    for (const Case& c : cases) {
        // The shortened name is a temporary, but rec copies it before the statement ends.
        MACH_STATUS_SHORT* r = rec(name.substr(0, c.length).c_str(), "", "");
        r->startd_avail = c.startd_avail;
        W_option = c.w;
        EXPECT_EQ(c.shown, std::string(MachineColumnText(r, 128).c_str())) << c.length << " " << c.startd_avail;
        if (c.w) {
            // A limit of 0 means no limit: the full name comes back, one character longer if the
            // startd is down.
            EXPECT_EQ(c.length + (c.startd_avail ? 0 : 1), std::strlen(MachineColumnText(r, 0).c_str()));
        }
        freeRec(r);
    }
    // This test has no fixture to reset the flag for the tests that follow.
    W_option = 0;
}

TEST(StatusResources, McmListing) {
    MACH_STATUS_SHORT* r = rec("node01", "", "");
    r->startd_avail = 1;
    r->mcms = strdupx("mcm0: cpus 0-7\n                      mcm1: cpus 8-15");
    MACH_STATUS_SHORT* d = rec("node02", "", "");
    Capture cap;
    // A null record prints the two header lines.
    DisplayMCMFormat(nullptr);
    DisplayMCMFormat(r);
    // Built by rec with zeroed numbers, so the startd counts as down and gets its "#"; without MCM
    // texts an empty line follows the name.
    DisplayMCMFormat(d);
    EXPECT_EQ("Machine               MCM details \n"
              "--------------------- -------------------------------------------------\n"
              "node01\n"
              "mcm0: cpus 0-7\n"
              "                      mcm1: cpus 8-15\n"
              "node02#\n"
              "\n",
              cap.text());
    freeRec(r);
    freeRec(d);
}

}  // namespace

namespace {

// The run policy and processor rules of the long machine record: class
// counts under the task limit (none where the startd does not run), limits
// shown as configured, each running step once; ConsumableCpus shown as the
// processor set only for the two processor set types, MCM texts only for
// MCM affinity.
TEST(LongRecord, RunPolicyAndProcessorRules) {
    struct Case {
        int startd_runs_here;
        int max_tasks;
        int rset;
        const char* classes;
        const char* max_dstg;
        const char* resources;
        bool mcms;
    } cases[] = {
        {1, 3, 0, "batch(3) large(2) ", "2147483647", "ConsumableCpus[0-1]", true},
        {0, 3, 1, "", "2147483647", "ConsumableCpus[0-1]", false},
        {1, -1, 2, "batch(4) large(2) ", "2147483647", "ConsumableCpus(4,4)", false},
        {1, 0, 3, "", "2147483647", "ConsumableCpus(4,4)", false},
    };
    for (const Case& c : cases) {
        QvMachine* m = standin::machine("node01", "x86_64", "Linux2", "Idle");
        m->set_startd_runs_here(c.startd_runs_here);
        m->set_rset_support_type(c.rset);
        SimpleVector<int> cpus(0, 5);
        // Inserted in descending order, yet shown as the range [0-1].
        cpus.insert(1);
        cpus.insert(0);
        m->set_avail_cpus(cpus);
        // The amount of 4 is what the cases without processor sets show, as (4,4).
        m->getResourceList().add(new QvResource(string("ConsumableCpus"), 4));
        QvMcm* mcm = new QvMcm;
        mcm->setCpus(cpus);
        m->getMcmManager()->add(mcm);
        QvRunpolicy* p = new QvRunpolicy;
        p->setExpressions("T", "", "", "", "");
        // The task limit caps the class counts: batch allows 4 and shows 3 under a limit of 3, but
        // 4 under -1, which means no limit, and a limit of 0 leaves no classes. The -5 is expected
        // as 2147483647, the largest int, and the 2 comes back as prestarted_starters.
        p->set_limits(c.max_tasks, -5, 2);
        const char* names[] = {"batch", "none", "large"};
        // The class "none" allows no tasks and so is missing from the expected class texts even
        // where the others are shown.
        const int most[] = {4, 0, 2};
        // h.2.0 runs in both batch and large, but the record must list it once. The empty texts
        // only fill up the array and are skipped below.
        const char* steps[][2] = {{"h.1.0", "h.2.0"}, {"", ""}, {"h.2.0", "h.3.0"}};
        for (int i = 0; i < 3; ++i) {
            QvRunclass* k = new QvRunclass(string(names[i]), most[i]);
            for (const char* s : steps[i])
                if (*s) k->add_running_step(string(s));
            p->addRunclass(k);
        }
        m->setReportedRunpolicy(p);

        MACH_STATUS_LONG r;
        // Zeroed first, so a field that is not filled in reads as null in the checks below.
        std::memset(&r, 0, sizeof r);
        CreateMachStatusLong(m, &r, string(""), nullptr, nullptr, nullptr);
        std::string shown = "rset " + std::to_string(c.rset);
        EXPECT_STREQ(c.classes, r.config_classes) << shown;
        EXPECT_EQ(c.max_tasks, r.max_tasks) << shown;
        EXPECT_EQ(2, r.prestarted_starters) << shown;
        EXPECT_STREQ("h.1.0 h.2.0 h.3.0", r.step_ids) << shown;
        EXPECT_STREQ("T", r.start_expr) << shown;
        // An empty expression leaves the field null, not an empty text.
        EXPECT_EQ(nullptr, r.suspend_expr) << shown;
        EXPECT_STREQ(c.resources, r.consumable_res) << shown;
        EXPECT_EQ(std::to_string(r.max_dstg_tasks), c.max_dstg) << shown;
        if (c.mcms) {
            // Only the beginning of the text is compared: rfind with position 0 can match nowhere
            // else, so the lines after the available processors are left open.
            ASSERT_NE(nullptr, r.mcms);
            // Continuation lines stand under the value column (22 blanks and the MCM's own 4).
            EXPECT_EQ(0u, std::string(r.mcms).rfind("MCM0:\n                          Available Cpus: [0-1](2)\n", 0))
                << r.mcms;
        } else {
            EXPECT_EQ(nullptr, r.mcms) << shown;
        }
        // Releases the texts of the record; the record itself is on the stack and is made afresh
        // for the next case.
        FreeMachStatusLong(&r);
        m->rel_ref("standin");
    }
}

}  // namespace
