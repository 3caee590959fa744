// qvrq's text routines: the status texts with their hold rule, the step id
// texts and how they are cut, and the category list of -f and -r.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvrq.h"

namespace {

using namespace qvrq;

// Each row is asked for twice, as form 1 for the long text and as form 2 for the short one. Hold
// flags replace the text of states 0, 15 and 17, but the counters still follow the state: a held
// step in state 0 counts as idle, a held one in state 17 does not.
TEST(QueueStatus, LongAndShortTextsFollowTheStateAndItsHoldFlags) {
    struct Case {
        int state;
        int flags;
        const char* lng;
        const char* shrt;
        int running;
        int idle;
    };
    // The move flag counts as a system hold: with the user flag it reads "User & System Hold (Move
    // Job)", and its short text is still "HS".
    const int user = QVQS_USER_HOLD, sys = QVQS_SYSTEM_HOLD, move = QVQS_MOVE_JOB_HOLD;
    const std::vector<Case> cases = {
        {0, 0, "Idle", "I", 0, 1},
        {0, user, "User Hold", "H", 0, 1},
        {0, user | sys, "User & System Hold", "HS", 0, 1},
        {15, user | move, "User & System Hold (Move Job)", "HS", 0, 1},
        {0, sys, "System Hold", "S", 0, 1},
        {0, move, "System Hold (MoveJob)", "S", 0, 1},
        {17, 0, "Hold", "H", 0, 0},
        {17, user | sys, "User & System Hold", "HS", 0, 0},
        {1, 0, "Pending", "P", 1, 0},
        {2, 0, "Starting", "ST", 1, 0},
        {3, 0, "Running", "R", 1, 0},
        {3, QVQS_CHECKPOINTING, "Checkpointing", "CK", 1, 0},
        {4, 0, "Complete Pending", "CP", 0, 0},
        {6, 0, "Remove Pending", "RP", 0, 0},
        {8, 0, "Completed", "C", 0, 0},
        {10, 0, "Removed", "RM", 0, 0},
        {14, 0, "Terminated", "TX", 0, 0},
        {16, 0, "Submission Error", "SX", 0, 0},
        {19, 0, "Not Queued", "NQ", 0, 0},
        {20, 0, "Preempted (user-initiated)", "E", 0, 0},
        {21, 0, "Preempt Pending (user-initiated)", "EP", 0, 0},
        {22, 0, "Resume Pending", "MP", 0, 0},
        {23, 0, "Unknown", "?", 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects -1, so a call that leaves a counter unwritten fails.
        int running = -1, idle = -1;
        EXPECT_STREQ(c.lng, GetStepStatus(c.state, c.flags, 1, &running, &idle, "")) << c.state << "/" << c.flags;
        EXPECT_EQ(c.running, running) << c.state;
        EXPECT_EQ(c.idle, idle) << c.state;
        EXPECT_STREQ(c.shrt, GetStepStatus(c.state, c.flags, 2, nullptr, nullptr, "")) << c.state << "/" << c.flags;
    }
    // A preempting step id in the last argument turns state 20 from user-initiated to
    // system-initiated and is put into the text.
    EXPECT_STREQ("Preempted (system-initiated-h.1.0)", GetStepStatus(20, 0, 1, nullptr, nullptr, "h.1.0"));
    // A preempting step id too long for the text buffer is cut, not overrun.
    std::string psid(200, 'x');
    // Uncut, the text would have 28 + 200 + 1 = 229 characters.
    EXPECT_EQ(63u, std::string(GetStepStatus(20, 0, 1, nullptr, nullptr, psid)).size());
}

TEST(QueueIds, IdTextsAreCutToTheColumnUnlessTheColumnsGrow) {
    QVQ_JOB job;
    QVQ_STEP step;
    step.p_job = &job;
    struct Case {
        std::string host;
        int cluster;
        int proc;
        std::string schedd;
        int w;
        std::string id;
    };
    // The limits are 24 for the whole text, 18 for the host and 10 for the step part, and a
    // closing dash counts as part of what is kept. If only one part is too long, it gets what the
    // other leaves: 24 - 1 - 10 = 13 for the step part, or 24 - 1 - 8 = 15 for the host. If both
    // are, they get 18 and 10, so the text has 29 characters.
    const std::vector<Case> cases = {
        {"node1.example.org", 12, 0, "s1", 0, "node1.12.0@s1"},
        // 25 host and 14 step characters: both parts are cut.
        {"abcdefghijklmnopqrstuvwxy", 1234, 5, "sched", 0, "abcdefghijklmnopq-.1234.5@sc-"},
        // 10 host and 16 step characters: the step part is cut.
        {"abcdefghij", 12345678, 1, "sched", 0, "abcdefghij.12345678.1@s-"},
        // 20 host and 8 step characters: the host part is cut.
        {"abcdefghijklmnopqrst", 12, 0, "sch", 0, "abcdefghijklmn-.12.0@sch"},
        {"abcdefghijklmnopqrstuvwxy", 1234, 5, "sched", 1, "abcdefghijklmnopqrstuvwxy.1234.5@sched"},
    };
    for (const Case& c : cases) {
        step.id.from_host = c.host;
        step.id.cluster = c.cluster;
        step.id.proc = c.proc;
        job.schedd_host = c.schedd;
        W_option = c.w;
        EXPECT_EQ(c.id, CreateIdString(&step, 24, 18, 10)) << c.host;
    }
    // W_option is a global, so the last row's 1 would otherwise stay set for later tests.
    W_option = 0;
    // Unlike the id texts, this cut leaves no dash.
    EXPECT_STREQ("abc", trunc_string("abcdef", 3));
    EXPECT_STREQ("ab", trunc_string("ab", 3));
}

TEST(QueueFormats, CategoryListsStopAtTheirBound) {
    int codes[MAX_CATEGORIES + 8];
    // The array is longer than the bound and filled with a marker, so a write past the bound shows
    // up.
    for (int& c : codes) c = 12345;
    int count = 0;
    std::vector<std::string> words = {"%jn", "%st", "%h", "-l"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    char** cursor = argv.data();
    // Reading stops at the first word without a percent sign and leaves the cursor on it, so the
    // caller can go on with "-l".
    EXPECT_EQ(0, GetUserFormatList(&cursor, codes, &count));
    EXPECT_EQ(3, count);
    EXPECT_STREQ("-l", *cursor);
    EXPECT_EQ(QRY_JOB_NAME, codes[0]);
    EXPECT_EQ(QRY_HOST_NAME, codes[2]);

    int code = 0;
    // A category already in the list gives -2, an unknown one -1 with the code set to -1.
    EXPECT_EQ(-2, CheckUserFormat("st", codes, count, &code));
    EXPECT_EQ(-1, CheckUserFormat("Xu", codes, count, &code));
    EXPECT_EQ(-1, code);

    std::vector<std::string> many(MAX_CATEGORIES + 5, "%o");
    std::vector<char*> mv;
    for (std::string& w : many) mv.push_back(&w[0]);
    mv.push_back(nullptr);
    cursor = mv.data();
    // Repeated categories are stored here, so the same word can fill the list. Past the bound the
    // call fails, yet the cursor still moves over the surplus words to the closing null.
    EXPECT_EQ(-1, GetUserFormatList(&cursor, codes, &count));
    EXPECT_EQ(MAX_CATEGORIES, count);
    EXPECT_EQ(12345, codes[MAX_CATEGORIES]);
    EXPECT_EQ(nullptr, *cursor);
}

}  // namespace
