// Schedule texts and the window starts they give, in a local time with
// clock changes (Central European rules: forward on the last Sunday of
// March at 02:00, back on the last Sunday of October at 03:00).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "RecurringSchedule.h"

namespace {

class Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        // The rule is written out in POSIX form, so the tests need no zone files. POSIX counts
        // west as positive, which makes CET-1 one hour east of UTC. The change in March uses the
        // default hour of 02:00; the one in October needs its /3.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
};

// Local time to time_t, valid only once SetUp has set the zone. With isdst at -1 mktime works out
// summer time itself. In the hour that occurs twice in October the caller decides: 1 picks the
// first 02:30, 0 the second.
time_t lt(int y, int mo, int d, int h, int mi, int isdst = -1) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = isdst;
    return mktime(&tm);
}

// Times are compared as text to make a failure readable. The zone name is included because it
// alone tells the two 02:30 of the October change apart.
std::string show(time_t t) {
    if (t == -1) return "none";
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
    return buf;
}

// A null list stands for every value and prints as "*". Any other list ends at its first negative
// entry, so 0, 15, -1 prints as "0,15".
std::string listText(const int* p) {
    if (!p) return "*";
    std::string out;
    for (; *p >= 0; ++p) out += (out.empty() ? "" : ",") + std::to_string(*p);
    return out;
}

std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::string cell;
    // Starts at 1 to skip the leading bar. A cell is stored when its closing bar is met, so "| a |
    // b |" gives "a" and "b", and text after the last bar is dropped.
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|') {
            size_t b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
            out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return out;
}

// The schedule text of a table's first cell: the code span, or "" for
// "(empty)".
std::string scheduleText(const std::string& cell) {
    if (cell == "(empty)") return "";
    size_t b = cell.find('`'), e = cell.rfind('`');
    EXPECT_TRUE(b != std::string::npos && e > b) << cell;
    return cell.substr(b + 1, e - b - 1);
}

// The rows of the first table after the line starting with `caption`, in
// the power schedule section of the configuration guide.
std::vector<std::vector<std::string>> docTable(const std::string& caption) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/docs/configuration.md");
    std::string line;
    bool section = false, captioned = false, inTable = false;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        // A heading of any level after the section's own ends the search, so a table of a later
        // section is not picked up. If the file, section or caption is not found the result is
        // empty, and the tests check for that.
        if (line.rfind("#### Power schedules", 0) == 0)
            section = true;
        else if (section && line.rfind("#", 0) == 0)
            break;
        if (!section) continue;
        if (!captioned) {
            captioned = line.rfind(caption, 0) == 0;
            continue;
        }
        if (line.rfind("|", 0) == 0) {
            inTable = true;
            // The separator row is recognised by a bar directly followed by dashes; with a blank
            // between them it would count as data.
            if (line.rfind("|---", 0) != 0) rows.push_back(cells(line));
        } else if (inTable) {
            break;
        }
    }
    if (!rows.empty()) rows.erase(rows.begin());  // the heading
    return rows;
}

QV_crontab_time* parse(const char* text, int* dur = nullptr) {
    QV_crontab_time* cron = nullptr;
    // Starts at a negative value, so a duration that was not set does not look like a real one.
    // The caller gives the returned record back with free_crontab.
    int d = -7;
    EXPECT_EQ(0, parsePowerManagementPolicy(text, &cron, &d)) << text;
    if (dur) *dur = d;
    return cron;
}

}  // namespace

TEST_F(Schedule, DocumentedFormsParseAsTheGuideSays) {
    // The guide's own table is the test data: the schedule text, the five lists in the order
    // minutes, hours, days of the month, months and weekdays, and then the duration. Changing a
    // row there changes what is tested here.
    const auto accepted = docTable("Accepted forms");
    ASSERT_FALSE(accepted.empty());
    for (const auto& row : accepted) {
        ASSERT_EQ(7u, row.size()) << row[0];
        const std::string text = scheduleText(row[0]);
        QV_crontab_time* cron = nullptr;
        int dur = 0;
        ASSERT_EQ(0, parsePowerManagementPolicy(text.c_str(), &cron, &dur)) << text;
        ASSERT_NE(nullptr, cron) << text;
        EXPECT_EQ(row[1], listText(cron->minutes)) << text;
        EXPECT_EQ(row[2], listText(cron->hours)) << text;
        EXPECT_EQ(row[3], listText(cron->dom)) << text;
        EXPECT_EQ(row[4], listText(cron->months)) << text;
        EXPECT_EQ(row[5], listText(cron->dow)) << text;
        EXPECT_EQ(row[6], std::to_string(dur)) << text;
        // One allocation: the C allocator's free releases the lists too.
        free(cron);
    }

    const auto refused = docTable("Refused forms");
    ASSERT_FALSE(refused.empty());
    for (const auto& row : refused) {
        const std::string text = scheduleText(row[0]);
        // Both outputs start with values that look valid, which shows that a refusal resets them
        // to null and 0 and does not just leave them alone.
        QV_crontab_time stale{};
        QV_crontab_time* cron = &stale;
        int dur = 7;
        EXPECT_NE(0, parsePowerManagementPolicy(text.c_str(), &cron, &dur)) << text << " (" << row[1] << ")";
        EXPECT_EQ(nullptr, cron) << text;
        EXPECT_EQ(0, dur) << text;
    }
}

TEST_F(Schedule, TextsBeyondTheGuide) {
    // Tabs separate like blanks; lists come out ascending without repeats.
    int dur = 0;
    // The minutes 30,0,0,15-16 become 0,15,16,30: the range is expanded, the second 0 dropped and
    // the rest sorted. The blanks and tabs at both ends are ignored.
    QV_crontab_time* cron = parse("\t30,0,0,15-16\t22-23,0 * *\t*\t45\t", &dur);
    ASSERT_NE(nullptr, cron);
    EXPECT_EQ("0,15,16,30", listText(cron->minutes));
    EXPECT_EQ("0,22,23", listText(cron->hours));
    EXPECT_EQ(45, dur);
    free_crontab(cron);

    // In turn: a duration too large for an integer, a minute of four digits, a duration ending in
    // the letter O, and a line break used as a separator.
    const char* refused[] = {"0 22 * * * 99999999999999999999", "0000 22 * * * 60", "0 22 * * * 6O", "0 22\n* * * 60"};
    for (const char* text : refused) {
        QV_crontab_time* c = nullptr;
        int d = 0;
        EXPECT_NE(0, parsePowerManagementPolicy(text, &c, &d)) << text;
        EXPECT_EQ(nullptr, c) << text;
    }
    QV_crontab_time* c = nullptr;
    int d = 0;
    // A missing text and a missing place for the record are refused with an error.
    EXPECT_NE(0, parsePowerManagementPolicy(nullptr, &c, &d));
    EXPECT_NE(0, parsePowerManagementPolicy("0 22 * * * 60", nullptr, &d));
}

TEST_F(Schedule, EqualRecordsCompareWholeLists) {
    // A list that names its whole range equals "*", as the third case shows. The other pairs
    // differ in one field, some only after equal first values or in length, so a comparison of
    // first entries would not do.
    const struct {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"0 22 * * * 60", "0 22 * * * 60", true},
        {"0,30 22 * * 1-5 60", "30,0 22 * * 1,2,3,4,5 60", true},
        {"0-59 0-23 1-31 1-12 0-6 60", "* * * * * 60", true},
        {"0,30 22 * * * 60", "0,15 22 * * * 60", false},  // same first values only
        {"0 22 1,15 * * 60", "0 22 1 * * 60", false},
        {"0 22 * 1,2 * 60", "0 22 * 1,3 * 60", false},
        {"0 22 * * 1,2 60", "0 22 * * 1 60", false},
        {"0 22 * * * 60", "0 22 * * 0 60", false},
        {"0 22,23 * * * 60", "0 22 * * * 60", false},
    };
    for (const auto& c : cases) {
        QV_crontab_time* a = parse(c.a);
        QV_crontab_time* b = parse(c.b);
        EXPECT_EQ(c.equal, crontabEqual(a, b)) << c.a << " / " << c.b;
        // The comparison is made both ways round, so that the shorter list is once the first and
        // once the second argument.
        EXPECT_EQ(c.equal, crontabEqual(b, a)) << c.b << " / " << c.a;
        EXPECT_FALSE(crontabEqual(a, nullptr));
        free_crontab(a);
        free_crontab(b);
    }
    EXPECT_TRUE(crontabEqual(nullptr, nullptr));
}

TEST_F(Schedule, NextStartAfterATime) {
    // When both are given, the day of the month and the weekday must both match, unlike in cron,
    // where either is enough. So "0 8 13 * 5" passes over the Fridays of January 2026 and starts
    // on 13 February. For 29 February on a Monday the search has to go from 2026 to 2044, past the
    // leap days of 2028, 2032, 2036 and 2040.
    const struct {
        const char* text;
        time_t after, next;
    } cases[] = {
        {"0 22 * * * 60", lt(2026, 1, 10, 21, 59), lt(2026, 1, 10, 22, 0)},
        {"0 22 * * * 60", lt(2026, 1, 10, 22, 0), lt(2026, 1, 11, 22, 0)},   // strictly after
        {"0 0 * * * 60", lt(2026, 1, 31, 23, 30), lt(2026, 2, 1, 0, 0)},     // midnight, month end
        {"0 0 1 1 * 60", lt(2026, 6, 1, 0, 0), lt(2027, 1, 1, 0, 0)},        // year end
        {"0 12 31 * * 60", lt(2026, 4, 1, 0, 0), lt(2026, 5, 31, 12, 0)},    // April has no 31st
        {"0 12 30 * * 60", lt(2026, 1, 30, 13, 0), lt(2026, 3, 30, 12, 0)},  // nor February a 30th
        {"0 0 29 2 * 60", lt(2026, 3, 1, 0, 0), lt(2028, 2, 29, 0, 0)},      // 29 February
        {"0 0 29 2 1 60", lt(2026, 3, 1, 0, 0), lt(2044, 2, 29, 0, 0)},      // ... on a Monday
        {"30 1 * * 1-5 60", lt(2026, 1, 9, 2, 0), lt(2026, 1, 12, 1, 30)},   // Friday to Monday
        {"0 8 13 * 5 60", lt(2026, 1, 1, 0, 0), lt(2026, 2, 13, 8, 0)},      // Friday the 13th
        {"0 8 13 * 5 60", lt(2026, 2, 13, 8, 0), lt(2026, 3, 13, 8, 0)},
        {"0,30 8-9 * * * 15", lt(2026, 1, 10, 8, 10), lt(2026, 1, 10, 8, 30)},
        {"0,30 8-9 * * * 15", lt(2026, 1, 10, 9, 30), lt(2026, 1, 11, 8, 0)},
        {"15 23,0 * * * 90", lt(2026, 12, 31, 23, 20), lt(2027, 1, 1, 0, 15)},
        // 02:30 does not exist on the day the clocks go forward ...
        {"30 2 * * * 60", lt(2026, 3, 28, 3, 0), lt(2026, 3, 30, 2, 30)},
        // ... and happens once, in summer time, on the day they go back.
        {"30 2 * * * 60", lt(2026, 10, 24, 3, 0), lt(2026, 10, 25, 2, 30, 1)},
        {"30 2 * * * 60", lt(2026, 10, 25, 2, 30, 1), lt(2026, 10, 26, 2, 30)},
        {"30 2 * * * 60", lt(2026, 10, 25, 2, 30, 0), lt(2026, 10, 26, 2, 30)},
        {"0 * 29 3 * 60", lt(2026, 3, 29, 1, 0), lt(2026, 3, 29, 3, 0)},
    };
    for (const auto& c : cases) {
        QV_crontab_time* cron = parse(c.text);
        RecurringSchedule s;
        ASSERT_EQ(0, s.initialize(cron)) << c.text;
        EXPECT_EQ(show(c.next), show(s.nextOccurrence(c.after))) << c.text << " after " << show(c.after);
        // The first start at or after a start is that start.
        EXPECT_EQ(show(c.next), show(s.backOffFirst(c.next, 0))) << c.text;
        free_crontab(cron);
    }
}

TEST_F(Schedule, IndexesCountStartsFromTheFirst) {
    // The id is the index of the last start at or before "at", counted from 0 at the first start
    // at or after the anchor. In the first case seven days of four starts use 0 to 27, so 08:00,
    // 08:30 and 09:00 on the 12th are 28, 29 and 30. The day the clocks go back has 25 hours but
    // 24 starts, because the repeated 02:00 counts once.
    const struct {
        const char* text;
        time_t anchor, at;
        int id;
        time_t start;
    } cases[] = {
        // Weekdays 1 to 9 January: 7 days of 4 starts; then 08:00, 08:30, 09:00 on the 12th.
        {"0,30 8-9 * * 1-5 15", lt(2026, 1, 1, 0, 0), lt(2026, 1, 12, 9, 10), 30, lt(2026, 1, 12, 9, 0)},
        {"0,30 8-9 * * 1-5 15", lt(2026, 1, 1, 0, 0), lt(2026, 1, 1, 8, 0), 0, lt(2026, 1, 1, 8, 0)},
        {"0,30 8-9 * * 1-5 15", lt(2026, 1, 1, 8, 1), lt(2026, 1, 1, 8, 29), -1, -1},  // before the first
        // The skipped 02:30 of 29 March has no index.
        {"30 2 * * * 60", lt(2026, 3, 27, 0, 0), lt(2026, 3, 30, 3, 0), 2, lt(2026, 3, 30, 2, 30)},
        // Hourly: 23 starts on the day the clocks go forward, 24 on the day they go back.
        {"0 * * * * 60", lt(2026, 3, 29, 0, 0), lt(2026, 3, 30, 0, 0), 23, lt(2026, 3, 30, 0, 0)},
        {"0 * * * * 60", lt(2026, 10, 25, 0, 0), lt(2026, 10, 26, 0, 0), 24, lt(2026, 10, 26, 0, 0)},
        // A year back, as the window arithmetic looks.
        {"0 22 * * * 60", lt(2025, 1, 10, 22, 30), lt(2026, 1, 10, 22, 30), 364, lt(2026, 1, 10, 22, 0)},
        {"0 0 29 2 * 60", lt(2024, 1, 1, 0, 0), lt(2028, 3, 1, 0, 0), 1, lt(2028, 2, 29, 0, 0)},
    };
    for (const auto& c : cases) {
        QV_crontab_time* cron = parse(c.text);
        RecurringSchedule s;
        ASSERT_EQ(0, s.initialize(cron));
        // initialize() anchors at the power clock, so without this step the indexes would depend
        // on when the test runs. base_time keeps the anchor itself, not the first start after it.
        s.reanchor(c.anchor);
        EXPECT_EQ(c.anchor, s.base_time);
        // The second argument is the highest index wanted and the third the lowest. The largest
        // int and 0 therefore leave the answer unrestricted.
        EXPECT_EQ(c.id, s.getLastInterruptID(c.at, 0x7fffffff, 0)) << c.text << " at " << show(c.at);
        // An index of -1 has no time, and show() prints it as "none".
        EXPECT_EQ(show(c.start), show(s.timeAtIndex(c.id))) << c.text << " id " << c.id;
        // The checks below use the index before this one, which does not exist for 0 or -1.
        if (c.id > 0) {
            // With a cap below the last start the answer is the cap; with a lower bound above it
            // there is no index to give, hence -1.
            EXPECT_EQ(c.id - 1, s.getLastInterruptID(c.at, c.id - 1, 0)) << c.text;
            EXPECT_EQ(-1, s.getLastInterruptID(c.at, 0x7fffffff, c.id + 1)) << c.text;
            // Index and the next start agree.
            EXPECT_EQ(show(s.timeAtIndex(c.id)), show(s.nextOccurrence(s.timeAtIndex(c.id - 1))));
            // Counted from the anchor, skipping that many starts leads to the same time as the
            // index.
            EXPECT_EQ(show(s.timeAtIndex(c.id)), show(s.backOffFirst(c.anchor, c.id)));
        }
        free_crontab(cron);
    }
}

TEST_F(Schedule, InitializeAnchorsAtThePowerClock) {
    // The clock stands exactly on a start, to show that initialize() accepts a start at the
    // current time, while nextOccurrence() looks strictly after the time it is given.
    TestClock clock(lt(2026, 1, 10, 22, 0));
    Clock::setPower(&clock);
    QV_crontab_time* cron = parse("0 22,23 * * * 60");
    RecurringSchedule s;
    EXPECT_EQ(0, s.initialize(cron));
    EXPECT_EQ(show(lt(2026, 1, 10, 22, 0)), show(s.first_occurrence));  // at the clock's time
    // Just past 22:00 that start is gone, and initializing again moves the first one to 23:00.
    clock.advance(1);
    EXPECT_EQ(0, s.initialize(cron));
    EXPECT_EQ(show(lt(2026, 1, 10, 23, 0)), show(s.first_occurrence));
    // The power clock points at a local object and must be put back before that object goes out of
    // scope.
    Clock::setPower(nullptr);
    free_crontab(cron);

    RecurringSchedule none;
    // Without a record initialize() fails, and the object then answers every query below with -1.
    EXPECT_EQ(-1, none.initialize(nullptr));
    EXPECT_EQ(-1, none.first_occurrence);
    EXPECT_EQ(-1, none.nextOccurrence(0));
    EXPECT_EQ(-1, none.getLastInterruptID(lt(2026, 1, 1, 0, 0), 0x7fffffff, 0));
    EXPECT_EQ(-1, none.timeAtIndex(0));
}
