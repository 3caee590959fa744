// Power-management schedules: the parsed form of a schedule policy text and
// the recurring window starts it describes, in local time.
//
// The grammar is the one documented beside power_management_policy in
// docs/configuration.md: five crontab-like fields (minutes, hours, day of
// month, month, weekday), each "*" or a comma list of values and ranges,
// then the window length in minutes.
#ifndef QV_THREAD_RECURRINGSCHEDULE_H
#define QV_THREAD_RECURRINGSCHEDULE_H

#include <time.h>

#include <vector>

// A parsed schedule. Each field points to an ascending list of distinct
// values ended by -1, or is null for any value. The record and its lists
// are one allocation: free_crontab or the C allocator's free releases all.
struct QV_crontab_time {
    int* minutes;  // 0 to 59
    int* hours;    // 0 to 23
    int* dom;      // 1 to 31
    int* months;   // 1 to 12
    int* dow;      // 0 (Sunday) to 6
};

// Parses a schedule text into a new record (*cron) and its window length in
// minutes (*duration). Returns 0 on success; on any other result *cron is
// null and *duration 0.
int parsePowerManagementPolicy(const char* text, QV_crontab_time** cron, int* duration);

void free_crontab(QV_crontab_time* cron);

// Whether two records list the same values in every field (both null or
// equal lists); a null record equals only a null record.
bool crontabEqual(const QV_crontab_time* a, const QV_crontab_time* b);

// The window starts of a record. Occurrences are numbered from the first
// occurrence, index 0, which the schedule computes from its base time.
class RecurringSchedule {
public:
    RecurringSchedule();
    RecurringSchedule(const RecurringSchedule&) = delete;
    RecurringSchedule& operator=(const RecurringSchedule&) = delete;

    // Copies the record's lists and anchors the schedule at the power
    // clock's current time: first_occurrence is the first start at or after
    // it. Returns 0, or -1 for a null record (no start then).
    int initialize(const QV_crontab_time* cron);

    // The next start strictly after t; -1 when there is none.
    time_t nextOccurrence(time_t t) const;
    // The first start at or after t, passing over `skip` further starts;
    // -1 when there is none.
    time_t backOffFirst(time_t t, int skip) const;
    // The index of the last start at or before t, counting no further than
    // `max_id` and no lower than `from`; -1 when no such start exists.
    int getLastInterruptID(time_t t, int max_id, int from) const;
    // The start of an index; -1 when the index has no start.
    time_t timeAtIndex(int id) const;

    // Makes t the only base time and recomputes the first occurrence.
    void reanchor(time_t t);

    time_t first_occurrence;  // -1: none
    time_t base_time;

private:
    bool dayMatches(int year, int month, int mday, int wday) const;
    // Starts of one local day in ascending order.
    void dayStarts(int year, int month, int mday, std::vector<time_t>& out) const;
    // The number of starts of a local day (no list built for a plain day).
    int dayCount(int year, int month, int mday) const;

    bool valid_;
    std::vector<int> minutes_, hours_, dom_, months_, dow_;  // empty: any
};

#endif
