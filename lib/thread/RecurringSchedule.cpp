// Power-management schedules: parser and window starts in local time.
#include "RecurringSchedule.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "Clock.h"

namespace {

// The longest window: a year, the span the window arithmetic looks back.
const int kMaxDuration = 525600;
// How far a search for a start walks: past 28 years every date has met
// every weekday, 29 February included.
const long kSearchDays = 29L * 366 + 2;

// Both bounds are inclusive.
struct FieldRange {
    int lo, hi;
};
// The order is minutes, hours, day of month, month, weekday. The parser's tokens, its flag arrays
// and the record's pointers all use these same indexes, so the order must change everywhere or
// nowhere.
const FieldRange kFields[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

// Reads at most three digits and leaves p on the first character after them. A fourth digit or no
// digit at all fails, so the value cannot overflow an int.
bool readNumber(const char*& p, const char* end, int& value) {
    const char* start = p;
    long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (p - start >= 3) return false;
        v = v * 10 + (*p - '0');
        ++p;
    }
    if (p == start) return false;
    value = (int)v;
    return true;
}

// One field: "*", or a comma list of N and N-M. `present` gets a flag per
// value; `any` tells "*".
bool parseField(const char* p, const char* end, const FieldRange& r, bool present[60], bool& any) {
    any = false;
    if (end - p == 1 && *p == '*') {
        any = true;
        return true;
    }
    // Each round takes one list item. After a comma another number must follow, so "1," fails in
    // readNumber. Overlapping items such as "1,1-3" merge, because they only set flags.
    for (;;) {
        int lo = 0, hi = 0;
        if (!readNumber(p, end, lo)) return false;
        hi = lo;
        if (p < end && *p == '-') {
            ++p;
            if (!readNumber(p, end, hi)) return false;
        }
        // This test must come before the flags are written: it keeps the index inside the 60
        // entries. A backward range such as "5-2" is refused, not wrapped round.
        if (lo < r.lo || hi > r.hi || lo > hi) return false;
        for (int v = lo; v <= hi; ++v) present[v] = true;
        if (p == end) return true;
        if (*p != ',') return false;
        ++p;
    }
}

int daysInMonth(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

// Days since 1970-01-01 of a civil date, and back.
long daysFromCivil(int y, int m, int d) {
    // Years are counted from March, so that a leap day falls at the end of its year. January and
    // February belong to the year before: 1970-01-01 is computed with y = 1969.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 1970-01-01: era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
    // 719468 gives 0.
    return era * 146097 + doe - 719468;
}

void civilFromDays(long z, int& y, int& m, int& d) {
    z += 719468;
    // Division truncates toward zero, so negative days are shifted first to round down and keep
    // doe within 0 to 146096.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For day 0, doe is 135080 and (135080 - 92 +
    // 3 - 0) / 365 gives 369, which ends as the year 369 + 1600 + 1 = 1970.
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    d = (int)(doy - (153 * mp + 2) / 5 + 1);
    m = (int)(mp < 10 ? mp + 3 : mp - 9);
    y = (int)(yoe + era * 400 + (m <= 2));
}

// Sunday is 0, as in the weekday field. The remainder is negative for days well before 1970, hence
// the correction: day -5 gives -1, which becomes 6, a Saturday.
int weekday(long z) {
    long w = (z + 4) % 7;  // 1970-01-01 was a Thursday
    return (int)(w < 0 ? w + 7 : w);
}

// Day number of the local date that holds t. Callers step by these numbers and not by 86400
// seconds, so days of 23 or 25 hours are neither skipped nor visited twice.
long localDay(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The local time of a clock reading on a date: the earlier instance of a
// reading a clock change repeats; -1 when a clock change skips it that day.
// Both summer and winter time are tried, so the result does not depend on
// what the C library guessed last.
time_t localTime(int y, int m, int d, int hour, int minute) {
    time_t best = -1;
    for (int dst = 0; dst <= 1; ++dst) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = dst;
        time_t t = mktime(&tm);
        // mktime normalizes the fields in place. A reading that a clock change skips, or one tried
        // with the wrong summer time flag, comes back altered and is rejected here.
        if (t == (time_t)-1 || tm.tm_isdst != dst || tm.tm_year != y - 1900 || tm.tm_mon != m - 1 || tm.tm_mday != d ||
            tm.tm_hour != hour || tm.tm_min != minute)
            continue;
        if (best == -1 || t < best) best = t;
    }
    return best;
}

// An empty list stands for any value. The list must be ascending for the binary search.
bool listed(const std::vector<int>& list, int v) {
    return list.empty() || std::binary_search(list.begin(), list.end(), v);
}

// Drops the closing -1. A null list becomes an empty one, which listed() takes as any value.
std::vector<int> copyList(const int* p) {
    std::vector<int> out;
    for (; p && *p >= 0; ++p) out.push_back(*p);
    return out;
}

}  // namespace

int parsePowerManagementPolicy(const char* text, QV_crontab_time** cron, int* duration) {
    // The outputs are reset before any check, so every failing return below leaves them empty.
    if (cron) *cron = nullptr;
    if (duration) *duration = 0;
    if (!text || !cron || !duration) return -1;

    const char* tok[6];
    const char* tokEnd[6];
    int n = 0;
    for (const char* p = text;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        // A seventh token is refused before it could be written past the end of the arrays.
        if (n == 6) return -1;
        tok[n] = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        tokEnd[n++] = p;
    }
    if (n != 6) return -1;

    bool present[5][60];
    bool any[5];
    // parseField only sets flags, so they must start out clear.
    memset(present, 0, sizeof present);
    for (int f = 0; f < 5; ++f)
        if (!parseField(tok[f], tokEnd[f], kFields[f], present[f], any[f])) return -1;

    long dur = 0;
    for (const char* p = tok[5]; p < tokEnd[5]; ++p) {
        // The limit is tested before the next digit is added, so dur stays small enough for a long
        // however many digits the text has.
        if (*p < '0' || *p > '9' || dur > kMaxDuration) return -1;
        dur = dur * 10 + (*p - '0');
    }
    if (dur < 1 || dur > kMaxDuration) return -1;

    // A list of every value of its field is "*".
    int total = 0;
    for (int f = 0; f < 5; ++f) {
        int c = 0;
        for (int v = kFields[f].lo; v <= kFields[f].hi; ++v) c += present[f][v];
        if (any[f] || c == kFields[f].hi - kFields[f].lo + 1) {
            any[f] = true;
            c = 0;
        }
        // Counts the ints to allocate: the values plus one for the closing -1. For "0 22 * * 1-5
        // 480" that is 2 + 2 + 6 = 10.
        if (!any[f]) total += c + 1;
    }

    // Some listed month must have a listed day (29 February counts).
    bool occurs = false;
    // Tested against the leap year 2000, so day 29 of month 2 passes while day 31 of month 2 is
    // refused. The weekday needs no test, since every date meets each weekday in time.
    for (int m = 1; m <= 12 && !occurs; ++m) {
        if (!any[3] && !present[3][m]) continue;
        for (int d = 1; d <= daysInMonth(2000, m) && !occurs; ++d) occurs = any[2] || present[2][d];
    }
    if (!occurs) return -1;

    void* block = malloc(sizeof(QV_crontab_time) + sizeof(int) * (size_t)total);
    if (!block) return -1;
    QV_crontab_time* rec = (QV_crontab_time*)block;
    // The lists lie directly behind the record in the same block, so they must not be freed or
    // resized one by one.
    int* next = (int*)((char*)block + sizeof(QV_crontab_time));
    int** fields[5] = {&rec->minutes, &rec->hours, &rec->dom, &rec->months, &rec->dow};
    for (int f = 0; f < 5; ++f) {
        if (any[f]) {
            *fields[f] = nullptr;
            continue;
        }
        *fields[f] = next;
        // Walking the flags upward makes each list ascending and free of duplicates, which
        // listed() and crontabEqual() depend on.
        for (int v = kFields[f].lo; v <= kFields[f].hi; ++v)
            if (present[f][v]) *next++ = v;
        *next++ = -1;
    }
    *cron = rec;
    *duration = (int)dur;
    return 0;
}

void free_crontab(QV_crontab_time* cron) { free(cron); }

bool crontabEqual(const QV_crontab_time* a, const QV_crontab_time* b) {
    if (!a || !b) return a == b;
    const int* fa[5] = {a->minutes, a->hours, a->dom, a->months, a->dow};
    const int* fb[5] = {b->minutes, b->hours, b->dom, b->months, b->dow};
    for (int f = 0; f < 5; ++f) {
        if (!fa[f] || !fb[f]) {
            if (fa[f] != fb[f]) return false;
            continue;
        }
        const int *x = fa[f], *y = fb[f];
        // Stops at the end of x or at the first difference. Lists 1,2 and 1,2,3 stop with -1
        // against 3 and so are unequal; equal lists stop with -1 on both sides.
        for (; *x >= 0 && *x == *y; ++x, ++y) {
        }
        if (*x != *y) return false;
    }
    return true;
}

RecurringSchedule::RecurringSchedule() : first_occurrence(-1), base_time(0), valid_(false) {}

int RecurringSchedule::initialize(const QV_crontab_time* cron) {
    // Must be set before reanchor() runs, because nextOccurrence() finds nothing while the
    // schedule is invalid.
    valid_ = cron != nullptr;
    if (!cron) {
        minutes_.clear();
        hours_.clear();
        dom_.clear();
        months_.clear();
        dow_.clear();
        first_occurrence = -1;
        return -1;
    }
    minutes_ = copyList(cron->minutes);
    hours_ = copyList(cron->hours);
    dom_ = copyList(cron->dom);
    months_ = copyList(cron->months);
    dow_ = copyList(cron->dow);
    reanchor(Clock::power().now());
    return 0;
}

void RecurringSchedule::reanchor(time_t t) {
    first_occurrence = -1;
    base_time = t;
    first_occurrence = backOffFirst(t, 0);
}

// All three fields must match, also when both day of month and weekday are restricted: day 13 with
// weekday 5 gives only Fridays the 13th, where classic cron would accept either.
bool RecurringSchedule::dayMatches(int year, int month, int mday, int wday) const {
    (void)year;
    return listed(months_, month) && listed(dom_, mday) && listed(dow_, wday);
}

void RecurringSchedule::dayStarts(int y, int m, int d, std::vector<time_t>& out) const {
    out.clear();
    const time_t midnight = localTime(y, m, d, 0, 0);
    const time_t last = localTime(y, m, d, 23, 59);
    // On a day whose 23:59 lies exactly 86340 seconds after midnight, starts are plain offsets
    // from midnight. Other days convert each reading separately, which drops readings that a clock
    // change skips.
    const bool plain = midnight != -1 && last != -1 && last - midnight == 23 * 3600 + 59 * 60;
    for (int h = 0; h < 24; ++h) {
        if (!listed(hours_, h)) continue;
        for (int mi = 0; mi < 60; ++mi) {
            if (!listed(minutes_, mi)) continue;
            const time_t t = plain ? midnight + h * 3600 + mi * 60 : localTime(y, m, d, h, mi);
            if (t != -1) out.push_back(t);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Must agree with the number of starts dayStarts() lists, or indexes and times drift apart; both
// therefore use the same test for a plain day. Two hours with two minutes each count as 4.
int RecurringSchedule::dayCount(int y, int m, int d) const {
    const time_t midnight = localTime(y, m, d, 0, 0);
    const time_t last = localTime(y, m, d, 23, 59);
    if (midnight != -1 && last != -1 && last - midnight == 23 * 3600 + 59 * 60)
        return (int)((hours_.empty() ? 24 : hours_.size()) * (minutes_.empty() ? 60 : minutes_.size()));
    std::vector<time_t> starts;
    dayStarts(y, m, d, starts);
    return (int)starts.size();
}

time_t RecurringSchedule::nextOccurrence(time_t t) const {
    if (!valid_) return -1;
    std::vector<time_t> starts;
    const long day0 = localDay(t);
    // Starting a day early does no harm, since starts not after t are passed over below. The upper
    // bound ends the search when nothing matches.
    for (long z = day0 - 1; z <= day0 + kSearchDays; ++z) {
        int y, m, d;
        civilFromDays(z, y, m, d);
        if (!dayMatches(y, m, d, weekday(z))) continue;
        dayStarts(y, m, d, starts);
        for (time_t s : starts)
            if (s > t) return s;
    }
    return -1;
}

time_t RecurringSchedule::backOffFirst(time_t t, int skip) const {
    // nextOccurrence() looks strictly after its argument, so t - 1 lets a start at exactly t
    // count. With skip 2 the result is the third start from there.
    time_t s = nextOccurrence(t - 1);
    for (int i = 0; i < skip && s != -1; ++i) s = nextOccurrence(s);
    return s;
}

// Counts the starts from first_occurrence up to t and subtracts one. With one start a day at
// 08:00, the first on Monday, Wednesday 09:00 counts 3 and gives index 2.
int RecurringSchedule::getLastInterruptID(time_t t, int max_id, int from) const {
    if (!valid_ || first_occurrence < 0 || t < first_occurrence || max_id < 0) return -1;
    const long first = localDay(first_occurrence);
    const long last = localDay(t);
    long count = 0;
    std::vector<time_t> starts;
    for (long z = first; z <= last && count <= max_id; ++z) {
        int y, m, d;
        civilFromDays(z, y, m, d);
        if (!dayMatches(y, m, d, weekday(z))) continue;
        // Only the first and last day can hold starts outside the span, so only they are checked
        // start by start.
        if (z == first || z == last) {
            dayStarts(y, m, d, starts);
            for (time_t s : starts) count += s >= first_occurrence && s <= t;
        } else {
            count += dayCount(y, m, d);
        }
    }
    long id = count - 1;
    // Whole days are added at once, so the count can pass max_id before the loop stops.
    if (id > max_id) id = max_id;
    if (id < 0 || id < from) return -1;
    return (int)id;
}

// Inverse of getLastInterruptID(). With starts at 08:00 and 20:00 and the first occurrence on
// Monday 20:00, index 2 passes Monday 20:00 and Tuesday 08:00 and returns Tuesday 20:00.
time_t RecurringSchedule::timeAtIndex(int id) const {
    if (!valid_ || first_occurrence < 0 || id < 0) return -1;
    const long first = localDay(first_occurrence);
    long left = id;
    std::vector<time_t> starts;
    for (long z = first; z <= first + 400L * 366; ++z) {
        int y, m, d;
        civilFromDays(z, y, m, d);
        if (!dayMatches(y, m, d, weekday(z))) continue;
        // The first day is never skipped by its count, because starts before first_occurrence have
        // no index.
        if (z != first) {
            const int c = dayCount(y, m, d);
            if (left >= c) {
                left -= c;
                continue;
            }
        }
        dayStarts(y, m, d, starts);
        for (time_t s : starts) {
            if (s < first_occurrence) continue;
            if (left == 0) return s;
            --left;
        }
    }
    return -1;
}
