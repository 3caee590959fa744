// The output of the checkpoint and migration helpers: both pipes read to
// their ends, the status marker found however the output is split, progress
// handed out once, and what a migration status makes of the update.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "HelperOutput.h"
#include "MigrateUpdateData.h"

namespace {

// Feeds `pieces` to a scanner; the progress texts handed out and the status.
struct Scan {
    std::vector<std::string> progress;
    std::string status;
    bool seen = false;
};

Scan scan(const std::vector<std::string>& pieces) {
    MigrateStatusScanner s;
    Scan out;
    for (const std::string& p : pieces) {
        std::string got = s.feed(p.data(), p.size());
        if (!got.empty()) out.progress.push_back(got);
    }
    std::string rest = s.finish();
    if (!rest.empty()) out.progress.push_back(rest);
    out.status = s.status();
    out.seen = s.seen();
    return out;
}

std::string concat(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x;
    return s;
}

}  // namespace

TEST(MigrateStatusScanner, FindsTheMarkerHoweverTheOutputIsSplit) {
    const std::string out = "copying pages\nstill copying\n$$qv_vqsn-migrate:x|0|5|7\n";
    const std::string progress = "copying pages\nstill copying\n";
    const std::string status = "$qv_vqsn-migrate:x|0|5|7\n";
    // Every split into two reads, and one byte per read.
    for (size_t cut = 0; cut <= out.size(); ++cut) {
        Scan s = scan({out.substr(0, cut), out.substr(cut)});
        EXPECT_TRUE(s.seen) << cut;
        EXPECT_EQ(s.status, status) << cut;
        EXPECT_EQ(concat(s.progress), progress) << cut;
    }
    std::vector<std::string> bytes;
    for (char c : out) bytes.push_back(std::string(1, c));
    Scan s = scan(bytes);
    EXPECT_EQ(s.status, status);
    EXPECT_EQ(concat(s.progress), progress);
    // Output after the status belongs to it.
    s = scan({"a\n$$qv_vqsn-mig", "rate:x|1", "|2\n", "tail\n"});
    EXPECT_EQ(s.status, "$qv_vqsn-migrate:x|1|2\ntail\n");
    EXPECT_EQ(concat(s.progress), "a\n");
}

TEST(MigrateStatusScanner, ProgressIsHandedOutOnceAndAFalseStartIsKept) {
    // Text that only looks like the start of the marker comes out once it
    // is clear; nothing is handed out twice.
    Scan s = scan({"step 1\n$$qv", "_other\nstep 2\n$", "$"});
    EXPECT_FALSE(s.seen);
    EXPECT_EQ(s.progress, std::vector<std::string>({"step 1\n", "$$qv_other\nstep 2\n", "$$"}));
    EXPECT_EQ(s.status, "");
}

TEST(HelperOutput, ReadsBothPipesToTheirEnds) {
    // One pipe ends long before the other: what comes later on the other is
    // still read, and the loop ends only when both have ended.
    for (bool out_first : {true, false}) {
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        std::thread writer([&] {
            int early = out_first ? out[1] : err[1];
            int late = out_first ? err[1] : out[1];
            ssize_t n = write(early, "early\n", 6);
            close(early);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            n = write(late, "late 1\n", 7);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            n = write(late, "late 2\n", 7);
            (void)n;
            close(late);
        });
        std::string o, e;
        int read_errors = 0;
        HelperOutputHandlers h;
        h.on_stdout = [&](const char* d, size_t n) { o.append(d, n); };
        h.on_stderr = [&](const char* d, size_t n) { e.append(d, n); };
        h.on_read_error = [&](int) { ++read_errors; };
        readHelperOutput(out[0], err[0], h);
        writer.join();
        EXPECT_EQ(out_first ? o : e, "early\n");
        EXPECT_EQ(out_first ? e : o, "late 1\nlate 2\n");
        EXPECT_EQ(read_errors, 0);
        close(out[0]);
        close(err[0]);
    }
}

TEST(MigrateStartOutcome, StatusFieldsExitCodesAndSignals) {
    struct Case {
        const char* what;
        bool seen;
        std::string status;
        int exit_code, sig, hosts;
        int event, rc;
        std::vector<int> values;
        int vacate_messages;  // 2512-768 texts in the message
        int logged;
    } cases[] = {
        {"paused", true, "$qv_vqsn-migrate:x|0|5|7\n", 0, 0, 2, MIGRATE_PAUSED, 0, {5, 7}, 0, 0},
        {"return code passed on", true, "$qv_vqsn-migrate:x|4|9\n", 0, 0, 1, MIGRATE_PAUSED, 4, {9}, 0, 0},
        {"one field missing", true, "$qv_vqsn-migrate:x|0|5\n", 0, 0, 2, MIGRATE_END, MIGRATE_FAILED_VACATE_JOB, {5},
         1, 1},
        {"all fields missing", true, "$qv_vqsn-migrate:x|0\n", 0, 0, 3, MIGRATE_END, MIGRATE_FAILED_VACATE_JOB, {}, 3,
         3},
        {"a field that is no number", true, "$qv_vqsn-migrate:x|0|5|seven\n", 0, 0, 2, MIGRATE_END,
         MIGRATE_FAILED_VACATE_JOB, {5}, 1, 1},
        {"no bar", true, "$qv_vqsn-migrate:done\n", 0, 0, 2, MIGRATE_END, MIGRATE_FAILED_VACATE_JOB, {}, 1, 1},
        {"no status at all", false, "", 0, 0, 1, MIGRATE_END, MIGRATE_FAILED_VACATE_JOB, {}, 1, 1},
        {"exit 3 beats a valid status", true, "$qv_vqsn-migrate:x|0|5|7\n", 3, 0, 2, MIGRATE_END, MIGRATE_FAILED, {},
         0, 0},
        {"aborted before a status", false, "", -1, 2, 2, MIGRATE_END, MIGRATE_FAILED, {}, 0, 1},
    };
    for (const Case& c : cases) {
        MigrateUpdateData u;
        std::vector<std::string> log;
        migrateStartOutcome(c.seen, c.status, c.exit_code, c.sig, c.hosts, "h1.3.0", "helper: no room\n", u, log);
        EXPECT_EQ(u.event, c.event) << c.what;
        EXPECT_EQ(u.migrate_ret_code, c.rc) << c.what;
        ASSERT_EQ(u.host_values.size(), (int)c.values.size()) << c.what;
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(u.host_values[(int)i], c.values[i]) << c.what;
        std::string msg = u.message.c_str();
        int n = 0;
        for (size_t p = msg.find("2512-768"); p != std::string::npos; p = msg.find("2512-768", p + 1)) ++n;
        EXPECT_EQ(n, c.vacate_messages) << c.what << ": " << msg;
        if (n) {
            EXPECT_NE(msg.find("h1.3.0 was vacated"), std::string::npos) << msg;
        }
        EXPECT_EQ((int)log.size(), c.logged) << c.what;
        if (c.exit_code == 3) {
            EXPECT_EQ(msg, "helper: no room\n");
        }
        if (c.sig == 2) {
            EXPECT_NE(msg.find("2512-841"), std::string::npos) << msg;
        }
    }
}
