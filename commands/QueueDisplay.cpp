// The job listings of qvrq: column table, the pass over the returned jobs,
// the standard listing with its ordering, status texts and id texts, and the
// user formats of -f and -r.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "Catalog.h"
#include "Dprintf.h"
#include "Job.h"
#include "Printer.h"
#include "QvStream.h"
#include "QvType.h"
#include "QvrApi.h"
#include "RefHold.h"
#include "Step.h"
#include "qvrq.h"

namespace qvrq {

// Nonzero asks for full-width output: idString stops shortening ids, and the standard and -f
// listings measure each step's texts before the first line is laid out.
int W_option = 0;
// Nonzero reports each step whose state is above 22, and keeps DisplayJobStream off its streaming
// path, which skips such steps silently.
int Cmd_Debug = 0;
int query_all_jobs = 1;
// 1 while the header is still due. The first pass over the steps sets it to 0, so it has to go
// back to 1 before the pass that prints.
int first_trip = 1;
// Shared by header, separator and lines, and widened in place by resize_disp_rec. A cell laid out
// before a column grows keeps its old width, so widths must be final before the first line is
// made.
DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];

namespace {

int rc_value = 0;

// One finished line of the standard listing with its sort keys: the state's rank, highest first,
// then the submission time, oldest first. The text is already padded, so later changes of width do
// not reach it.
struct QVQ_STATUS_LINE {
    int sort_key1;
    time_t sort_key2;
    std::string status_line;
};

// The lines waiting to be sorted. stepStandard adds to them, DisplayQueryStatusLines sorts and
// prints them but leaves them in place, and only FreeQueryStatusLines empties the list.
std::vector<QVQ_STATUS_LINE>& statusLines() {
    static std::vector<QVQ_STATUS_LINE> lines;
    return lines;
}

// The title from the message catalogue, with the record's own title as the fallback text. A record
// without a title gives an empty one, never a null pointer.
const char* title(const DISPLAY_RECORD* r) {
    return qv_catgets(r->title_set_number, r->title_msg_number, r->title ? r->title : "");
}

const char* separatorText() { return qv_catgets(14, 775, "-"); }

std::string cell(DISPLAY_RECORD* rec, const std::string& text) {
    string out;
    append_with_width(out, rec, text.c_str(), LEFT_ADJUSTED);
    return std::string(out.c_str(), (size_t)out.length());
}

std::string sepCell(DISPLAY_RECORD* rec) {
    string out;
    print_separator(out, rec, separatorText());
    return std::string(out.c_str(), (size_t)out.length());
}

// The text of `name` up to its first NUL, its domain cut (as trim_domain
// cuts it), into `out`.
void trimDomainInto(const std::string& name, std::string& out) {
    // trim_domain works on the characters in place, so it gets a writable copy. The buffer is kept
    // between calls to spare an allocation for each name.
    static thread_local std::vector<char> buf;
    const size_t n = std::strlen(name.c_str());
    buf.assign(name.c_str(), name.c_str() + n + 1);
    trim_domain(buf.data());
    out.assign(buf.data());
}

std::string trimmedDomain(const std::string& name) {
    std::string n;
    trimDomainInto(name, n);
    return n;
}

// `text` as append_with_width writes it into a cell of `rec`, left-adjusted.
void appendCell(std::string& out, const DISPLAY_RECORD* rec, const char* text) {
    if (!text) text = "";
    // The sign of the width picks the rule: a positive width cuts and pads, a negative one only
    // pads, and 0 writes the text as it is. At width 4 "Serial" becomes "Seri"; at width -11 a
    // name of 15 characters stays whole and one of 5 gets 6 blanks.
    const long width = rec ? rec->width : 0;
    size_t len = std::strlen(text), field = 0;
    if (width > 0) {
        if (len > (size_t)width) len = (size_t)width;
        field = (size_t)width;
    } else if (width < 0) {
        field = (size_t)(-width);
    }
    out.append(text, len);
    // The test comes before the subtraction because both sizes are unsigned: a text longer than
    // its field would otherwise ask for a huge number of blanks.
    if (field > len) out.append(field - len, ' ');
}

// A decimal number at the end of `out`.
void appendInt(std::string& out, long long v) {
    // The longest value, the lowest long long, takes 19 digits and a sign, so 24 characters are
    // enough without a terminator.
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    // The sign is removed in unsigned arithmetic, because negating the lowest long long as a
    // signed value would overflow.
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    // Digits are written from the right end backwards: -45 stores 5, then 4, then the sign. The
    // body runs at least once, so 0 comes out as "0".
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    out.append(p, (size_t)(end - p));
}

// The place of a state in the standard listing, a higher rank printing earlier. Running (3) has
// 15, starting (2) 14, pending (1) 13 and idle (0) 12, while removed (10) has 2 and completed (8)
// 1. States past the table, such as 20 to 22, share the middle rank 6.
int stateRank(int state) {
    static const int ranks[] = {12, 13, 14, 15, 6, 6, 3, 6, 1, 6, 2, 6, 6, 6, 6, 11, 6, 10, 6, 9};
    if (state >= 0 && state < (int)(sizeof ranks / sizeof ranks[0])) return ranks[state];
    return 6;
}

// These are the states for which GetStepStatus sets its running flag. The -f and -r listings use
// this test and the standard listing uses the flag, so the two must agree on when a machine name
// is shown.
bool isRunningState(int s) { return s == 1 || s == 2 || s == 3; }

// The machine name of the step's first machine record, "" when none.
const std::string& firstMachine(const QVQ_STEP* s) {
    // Returning a reference needs an object that outlives the call, hence the static empty string.
    static const std::string none;
    return s->machine.empty() ? none : s->machine.front().name;
}
// The overload for brief records lets the templates below serve both kinds of step record with the
// same code.
const std::string& firstMachine(const QVQ_BRIEF_STEP* s) { return s->first_machine; }

}  // namespace

void set_rc(int rc) { rc_value = rc; }
int get_rc() { return rc_value; }

// The line travels as an argument and not as the format, so a percent sign in a job or class name
// prints as it is.
void printLine(const std::string& line) { dprintfx(0x83, 17, 6, "%1$s\n", line.c_str()); }
void NewLine() { printLine(""); }

// Gives each column its starting title and width, and has to run before any listing lays out a
// cell. Calling it again also undoes the widening of earlier listings.
void init_default_disp_recs() {
    DISPLAY_RECORD* d = dispRecs;
    // Records not set below stay all zero, which title() and appendCell accept. DISPLAY_RECORD has
    // to remain plain data for this to hold.
    std::memset(d, 0, sizeof dispRecs);
    set_disp_rec(&d[DSP_STD_STEP_ID], "Id", 14, 760, 24);
    set_disp_rec(&d[DSP_STD_OWNER], "Owner", 14, 761, 10);
    set_disp_rec(&d[DSP_STD_QUEUE_DATE], "Submitted", 14, 762, 11);
    set_disp_rec(&d[DSP_STD_STATUS], "ST", 14, 763, 2);
    set_disp_rec(&d[DSP_STD_CLASS], "Class", 14, 765, 12);
    // The negative width pads a short machine name to 11 characters and lets a longer one through
    // uncut. As this is the last column, nothing after it is pushed out of line.
    set_disp_rec(&d[DSP_STD_HOST_NAME], "Running On", 14, 766, -11);
    set_disp_rec(&d[DSP_CAT_JOB_NAME], "Job Name", 14, 147, 20);
    set_disp_rec(&d[DSP_CAT_STEP_NAME], "Step Name", 14, 148, 20);
    set_disp_rec(&d[DSP_CAT_STEP_ID], "Step Id", 14, 149, 24);
    set_disp_rec(&d[DSP_CAT_OWNER], "Owner", 14, 150, 11);
    set_disp_rec(&d[DSP_CAT_STATUS], "ST", 14, 151, 2);
    set_disp_rec(&d[DSP_CAT_QUEUE_DATE], "Queue Date", 14, 152, 11);
    set_disp_rec(&d[DSP_CAT_DISPATCH_DATE], "Disp. Date", 14, 153, 11);
    set_disp_rec(&d[DSP_CAT_COMPLETION_DATE], "Comp. Date", 14, 154, 11);
    set_disp_rec(&d[DSP_CAT_HOLD_DATE], "Hold Until", 14, 155, 11);
    set_disp_rec(&d[DSP_CAT_COMPLETION_CODE], "CC", 14, 156, 3);
    set_disp_rec(&d[DSP_CAT_VIRT_IM_SIZE], "Im.Size", 14, 158, 11);
    set_disp_rec(&d[DSP_CAT_JOB_TYPE], "Type", 14, 159, 4);
    set_disp_rec(&d[DSP_CAT_NUM_HOSTS_ALLOC], "NM", 14, 160, 4);
    set_disp_rec(&d[DSP_CAT_NUM_USER_WIN_ALLOC], "NW", 14, 161, 4);
    set_disp_rec(&d[DSP_CAT_CLASS], "Class", 14, 162, 10);
    set_disp_rec(&d[DSP_CAT_QV_GROUP], "QV Group", 14, 163, 10);
    set_disp_rec(&d[DSP_CAT_UNIX_GROUP], "Unix Group", 14, 164, 10);
    set_disp_rec(&d[DSP_CAT_ACCT_NUM], "Account", 14, 165, 8);
    set_disp_rec(&d[DSP_CAT_HOST_NAME], "Running On", 14, 166, 24);
}

// ---------------------------------------------------------------- texts

const char* GetStepStatus(int state, int flags, int kind, int* running, int* idle, const std::string& psid) {
    // The result lives in this one static buffer, so it holds only until the next call and a
    // caller that needs it longer has to copy it. Kind 1 gives the long text, any other kind the
    // short code. The running and idle results are optional and may be null.
    static char buffer[64];
    int run = 0, idl = 0;
    const bool lng = kind == 1;
    const char* t = nullptr;
    std::string composed;  // the long texts that carry the preempting step
    // Picks the text from the hold bits, falling back to the two given texts when none is set. A
    // move-job hold counts as a system hold, so user and move bits together give "HS"; only the
    // long text tells the move apart.
    auto hold = [&](const char* none_long, const char* none_short) {
        const bool user = flags & QVQS_USER_HOLD;
        const bool sys = flags & (QVQS_SYSTEM_HOLD | QVQS_MOVE_JOB_HOLD);
        const bool move = flags & QVQS_MOVE_JOB_HOLD;
        if (user && sys) t = lng ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
        else if (user) t = lng ? "User Hold" : "H";
        else if (sys) t = lng ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
        else t = lng ? none_long : none_short;
    };
    switch (state) {
    case 0:
    case 15:
        hold("Idle", "I");
        // A held step in state 0 or 15 still reports idle: the flag follows the state, not the
        // text chosen by the hold bits.
        idl = 1;
        break;
    case 1: t = lng ? "Pending" : "P"; run = 1; break;
    case 2: t = lng ? "Starting" : "ST"; run = 1; break;
    case 3:
        // Checkpointing changes only the text. The step still counts as running, so its machine
        // name is still listed.
        if (flags & QVQS_CHECKPOINTING) t = lng ? "Checkpointing" : "CK";
        else t = lng ? "Running" : "R";
        run = 1;
        break;
    case 4: t = lng ? "Complete Pending" : "CP"; break;
    case 5: t = lng ? "Reject Pending" : "XP"; break;
    case 6: t = lng ? "Remove Pending" : "RP"; break;
    case 7: t = lng ? "Vacate Pending" : "VP"; break;
    case 8: t = lng ? "Completed" : "C"; break;
    case 9: t = lng ? "Rejected" : "X"; break;
    case 10: t = lng ? "Removed" : "RM"; break;
    case 11: t = lng ? "Vacated" : "V"; break;
    case 12: t = lng ? "Canceled" : "CA"; break;
    case 13: t = lng ? "Not Run" : "NR"; break;
    case 14: t = lng ? "Terminated" : "TX"; break;
    case 16: t = lng ? "Submission Error" : "SX"; break;
    case 17: hold("Hold", "H"); break;
    case 18: t = lng ? "Deferred" : "D"; break;
    case 19: t = lng ? "Not Queued" : "NQ"; break;
    case 20:
        if (lng && !psid.empty()) {
            // The text is built in a string declared outside the switch, because t points into it
            // until the copy below. The fixed part takes 29 characters, so a step id of up to 34
            // fits the 63 available; a longer one loses its end and the closing parenthesis.
            composed = "Preempted (system-initiated-" + psid + ")";
            t = composed.c_str();
        } else {
            t = lng ? "Preempted (user-initiated)" : "E";
        }
        break;
    case 21:
        t = lng ? (psid.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)") : "EP";
        break;
    case 22: t = lng ? "Resume Pending" : "MP"; break;
    default: t = lng ? "Unknown" : "?"; break;
    }
    if (running) *running = run;
    if (idle) *idle = idl;
    // Bounded: a long preempting step id is cut to the buffer.
    size_t n = std::strlen(t);
    if (n > sizeof buffer - 1) n = sizeof buffer - 1;
    std::memcpy(buffer, t, n);
    buffer[n] = '\0';
    return buffer;
}

// Gives back the caller's own pointer when the text is shorter than n, else a copy of its first n
// characters in a static buffer. With n = 5, "abcd" comes back itself and "abcdef" as the copy
// "abcde". The result may thus depend on the caller's text or on the next call; null gives "".
const char* trunc_string(const char* text, int n) {
    static char buffer[4096];
    if (!text) return "";
    if ((int)std::strlen(text) < n) return text;
    // The limit is held to what the buffer takes with its terminator, and a negative one gives an
    // empty text.
    if (n > 4095) n = 4095;
    if (n < 0) n = 0;
    std::memcpy(buffer, text, (size_t)n);
    buffer[n] = '\0';
    return buffer;
}

namespace {

// Builds "host.cluster.proc@schedd" with the host's domain cut. Without W_option an id longer than
// L is shortened, each cut marked by a "-"; J and S are the lengths up to which the host part and
// the step part count as short. The result is in a static buffer, one for each record type, and
// holds until the next call for that type.
template <class StepRec>
const char* idString(const StepRec* s, int L, int J, int S) {
    static char buffer[1024];
    static thread_local std::string host, step;
    trimDomainInto(s->id.from_host, host);
    // "cluster.proc@schedd", at most 511 bytes.
    step.clear();
    appendInt(step, s->id.cluster);
    step += '.';
    appendInt(step, s->id.proc);
    step += '@';
    step.append(s->p_job ? s->p_job->schedd_host.c_str() : "");
    if (step.size() > 511) step.resize(511);
    // The 1 taken from L is the dot that joins the two parts: with L = 24, parts of 12 and 11
    // characters just fit.
    if (!W_option && (int)(host.size() + step.size()) > L - 1) {
        if ((int)host.size() > J && (int)step.size() > S) {
            host = host.substr(0, (size_t)(J - 1)) + "-";
            step = step.substr(0, (size_t)(S - 1)) + "-";
        } else if ((int)step.size() > S) {
            // Only the step part is long, so it takes what the host leaves. With L = 24 and a host
            // of 12, 10 characters are kept and the "-" makes 11, giving 12 + 1 + 11 = 24.
            int keep = L - 2 - (int)host.size();
            // A negative length would turn into a huge size_t, and substr would then return the
            // whole text instead of none of it.
            if (keep < 0) keep = 0;
            step = step.substr(0, (size_t)keep) + "-";
        } else {
            // The step part is short and stays whole, and the host gives way. With L = 24 and a
            // step part of 8, the host keeps 14 characters plus the "-", giving 15 + 1 + 8 = 24.
            int keep = L - 2 - (int)step.size();
            if (keep < 0) keep = 0;
            host = host.substr(0, (size_t)keep) + "-";
        }
    }
    size_t n = host.size() < sizeof buffer - 1 ? host.size() : sizeof buffer - 1;
    std::memcpy(buffer, host.data(), n);
    if (n < sizeof buffer - 1) buffer[n++] = '.';
    size_t m = step.size() < sizeof buffer - 1 - n ? step.size() : sizeof buffer - 1 - n;
    std::memcpy(buffer + n, step.data(), m);
    buffer[n + m] = '\0';
    return buffer;
}

}  // namespace

const char* CreateIdString(QVQ_STEP* s, int L, int J, int S) { return idString(s, L, J, S); }
const char* CreateIdString(const QVQ_BRIEF_STEP* s, int L, int J, int S) { return idString(s, L, J, S); }

// Local time, with the four-digit year for format 1 and without a year otherwise. The next call
// overwrites the static buffer, so dateCell copies the text into a string at once.
const char* CreateTimeString(time_t t, int format) {
    static char buffer[64];
    struct tm tmv;
    localtime_r(&t, &tmv);
    if (format == 1)
        std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday,
                      tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min);
    else
        std::snprintf(buffer, sizeof buffer, "%02d/%02d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                      tmv.tm_min);
    return buffer;
}

// Brings a count into the range a narrow column can show: 1500 with cap 999 gives 999, and any
// negative value gives -1. The cap itself has to fit an int.
int z_imax(long long value, long long cap) { return value < 0 ? -1 : (int)(value < cap ? value : cap); }

// ---------------------------------------------------------------- standard listing

namespace {

// The header and separator follow this order, while stepStandard writes the cells of a line one by
// one in the same order. A column added, removed or moved has to change in both places.
const int kStandardColumns[] = {DSP_STD_STEP_ID, DSP_STD_OWNER, DSP_STD_QUEUE_DATE,
                                DSP_STD_STATUS,  DSP_STD_CLASS, DSP_STD_HOST_NAME};

// The columns of the standard listing widened to their titles, as its
// header widens them.
void widenStandardColumns() {
    for (int c : kStandardColumns) resize_disp_rec(&dispRecs[c], title(&dispRecs[c]));
}

// Serves the four kinds of call of the standard listing. Header and separator print at once and
// take a null step; sizing only widens columns; any other value lays out the step's line and
// queues it. As lines wait in statusLines until DisplayQueryStatusLines, a header printed after
// they were made still comes out above them.
template <class StepRec>
void stepStandard(int show, const StepRec* s) {
    const int* const cols = kStandardColumns;
    if (show == SHOW_HEADER || show == SHOW_SEPARATOR) {
        std::string line;
        for (size_t i = 0; i < sizeof kStandardColumns / sizeof kStandardColumns[0]; ++i) {
            DISPLAY_RECORD* r = &dispRecs[cols[i]];
            if (i) line += " ";
            if (show == SHOW_HEADER) {
                const char* t = title(r);
                // The column grows to its title before the cell is written, so a long translated
                // title is not cut and the separator gets the same width.
                resize_disp_rec(r, t);
                line += cell(r, t);
            } else {
                line += sepCell(r);
            }
        }
        printLine(line);
        return;
    }
    if (!s || !s->p_job) return;
    int running = 0;
    const char* status = GetStepStatus(s->status, s->flags, 2, &running, nullptr, s->psid);
    // The submission date of the job's steps, made once for them.
    static time_t submitted_of = 0;
    static char submitted[32] = "";
    const time_t q = s->p_job->q_date;
    // The steps of a job share one date, so the conversion is redone only when the date changes.
    // The empty-text test is needed for the first call: submitted_of starts at 0, which a date may
    // also be.
    if (!submitted[0] || q != submitted_of) {
        struct tm tmv;
        localtime_r(&q, &tmv);
        // Blanks pad the month on the left and the day on the right, so the text fills the 11
        // characters of its column: 3 July, 09:05 gives " 7/3  09:05".
        std::snprintf(submitted, sizeof submitted, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                      tmv.tm_min);
        submitted_of = q;
    }
    static thread_local std::string on;
    on.clear();
    // A running step with this cluster option shows the option's name in place of a machine. A
    // step that is not running leaves the column blank in either case.
    if (strcasecmp(s->cluster_option.c_str(), "scale_across") == 0) {
        if (running) on = "scale_across";
    } else if (!firstMachine(s).empty() && running) {
        trimDomainInto(firstMachine(s), on);
    }
    const char* id = idString(s, 24, 18, 10);
    // Only the id, owner and class can outgrow their columns here. Date and status have a bounded
    // length, and the machine column's starting width does not cut.
    if (show == SHOW_SIZING) {
        resize_disp_rec(&dispRecs[DSP_STD_STEP_ID], id);
        resize_disp_rec(&dispRecs[DSP_STD_OWNER], s->p_job->uname.c_str());
        resize_disp_rec(&dispRecs[DSP_STD_CLASS], s->jobclass.c_str());
        return;
    }
    std::string line;
    line.reserve(96);
    appendCell(line, &dispRecs[DSP_STD_STEP_ID], id);
    line += ' ';
    appendCell(line, &dispRecs[DSP_STD_OWNER], s->p_job->uname.c_str());
    line += ' ';
    appendCell(line, &dispRecs[DSP_STD_QUEUE_DATE], submitted);
    line += ' ';
    appendCell(line, &dispRecs[DSP_STD_STATUS], status);
    line += ' ';
    appendCell(line, &dispRecs[DSP_STD_CLASS], s->jobclass.c_str());
    line += ' ';
    appendCell(line, &dispRecs[DSP_STD_HOST_NAME], on.c_str());
    // The rank comes from the state number, not from the printed text, so a held step in state 0
    // sorts among the idle ones.
    statusLines().push_back(QVQ_STATUS_LINE{stateRank(s->status), s->p_job->q_date, std::move(line)});
}

}  // namespace

void DisplayStepStandard(int show, QVQ_STEP* s, int) { stepStandard(show, s); }
void DisplayStepStandard(int show, const QVQ_BRIEF_STEP* s, int) { stepStandard(show, s); }

void DisplayQueryStatusLines() {
    std::vector<QVQ_STATUS_LINE>& lines = statusLines();
    // The stable sort keeps steps of equal rank and date in the order in which they were queued,
    // so the steps of one job stay in sequence. A running step (15) comes before an idle one (12)
    // even if the idle one was submitted earlier.
    std::stable_sort(lines.begin(), lines.end(), [](const QVQ_STATUS_LINE& a, const QVQ_STATUS_LINE& b) {
        if (a.sort_key1 != b.sort_key1) return a.sort_key1 > b.sort_key1;
        return a.sort_key2 < b.sort_key2;
    });
    // Each line is one "%1$s\n" message; where that message is the line and a
    // newline, runs of lines go out as one message of the same bytes, written
    // as printLine's message would be.
    RefHold<Printer> p = RefHold<Printer>::adopt(Printer::holdDefPrinter(), "DisplayQueryStatusLines");
    // Joining lines is right only while the catalogue's message is exactly the line and a newline.
    // A translated catalogue that adds anything to it, or a missing printer, sends each line as
    // its own message.
    if (!p || std::strcmp(p->catalogText(17, 6, "%1$s\n"), "%1$s\n") != 0) {
        p.reset();
        for (const QVQ_STATUS_LINE& l : lines) printLine(l.status_line);
        return;
    }
    std::string run;
    for (size_t i = 0; i < lines.size(); ++i) {
        // c_str() ends the text at its first NUL, as the "%s" of the single message does.
        run.append(lines[i].status_line.c_str());
        run += '\n';
        // The size is tested after a line is added, so a message can pass 60000 bytes by part of
        // its last line. The second test sends what is left at the end.
        if (run.size() >= 60000 || i + 1 == lines.size()) {
            p->emit(0x83, new string(run.data(), (int)run.size()));
            run.clear();
        }
    }
}

void FreeQueryStatusLines() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<QVQ_STATUS_LINE>().swap(statusLines());
}

// ---------------------------------------------------------------- user formats

namespace {

// Ties the word after "%" in a -f or -r argument to the code the listings work with and to its
// column in dispRecs.
struct Category {
    const char* keyword;
    int code;
    int column;
};

// Both CheckUserFormat and columnOf search this table. A new category needs a row here and a case
// in categoryText, and one in sizedCategory if its text can outgrow the column.
const Category categories[] = {
    {"jn", QRY_JOB_NAME, DSP_CAT_JOB_NAME},
    {"sn", QRY_STEP_NAME, DSP_CAT_STEP_NAME},
    {"id", QRY_STEP_ID, DSP_CAT_STEP_ID},
    {"o", QRY_OWNER, DSP_CAT_OWNER},
    {"st", QRY_STATUS, DSP_CAT_STATUS},
    {"dq", QRY_QUEUE_DATE, DSP_CAT_QUEUE_DATE},
    {"dd", QRY_DISPATCH_DATE, DSP_CAT_DISPATCH_DATE},
    {"dc", QRY_COMPLETION_DATE, DSP_CAT_COMPLETION_DATE},
    {"dh", QRY_HOLD_DATE, DSP_CAT_HOLD_DATE},
    {"cc", QRY_COMPLETION_CODE, DSP_CAT_COMPLETION_CODE},
    {"is", QRY_VIRT_IM_SIZE, DSP_CAT_VIRT_IM_SIZE},
    {"jt", QRY_JOB_TYPE, DSP_CAT_JOB_TYPE},
    {"nh", QRY_NUM_HOSTS_ALLOC, DSP_CAT_NUM_HOSTS_ALLOC},
    {"nw", QRY_NUM_USER_WIN_ALLOC, DSP_CAT_NUM_USER_WIN_ALLOC},
    {"gl", QRY_QV_GROUP, DSP_CAT_QV_GROUP},
    {"gu", QRY_UNIX_GROUP, DSP_CAT_UNIX_GROUP},
    {"a", QRY_ACCT_NUM, DSP_CAT_ACCT_NUM},
    {"h", QRY_HOST_NAME, DSP_CAT_HOST_NAME},
};

// Null for a code without a row, such as the -1 that CheckUserFormat gives for an unknown keyword;
// callers have to test for it.
DISPLAY_RECORD* columnOf(int code) {
    for (const Category& c : categories)
        if (c.code == code) return &dispRecs[c.column];
    return nullptr;
}

// A time of 0 or less means no date and gives an empty cell, not a date around 1970.
std::string dateCell(time_t t, int format) { return t > 0 ? CreateTimeString(t, format) : std::string(); }

bool completedState(int s) { return s == 8 || s == 9 || s == 10 || s == 12 || s == 13 || s == 14; }
// Narrower than completedState: rejected (9) and not run (13) steps show a completion date but no
// completion code.
bool codedState(int s) { return s == 8 || s == 10 || s == 12 || s == 14; }

// The text of one category for a step: -f (raw false) or -r (raw true).
template <class StepRec>
std::string categoryText(const StepRec* s, int code, bool raw) {
    // The step's job is used without a test, so callers first make sure that p_job is set.
    const auto* j = s->p_job;
    char buf[128];
    switch (code) {
    case QRY_JOB_NAME: return j->name;
    case QRY_STEP_NAME: return s->name;
    case QRY_STEP_ID:
        // The -f form is shortened to its column, while -r writes the full host name with its
        // domain, so a program reading it gets the whole id.
        if (!raw) return idString(s, 24, 18, 10);
        std::snprintf(buf, sizeof buf, ".%d.%d@", s->id.cluster, s->id.proc);
        return s->id.from_host + buf + j->schedd_host;
    case QRY_OWNER: return j->uname;
    case QRY_STATUS: return GetStepStatus(s->status, s->flags, 2, nullptr, nullptr, s->psid);
    case QRY_QUEUE_DATE: return dateCell(j->q_date, raw ? 1 : 0);
    case QRY_DISPATCH_DATE: return dateCell(s->dispatch_time, raw ? 1 : 0);
    case QRY_COMPLETION_DATE:
        return completedState(s->status) ? dateCell(s->completion_date, raw ? 1 : 0) : std::string();
    case QRY_HOLD_DATE: return dateCell(s->start_date, raw ? 1 : 0);
    case QRY_COMPLETION_CODE:
        if (!codedState(s->status)) return std::string();
        // The cap keeps the -f value within the column's 3 characters; -r prints the code
        // unchanged, negative ones included.
        std::snprintf(buf, sizeof buf, "%d", raw ? s->completion_code : z_imax(s->completion_code, 999));
        return buf;
    case QRY_VIRT_IM_SIZE:
        // 99999999999 is the largest number that fits the 11 characters of the column. A larger
        // one switches to exponent form in -f: 123456789012 prints as 1.235e+11.
        if (raw || s->image_size <= 99999999999LL)
            std::snprintf(buf, sizeof buf, "%lld", s->image_size);
        else
            std::snprintf(buf, sizeof buf, "%.3e", (double)s->image_size);
        return buf;
    case QRY_JOB_TYPE:
        if (s->step_mode == 0) return raw ? "Serial" : "SER";
        if (s->step_mode == 1) return raw ? (s->mpich_job ? "MPICH Parallel" : "General Parallel") : "PAR";
        if (s->step_mode == 2) return "PVM3";
        return std::string();
    case QRY_NUM_HOSTS_ALLOC:
        // A negative count prints as 0 with -r, while -f shows it as -1 through z_imax, which also
        // caps it at the 4 digits of the column.
        std::snprintf(buf, sizeof buf, "%d", raw ? (s->machine_count > 0 ? s->machine_count : 0)
                                                 : z_imax(s->machine_count, 9999));
        return buf;
    case QRY_NUM_USER_WIN_ALLOC: return std::string();
    case QRY_QV_GROUP: return s->group_name;
    case QRY_UNIX_GROUP: return j->gname;
    case QRY_ACCT_NUM: return s->account;
    case QRY_HOST_NAME: {
        std::string m = firstMachine(s);
        if (m.empty()) return std::string();
        if (isRunningState(s->status)) return raw ? m : trimmedDomain(m);
        // A machine recorded for an idle step (0 or 15) shows only as "(alloc)". Any other state
        // that is not running leaves the cell empty, even with a machine on record.
        if (s->status == 0 || s->status == 15) return "(alloc)";
        return std::string();
    }
    default: return std::string();
    }
}

// The categories whose length depends on names from the jobs. The others have a short or capped
// text and keep their widths.
bool sizedCategory(int code) {
    return code == QRY_JOB_NAME || code == QRY_STEP_NAME || code == QRY_STEP_ID || code == QRY_OWNER ||
           code == QRY_QV_GROUP || code == QRY_UNIX_GROUP || code == QRY_ACCT_NUM || code == QRY_HOST_NAME;
}

}  // namespace

// Returns 0 for a new category, -2 for one already among the codes and -1 for an unknown keyword.
// The code is set for a repeated category too, and is -1 for an unknown one. The match is exact
// and case-sensitive.
int CheckUserFormat(const char* keyword, const int* codes, int ncodes, int* code) {
    for (const Category& c : categories) {
        if (std::strcmp(c.keyword, keyword) != 0) continue;
        *code = c.code;
        for (int i = 0; i < ncodes; ++i)
            if (codes[i] == c.code) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

// Takes the leading "%" arguments and leaves the cursor on the first one that is not such an
// argument. It goes on after a bad category, so one run reports every mistake. With no argument at
// all it returns -1; with a first argument lacking the "%" it returns 0 and a count of 0.
int GetUserFormatList(char*** cursor, int* codes, int* count) {
    *count = 0;
    if (!cursor || !*cursor || !**cursor) return -1;
    int rc = 0;
    while (**cursor && (**cursor)[0] == '%') {
        int code = -1;
        int r = CheckUserFormat(**cursor + 1, codes, *count, &code);
        if (r == -1) {
            dprintfx(0x83, 17, 89,
                     "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
            rc = -1;
        } else if (r == -2) {
            dprintfx(0x83, 17, 86,
                     "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
            rc = -1;
        }
        // The list holds MAX_CATEGORIES codes; any further category can only
        // be a repeated or an invalid one and makes the list fail.
        if (*count >= MAX_CATEGORIES) {
            rc = -1;
        } else {
            // Bad categories are stored as well, an unknown one as -1, so codes and count are of
            // use only when the result is 0. For "%id %o %id" the count is 3 and the result -1.
            codes[(*count)++] = code;
        }
        ++*cursor;
    }
    return rc;
}

namespace {

// Unlike the standard listing, this one prints each line at once, so the order of the calls is the
// order of the output: sizing for all steps, then header and separator, then the lines.
template <class StepRec>
void formatF(int show, const StepRec* s, const int* codes, int ncodes) {
    if (show == SHOW_SIZING) {
        if (!s || !s->p_job) return;
        for (int i = 0; i < ncodes; ++i)
            if (sizedCategory(codes[i])) {
                DISPLAY_RECORD* r = columnOf(codes[i]);
                if (r) resize_disp_rec(r, categoryText(s, codes[i], false).c_str());
            }
        return;
    }
    // Only header and separator may come without a step, since they use nothing but the titles and
    // widths.
    if (show == SHOW_INFO && (!s || !s->p_job)) return;
    std::string line;
    for (int i = 0; i < ncodes; ++i) {
        if (i) line += " ";
        DISPLAY_RECORD* r = columnOf(codes[i]);
        if (!r) continue;
        if (show == SHOW_HEADER) {
            const char* t = title(r);
            resize_disp_rec(r, t);
            line += cell(r, t);
        } else if (show == SHOW_SEPARATOR) {
            line += sepCell(r);
        } else {
            std::string t = categoryText(s, codes[i], false);
            // Makes sure that the column holds this text before the cell is written, so a
            // full-width line is not cut whatever was measured before.
            if (W_option && sizedCategory(codes[i])) resize_disp_rec(r, t.c_str());
            line += cell(r, t);
        }
    }
    printLine(line);
}

// Fields are joined by "!" with no padding, and an empty category still keeps its place: id,
// machine and owner of an idle step without a machine give "hostA.12.0@hostB!!user1". The reader
// can thus rely on the position of each field.
template <class StepRec>
void formatR(const StepRec* s, const int* codes, int ncodes) {
    if (!s || !s->p_job) return;
    std::string line;
    for (int i = 0; i < ncodes; ++i) {
        if (i) line += "!";
        line += categoryText(s, codes[i], true);
    }
    printLine(line);
}

}  // namespace

void Display_F_Format(int show, QVQ_STEP* s, const int* codes, int ncodes) { formatF(show, s, codes, ncodes); }
void Display_F_Format(int show, const QVQ_BRIEF_STEP* s, const int* codes, int ncodes) {
    formatF(show, s, codes, ncodes);
}
void Display_R_Format(QVQ_STEP* s, const int* codes, int ncodes) { formatR(s, codes, ncodes); }
void Display_R_Format(const QVQ_BRIEF_STEP* s, const int* codes, int ncodes) { formatR(s, codes, ncodes); }

// ---------------------------------------------------------------- the pass over the jobs

namespace {

// What the listing of one query prints with.
struct JobListingArgs {
    int* cats;
    int ncats;
    int daemon;
    int medium;
};

// One listing of the jobs: what it prints of each step while the records
// are built, the header and the line of each step in a second pass over the
// records (none for the listings printed as they are built), and whether the
// line of counts ends it.
struct JobListingRow {
    int major;
    void (*as_built)(const JobListingArgs&, QVQ_STEP*, QVQ_JOB*);
    // Has to be set wherever line is set: DisplayJobInfo tests only line before it calls both.
    void (*header)(const JobListingArgs&);
    void (*line)(const JobListingArgs&, QVQ_STEP*);
    bool counts;
};

// The raw and long listings print while the records are built. The other two need final column
// widths first, so their first pass only measures, and only under W_option.
const JobListingRow kJobListings[] = {
    {QRY_RAW, [](const JobListingArgs& a, QVQ_STEP* s, QVQ_JOB*) { Display_R_Format(s, a.cats, a.ncats); }, nullptr,
     nullptr, false},
    {QRY_LONG, [](const JobListingArgs& a, QVQ_STEP* s, QVQ_JOB* j) { DisplayStepLong(SHOW_INFO, s, a.medium, j); },
     nullptr, nullptr, true},
    {QRY_FF,
     [](const JobListingArgs& a, QVQ_STEP* s, QVQ_JOB*) {
         if (W_option) Display_F_Format(SHOW_SIZING, s, a.cats, a.ncats);
     },
     [](const JobListingArgs& a) {
         Display_F_Format(SHOW_HEADER, static_cast<QVQ_STEP*>(nullptr), a.cats, a.ncats);
         Display_F_Format(SHOW_SEPARATOR, static_cast<QVQ_STEP*>(nullptr), a.cats, a.ncats);
     },
     [](const JobListingArgs& a, QVQ_STEP* s) { Display_F_Format(SHOW_INFO, s, a.cats, a.ncats); }, true},
    {QRY_STD,
     [](const JobListingArgs& a, QVQ_STEP* s, QVQ_JOB*) {
         if (W_option) DisplayStepStandard(SHOW_SIZING, s, a.daemon);
     },
     [](const JobListingArgs& a) {
         DisplayStepStandard(SHOW_HEADER, static_cast<QVQ_STEP*>(nullptr), a.daemon);
         DisplayStepStandard(SHOW_SEPARATOR, static_cast<QVQ_STEP*>(nullptr), a.daemon);
     },
     [](const JobListingArgs& a, QVQ_STEP* s) { DisplayStepStandard(SHOW_INFO, s, a.daemon); }, true}};

// The row of `major`; another value prints the counts alone.
const JobListingRow& jobListingOf(int major) {
    static const JobListingRow counts_only = {0, nullptr, nullptr, nullptr, true};
    for (const JobListingRow& row : kJobListings)
        if (row.major == major) return row;
    return counts_only;
}

}  // namespace

namespace {

// The steps of a listing by their state, for its closing line.
struct StepCounts {
    int waiting = 0, held = 0, pending = 0, running = 0, preempted = 0, total = 0;

    void add(int status, int flags) {
        // Tells held from waiting for states 0 and 15 alone: an idle step with a user hold counts
        // as held and not as waiting.
        const bool hold = flags & (QVQS_USER_HOLD | QVQS_SYSTEM_HOLD);
        switch (status) {
        case 0:
        case 15:
            ++(hold ? held : waiting);
            ++total;
            break;
        case 17:
        case 18:
        case 19:
            ++held;
            ++total;
            break;
        case 1:
        case 2:
        case 21:
        case 22:
            ++pending;
            ++total;
            break;
        case 3:
            ++running;
            ++total;
            break;
        case 20:
            ++preempted;
            ++total;
            break;
        // Finished steps and those on their way out, such as completed (8) or remove pending (6),
        // are listed but not counted. Two running steps and a completed one give three lines and a
        // total of 2.
        default: break;
        }
    }

    void print() const {
        NewLine();
        if (query_all_jobs)
            dprintfx(0x83, 14, 513,
                     "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                     total, waiting, pending, running, held, preempted);
        else
            dprintfx(0x83, 14, 597,
                     "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                     total, waiting, pending, running, held, preempted);
    }
};

// The brief records of a job answer, each job read from the wire straight
// into its records (no job object is made).
class BriefRecords : public QvrAnswerSink {
public:
    BriefRecords() : reader_(*this) {}

    // One reader serves every job of the answer. It holds no job data itself, because its route()
    // appends straight to the deques of this object.
    Element* decodeInto(int type) override { return type == QV_JobType ? &reader_ : nullptr; }
    bool take(Element* object) override {
        if (object != &reader_) return false;
        ++job_count;
        if (each_job) each_job(*this);
        return true;
    }

    // Each step record points to its job record through p_job. A deque keeps its elements in place
    // as more are appended at the end; a vector would move them and leave those pointers dangling.
    std::deque<QVQ_BRIEF_JOB> jobs;
    std::deque<QVQ_BRIEF_STEP> steps;
    // Needed beside the deque because each_job may empty it: an empty deque then does not mean
    // that the answer had no jobs.
    size_t job_count = 0;  // the jobs read, kept or not
    // Called once the records of each job are appended.
    std::function<void(BriefRecords&)> each_job;

private:
    // What the client library decodes each job of the answer into.
    class Reader : public Element {
    public:
        explicit Reader(BriefRecords& owner) : owner_(owner) {}
        QV_Type type() override { return QV_JobType; }
        int route(QvStream& s) override {
            // Works in one direction only: on an encoding stream it returns failure and touches
            // nothing.
            return s.isDecoding() && owner_.decoder_.decode(s, owner_.jobs, owner_.steps);
        }
        void clear() override {}

    private:
        BriefRecords& owner_;
    };

    BriefJobDecoder decoder_;
    Reader reader_;
};

}  // namespace

// Builds a record for each job, then prints in the way the row for major lays down. A null list
// ends the process with code 1, and a null entry ends the list before count is reached.
void DisplayJobInfo(Job** jobs, int count, int* cats, int ncats, int major, int daemon, int medium) {
    if (!jobs) std::exit(1);
    const JobListingRow& row = jobListingOf(major);
    const JobListingArgs args = {cats, ncats, daemon, medium};
    std::vector<std::unique_ptr<QVQ_JOB>> records;
    records.reserve((size_t)count);
    StepCounts counts;
    for (int i = 0; i < count && jobs[i]; ++i) {
        std::unique_ptr<QVQ_JOB> j = Create_QVQ_JOB(jobs[i], medium);
        if (!j) continue;
        for (auto& slot : j->step) {
            QVQ_STEP* s = slot.get();
            if (!s) continue;
            if (first_trip) first_trip = 0;
            if (s->status > 22) {
                if (Cmd_Debug)
                    dprintfx(3, "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n",
                             s->id.from_host.c_str(), s->id.cluster, s->id.proc, j->schedd_host.c_str(), s->status);
                // Dropping the record here, before it is counted, is what keeps the second pass
                // from printing the step: that pass skips empty slots.
                slot.reset();
                continue;
            }
            counts.add(s->status, s->flags);
            if (row.as_built) row.as_built(args, s, j.get());
        }
        // The records of all jobs are kept, since the second pass can start only when every step
        // has been measured.
        records.push_back(std::move(j));
    }
    if (row.line) {
        first_trip = 1;
        for (auto& j : records)
            for (auto& slot : j->step) {
                QVQ_STEP* s = slot.get();
                if (!s) continue;
                // The header waits for the first step that is really printed, so a listing left
                // without steps has none.
                if (first_trip) {
                    first_trip = 0;
                    row.header(args);
                }
                row.line(args, s);
            }
    }
    records.clear();
    // Only the standard listing queues lines here; the others have already printed theirs, and the
    // counts follow in either case.
    DisplayQueryStatusLines();
    if (!row.counts) return;
    counts.print();
}

// Prints from brief records, in one of two ways. The plain standard listing turns each job into
// lines as it arrives and drops its records, so memory grows with the lines and not with the
// records. Every other listing first collects the whole answer and then goes over it.
void DisplayJobStream(QvrConnection* conn, QvrQuery** query, int nfilters, qvr_query_filter* filters, int* cats,
                      int ncats, int major, int daemon) {
    const std::vector<int> ids = BriefJobAttributes();
    BriefRecords records;
    StepCounts counts;
    if (major == QRY_STD && !W_option && !Cmd_Debug) {
        // The columns do not grow with the lines: each job's lines are made
        // as it arrives, with the widths the header gives them, and its
        // records go. The lines are printed once the whole answer is read.
        widenStandardColumns();
        size_t listed = 0;
        records.each_job = [&](BriefRecords& r) {
            for (const QVQ_BRIEF_STEP& s : r.steps) {
                if (first_trip) first_trip = 0;
                if (s.status > 22) continue;
                counts.add(s.status, s.flags);
                DisplayStepStandard(SHOW_INFO, &s, daemon);
                ++listed;
            }
            // The queued lines hold their own text, so nothing points to these records any more.
            // Without this the next call would list the earlier jobs again.
            r.steps.clear();
            r.jobs.clear();
        };
        queryResourceManagerEach(conn, query, QVR_JOBS_QUERY, nfilters, filters, ids.data(), (int)ids.size(), &records);
        // The callback has emptied the deque by now, so the number of jobs read decides whether
        // there was anything to report.
        if (records.job_count == 0) {
            dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
            return;
        }
        first_trip = 1;
        // Jobs may have arrived without any step that could be listed; the header is then left
        // out, but the counts are still printed.
        if (listed) {
            first_trip = 0;
            // Printed only now, yet above the lines, which are still waiting for
            // DisplayQueryStatusLines.
            DisplayStepStandard(SHOW_HEADER, static_cast<const QVQ_BRIEF_STEP*>(nullptr), daemon);
            DisplayStepStandard(SHOW_SEPARATOR, static_cast<const QVQ_BRIEF_STEP*>(nullptr), daemon);
        }
        DisplayQueryStatusLines();
        counts.print();
        return;
    }
    queryResourceManagerEach(conn, query, QVR_JOBS_QUERY, nfilters, filters, ids.data(), (int)ids.size(), &records);
    if (records.jobs.empty()) {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        return;
    }
    // Pointers to the steps that passed the state test. They stay valid because nothing is added
    // to the deque after the query has returned.
    std::vector<const QVQ_BRIEF_STEP*> listed;
    listed.reserve(records.steps.size());
    for (const QVQ_BRIEF_STEP& s : records.steps) {
        if (first_trip) first_trip = 0;
        if (s.status > 22) {
            if (Cmd_Debug)
                dprintfx(3, "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n",
                         s.id.from_host.c_str(), s.id.cluster, s.id.proc, s.p_job->schedd_host.c_str(), s.status);
            continue;
        }
        counts.add(s.status, s.flags);
        // Every step has to be measured before the first line is written, which is why sizing
        // happens in this loop and printing in the next.
        if (W_option && major == QRY_STD)
            DisplayStepStandard(SHOW_SIZING, &s, daemon);
        else if (W_option && major == QRY_FF)
            Display_F_Format(SHOW_SIZING, &s, cats, ncats);
        listed.push_back(&s);
    }
    first_trip = 1;
    for (const QVQ_BRIEF_STEP* s : listed) {
        // The raw format has no header, so it leaves before first_trip is looked at.
        if (major == QRY_RAW) {
            Display_R_Format(s, cats, ncats);
            continue;
        }
        if (first_trip) {
            first_trip = 0;
            if (major == QRY_FF) {
                Display_F_Format(SHOW_HEADER, static_cast<const QVQ_BRIEF_STEP*>(nullptr), cats, ncats);
                Display_F_Format(SHOW_SEPARATOR, static_cast<const QVQ_BRIEF_STEP*>(nullptr), cats, ncats);
            } else {
                // Any major other than QRY_RAW and QRY_FF ends up in the standard listing here.
                DisplayStepStandard(SHOW_HEADER, static_cast<const QVQ_BRIEF_STEP*>(nullptr), daemon);
                DisplayStepStandard(SHOW_SEPARATOR, static_cast<const QVQ_BRIEF_STEP*>(nullptr), daemon);
            }
        }
        if (major == QRY_FF)
            Display_F_Format(SHOW_INFO, s, cats, ncats);
        else
            DisplayStepStandard(SHOW_INFO, s, daemon);
    }
    DisplayQueryStatusLines();
    // The raw output is left free of the closing line, so that it holds nothing but one record for
    // each step.
    if (major != QRY_RAW) counts.print();
}

}  // namespace qvrq
