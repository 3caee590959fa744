// The user-chosen columns of qvrstatus: -f (an aligned table with a title
// line) and -r (one raw line per machine, values joined by "!").
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Dprintf.h"
#include "qvrstatus.h"

namespace {

// One row ties together the word typed after "%", the code kept in the caller's list and the index
// of the column in dispRecs. Parsing searches by keyword, display by code, so both must stay
// unique across the rows.
struct Category {
    const char* keyword;
    int code;
    int column;
};

// Searched in this order: "d" comes before "m".
const Category categories[] = {{"n", STATUS_MACHINE_NAME, DSP_CAT_MACHINE_NAME},
                               {"sca", STATUS_SCHEDD_AVAIL, DSP_CAT_SCHEDD_AVAIL},
                               {"sta", STATUS_STARTD_AVAIL, DSP_CAT_STARTD_AVAIL},
                               {"scs", STATUS_SCHEDD_STATE, DSP_CAT_SCHEDD_STATE},
                               {"sts", STATUS_STARTD_STATE, DSP_CAT_STARTD_STATE},
                               {"inq", STATUS_JOBS_INQ, DSP_CAT_JOBS_INQ},
                               {"act", STATUS_JOBS_DISPATCH, DSP_CAT_JOBS_DISPATCH},
                               {"l", STATUS_LOAD_AVERAGE, DSP_CAT_LOAD_AVERAGE},
                               {"i", STATUS_KBDD_IDLE, DSP_CAT_KBDD_IDLE},
                               {"o", STATUS_OP_SYS, DSP_CAT_OP_SYS},
                               {"a", STATUS_ARCHITECTURE, DSP_CAT_ARCHITECTURE},
                               {"v", STATUS_VIRT_MEMORY, DSP_CAT_VIRT_MEMORY},
                               {"d", STATUS_AVAIL_DISK, DSP_CAT_AVAIL_DISK},
                               {"m", STATUS_REAL_MEMORY, DSP_CAT_REAL_MEMORY},
                               {"cpu", STATUS_NO_OF_CPUS, DSP_CAT_NO_OF_CPUS},
                               {"cm", STATUS_CUSTOM_METRIC, DSP_CAT_CUSTOM_METRIC}};

// Linear search by code. Null comes back for a code that no row holds, such as the -1 that
// GetUserFormatList stores for an unknown category.
DISPLAY_RECORD* columnOf(int code) {
    for (const Category& c : categories)
        if (c.code == code) return &dispRecs[c.column];
    return nullptr;
}

// A memory or disk cell of -f: 64-bit form when some machine needs it.
void memoryCell(char* buf, size_t n, int64_t value, int wide) {
    // `wide` comes from a flag for the whole table, not from this value, so a small number in a
    // table with one huge machine takes the 64-bit path as well. The int cast below is for tables
    // where Set_F_FORMAT_Flags met no value of 2147483648 or more.
    if (wide)
        std::snprintf(buf, n, "%" PRId64, z_imax64(value, INT64_MAX));
    else
        std::snprintf(buf, n, "%d", (int)z_imax64(value, 2147483647));
}

// The cell of `code` for -f (raw 0) or -r (raw 1); the texts are the
// record's own, never a format.
void formCell(string& out, int code, MACH_STATUS_SHORT* rec, int raw) {
    char buf[1024];
    buf[0] = '\0';
    // Numeric cases fill `buf` and leave `text` pointing at it, while string cases repoint `text`
    // at the record's own storage. With buf[0] already zero, an unknown code falls through to an
    // empty cell.
    const char* text = buf;
    switch (code) {
    case STATUS_MACHINE_NAME: text = rec->name; break;
    case STATUS_SCHEDD_AVAIL: std::snprintf(buf, sizeof buf, "%d", rec->schedd_avail); break;
    case STATUS_STARTD_AVAIL: std::snprintf(buf, sizeof buf, "%d", rec->startd_avail); break;
    // -r passes the state on in full; -f takes the result of ShortenState to save column width.
    case STATUS_SCHEDD_STATE: text = raw ? rec->schedd_state : ShortenState(rec->schedd_state); break;
    case STATUS_STARTD_STATE: text = raw ? rec->startd_state : ShortenState(rec->startd_state); break;
    case STATUS_JOBS_INQ:
        std::snprintf(buf, sizeof buf, "%d", raw ? rec->schedd_jobq : p_imax(rec->schedd_jobq, 999999));
        break;
    case STATUS_JOBS_DISPATCH:
        std::snprintf(buf, sizeof buf, "%d", raw ? rec->jobs_scheduled : p_imax(rec->jobs_scheduled, 999999));
        break;
    case STATUS_LOAD_AVERAGE: {
        // Raw output switches to exponent form for any load above 999.99, -f only once the table's
        // flag is set. A load of 1234.5 then reads 1.23e+03, and 1234.50 otherwise.
        bool exp = rec->load_avg > 999.99 && (raw || F_FORMAT_load_avg_large);
        std::snprintf(buf, sizeof buf, exp ? "%.2e" : "%.2f", rec->load_avg);
        break;
    }
    case STATUS_KBDD_IDLE: std::snprintf(buf, sizeof buf, "%d", raw ? rec->kbd_idle : p_imax(rec->kbd_idle, 9999)); break;
    case STATUS_OP_SYS: text = rec->op_sys; break;
    case STATUS_ARCHITECTURE: text = rec->arch; break;
    case STATUS_VIRT_MEMORY:
        if (raw)
            std::snprintf(buf, sizeof buf, "%" PRId64, rec->virt_mem);
        else
            memoryCell(buf, sizeof buf, rec->virt_mem, F_FORMAT_virt_mem_64);
        break;
    case STATUS_REAL_MEMORY:
        if (raw)
            std::snprintf(buf, sizeof buf, "%" PRId64, rec->real_mem);
        else
            memoryCell(buf, sizeof buf, rec->real_mem, F_FORMAT_real_mem_64);
        break;
    case STATUS_AVAIL_DISK:
        if (raw)
            std::snprintf(buf, sizeof buf, "%" PRId64, rec->exe_disk);
        else
            memoryCell(buf, sizeof buf, rec->exe_disk, F_FORMAT_exe_disk_64);
        break;
    case STATUS_NO_OF_CPUS: std::snprintf(buf, sizeof buf, "%d", raw ? rec->cpus : z_imax(rec->cpus, 9999)); break;
    case STATUS_CUSTOM_METRIC: std::snprintf(buf, sizeof buf, "%d", rec->custom_metric); break;
    default: break;
    }
    // A record may hold a null string, and strlen must not see it; the cell becomes empty instead.
    if (!text) text = "";
    size_t len = std::strlen(text);
    // This cut can affect just the strings taken from the record, as snprintf already keeps `buf`
    // to 1023 characters plus the terminator.
    if (raw && len > 1023) len = 1023;  // a raw cell holds at most 1023 characters
    out.append(text, len);
}

}  // namespace

// Looks up one category word, given without its "%", by exact and case-sensitive match. Returns 0
// when it is known and new, -2 when it is already among the first `n` codes, -1 when unknown.
// `*code` is set in all three cases: to the category's code for 0 and -2, to -1 for an unknown
// word.
int CheckUserFormat(const char* word, int* codes, int n, int* code) {
    for (const Category& c : categories) {
        // A null word is compared as "", which equals no keyword and so ends as unknown.
        if (std::strcmp(word ? word : "", c.keyword) != 0) continue;
        *code = c.code;
        for (int i = 0; i < n; ++i)
            if (codes[i] == c.code) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

// Reads the leading "%" words at `*cursor` and leaves the cursor on the first word that is not
// one. `codes` needs room for USER_FORMAT_CODES entries. A bad word does not stop the loop, so one
// run reports all of them: "%n %zz %n host" gives two messages, returns -1 and leaves the cursor
// at "host".
int GetUserFormatList(char*** cursor, int* codes, int* count) {
    // No word at all is an error with count 0. A first word without "%" is different: the loop
    // below does not run, and the result is 0 with count 0.
    if (!cursor || !*cursor || !**cursor) {
        if (count) *count = 0;
        return -1;
    }
    int rc = 0;
    int n = 0;
    for (; **cursor && (**cursor)[0] == '%'; ++*cursor) {
        int code = -1;
        // The number of codes to compare is capped because `n` goes on counting past the end of
        // the array.
        int r = CheckUserFormat(**cursor + 1, codes, n < USER_FORMAT_CODES ? n : USER_FORMAT_CODES, &code);
        if (r == -1) {
            dprintfx(0x83, 17, 89, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
            rc = -1;
        } else if (r == -2) {
            dprintfx(0x83, 17, 86,
                     "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
            rc = -1;
        }
        // Rejected words take a slot too, an unknown one as -1, so a caller should look at the
        // return value before using the list.
        if (n < USER_FORMAT_CODES) codes[n] = code;
        ++n;
    }
    *count = n < USER_FORMAT_CODES ? n : USER_FORMAT_CODES;
    return rc;
}

// Scans the records to choose one number form per column for the whole table, so it has to run
// before the first -f row is printed. Flags are raised here and not lowered, so a second call adds
// to what the first one found.
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** recs, int count) {
    if (count <= 0 || !recs || !recs[0]) return;
    // 2 to the power 31, one more than the largest 32-bit int: 2147483647 still takes the narrow
    // form, 2147483648 the wide one.
    const int64_t big = INT64_C(2147483648);
    // The first null entry ends the scan even when `count` is larger.
    for (int i = 0; i < count && recs[i]; ++i) {
        MACH_STATUS_SHORT* r = recs[i];
        if (r->virt_mem >= big) F_FORMAT_virt_mem_64 = 1;
        if (r->real_mem >= big) F_FORMAT_real_mem_64 = 1;
        if (r->exe_disk >= big) F_FORMAT_exe_disk_64 = 1;
        if (r->load_avg > 999.99 || r->load_avg < -999.99) F_FORMAT_load_avg_large = 1;
    }
}

// One function serves three passes over the same code list: sizing, which prints nothing, then the
// title line, then one line per record. Sizing belongs before the other two, since titles and
// cells are both laid out from the same display records.
void DisplayUser_F_Format(int show, int* codes, int count, MACH_STATUS_SHORT* rec) {
    if (!codes) return;
    string line;
    switch (show) {
    case SHOW_HEADER:
        for (int i = 0; i < count; ++i) {
            // The separator depends on the position alone, so title and data lines get the same
            // number of blanks even where a code has no column.
            if (i) line += " ";
            DISPLAY_RECORD* col = columnOf(codes[i]);
            if (col) append_title(line, col, LEFT_ADJUSTED);
        }
        break;
    case SHOW_SIZING:
        // The machine name is the one column fitted to its data; the other columns are left as
        // they are here.
        for (int i = 0; i < count; ++i)
            if (codes[i] == STATUS_MACHINE_NAME)
                resize_disp_rec(&dispRecs[DSP_CAT_MACHINE_NAME], rec && rec->name ? rec->name : "");
        return;
    case SHOW_INFO:
        if (!rec) return;
        for (int i = 0; i < count; ++i) {
            if (i) line += " ";
            // The value is built in a string of its own because append_cell has to lay it out as a
            // whole; -r appends straight to the line instead.
            string cell;
            formCell(cell, codes[i], rec, 0);
            append_cell(line, columnOf(codes[i]), cell.c_str(), LEFT_ADJUSTED);
        }
        break;
    default: return;
    }
    print_line(line.c_str());
}

// Prints one record without titles or padding. An empty value still gets its separator, so field
// positions stay fixed for a parsing script: name, operating system and architecture with no
// operating system give "host!!arch".
void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* rec) {
    if (!codes || !rec) return;
    string line;
    for (int i = 0; i < count; ++i) {
        if (i) line += "!";
        formCell(line, codes[i], rec, 1);
    }
    print_line(line.c_str());
}
