// The column table of qvrstatus, the short machine record and listing, and
// the small routines the listings share.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Catalog.h"
#include "Dprintf.h"
#include "Printer.h"
#include "QvAdapter.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvResource.h"
#include "QvrApi.h"
#include "RefHold.h"
#include "qvrstatus.h"

// Turns machine data into printed lines in stages. One shared template flattens a machine object
// or a decoded row into a MACH_STATUS_SHORT, SortByName orders pointers to these records, and
// DisplayShortFormat builds each line from cells laid out by dispRecs. Finished lines go to
// print_line, which gathers them while a ListingLines is active and otherwise prints them at once.
// The option and width flags are shared state read when the column table is filled, so
// Set_ShortFormat_Flags has to run before init_default_disp_recs for wide counts to take effect.
int W_option = 0;
int T_option = 0;
int Cmd_Debug = 0;
string ResourceManager;
char* activeResd = nullptr;
// The value catopen returns on failure, used here for "no catalogue opened"; disp_title tests for
// it and then looks titles up through qv_catgets.
nl_catd catd = (nl_catd)-1;
// Shared by all the listings and indexed by the DSP_ constants. The init functions below each fill
// their own slots, so a listing's init has to run before its titles or cells are appended.
DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];
// Raised by Set_ShortFormat_Flags and not lowered again here. It has effect only at the moment
// init_default_disp_recs picks the widths.
int ShortFormat_wide = 0;
int F_FORMAT_load_avg_large = 0;
int F_FORMAT_virt_mem_64 = 0;
int F_FORMAT_real_mem_64 = 0;
int F_FORMAT_exe_disk_64 = 0;
// This flag and the next are raised while resource texts are built and stay raised, so they speak
// for the whole set of machines, not for the last one.
int resources_from_startd = 0;
int resource_generated = 0;
int some_startd_is_down = 0;

// ---------------------------------------------------------------- column tables

// The short listing's supernode column (-T) and the supernode table share
// title number 17/296 but keep different default titles ("Supenode" and
// "Supernode"). A catalogue text for it would change one of the two, so the
// number is not collected into the catalogue (it stands in a constant, which
// nls/extract.pl passes over) and both print their default titles unless a
// translated catalogue gives one.
constexpr int kSupernodeTitle = 296;

// The widths are chosen from the flags at the time of the call. A flag changed afterwards has no
// effect until this runs again.
void init_default_disp_recs() {
    DISPLAY_RECORD* d = dispRecs;
    set_disp_rec(&d[DSP_STD_MACHINE_NAME], "Name", 17, 215, 25);
    set_disp_rec(&d[DSP_STD_SCHEDD_AVAIL], "Schedd", 17, 216, 6);
    // Four places hold counts up to 9999 and the three of Act hold up to 999, the same limits that
    // Set_ShortFormat_Flags tests. The wide form has six places, matching the cap of 999999 in
    // DisplayShortFormat.
    set_disp_rec(&d[DSP_STD_JOBS_INQ], "InQ", 17, 217, ShortFormat_wide ? 6 : 4);
    set_disp_rec(&d[DSP_STD_JOBS_DISPATCH], "Act", 17, 218, ShortFormat_wide ? 6 : 3);
    set_disp_rec(&d[DSP_STD_STARTD_STATE], "Startd", 17, 219, 6);
    set_disp_rec(&d[DSP_STD_LOAD_AVERAGE], "LdAvg", 17, 221, 5);
    set_disp_rec(&d[DSP_STD_KBDD_IDLE], "Idle", 17, 222, 4);
    set_disp_rec(&d[DSP_STD_ARCHITECTURE], "Arch", 17, 223, 9);
    set_disp_rec(&d[DSP_STD_OP_SYS], "OpSys", 17, 224, 9);
    // The slot is filled only when T_option is already 1, so the option must be parsed before this
    // call.
    if (T_option == 1) set_disp_rec(&d[DSP_STD_SUPER_NODE], "Supenode", 17, kSupernodeTitle, 3);
    set_disp_rec(&d[DSP_CR_MACHINE_NAME], "Machine", 17, 227, 30);
    set_disp_rec(&d[DSP_CR_CONSUMABLE_RES], "Consumable Resource(Total)", 17, 229, -49);
    set_disp_rec(&d[DSP_CAT_MACHINE_NAME], "Name", 17, 56, 25);
    set_disp_rec(&d[DSP_CAT_SCHEDD_AVAIL], "ScA", 17, 57, 4);
    set_disp_rec(&d[DSP_CAT_STARTD_AVAIL], "StA", 17, 58, 4);
    set_disp_rec(&d[DSP_CAT_SCHEDD_STATE], "Schedd", 17, 59, 8);
    set_disp_rec(&d[DSP_CAT_STARTD_STATE], "Startd", 17, 60, 8);
    set_disp_rec(&d[DSP_CAT_JOBS_INQ], "InQ", 17, 61, 7);
    set_disp_rec(&d[DSP_CAT_JOBS_DISPATCH], "Act", 17, 62, 7);
    set_disp_rec(&d[DSP_CAT_JOBS_RUNNING], "Run", 17, 63, 7);
    set_disp_rec(&d[DSP_CAT_LOAD_AVERAGE], "LdAvg", 17, 64, F_FORMAT_load_avg_large ? 11 : 7);
    set_disp_rec(&d[DSP_CAT_KBDD_IDLE], "Idle", 17, 65, 5);
    set_disp_rec(&d[DSP_CAT_OP_SYS], "OpSys", 17, 66, 8);
    set_disp_rec(&d[DSP_CAT_ARCHITECTURE], "Arch", 17, 67, 8);
    set_disp_rec(&d[DSP_CAT_VIRT_MEMORY], "FreeVMemory", 17, 68, F_FORMAT_virt_mem_64 ? 20 : 12);
    set_disp_rec(&d[DSP_CAT_REAL_MEMORY], "Memory", 17, 69, F_FORMAT_real_mem_64 ? 20 : 12);
    set_disp_rec(&d[DSP_CAT_AVAIL_DISK], "FreeDisk", 17, 70, F_FORMAT_exe_disk_64 ? 20 : 12);
    set_disp_rec(&d[DSP_CAT_NO_OF_CPUS], "Cpus", 17, 72, 5);
    set_disp_rec(&d[DSP_CAT_CUSTOM_METRIC], "CustMetric", 17, 73, 12);
}

void init_default_cluster_disp_recs() {
    DISPLAY_RECORD* d = dispRecs;
    set_disp_rec(&d[DSP_CLUSTER_STATE_DOWN], "Down", 17, 255, 10);
    set_disp_rec(&d[DSP_CLUSTER_STATE_DRAINED], "Drained", 17, 256, 10);
    set_disp_rec(&d[DSP_CLUSTER_STATE_DRAINING], "Draining", 17, 257, 10);
    set_disp_rec(&d[DSP_CLUSTER_STATE_FLUSH], "Flush", 17, 258, 10);
    set_disp_rec(&d[DSP_CLUSTER_STATE_SUSPEND], "Suspend", 17, 259, 10);
    set_disp_rec(&d[DSP_CLUSTER_STATE_ALTERNATE], "Alternate", 17, 293, 10);
    // With message number -1, disp_title returns the empty default without asking a catalogue.
    set_disp_rec(&d[DSP_CLUSTER_COL1], "", 17, -1, 10);
    set_disp_rec(&d[DSP_CLUSTER_COL2], "", 17, -1, 10);
    set_disp_rec(&d[DSP_CLUSTER_MACHINE_NAME], "Name", 17, 260, 25);
    set_disp_rec(&d[DSP_CLUSTER_SCHEDD_STATE], "", 17, -1, 8);
    set_disp_rec(&d[DSP_CLUSTER_STARTD_STATE], "", 17, -1, 8);
    set_disp_rec(&d[DSP_CLUSTER_REGION_MANAGER_STATE], "", 17, -1, 8);
}

void init_default_machine_group_disp_recs() {
    DISPLAY_RECORD* d = dispRecs;
    set_disp_rec(&d[DSP_MACHINE_GROUP_NAME], "GROUP_NAME", 17, 261, 25);
    set_disp_rec(&d[DSP_MACHINE_GROUP_SCHEDD], "   Schedd", 17, 263, 13);
    // InQ and Act use the same catalogue messages as the short listing but have slots of their
    // own, so resizing one listing's columns leaves the other's alone.
    set_disp_rec(&d[DSP_MACHINE_GROUP_INQ], "InQ", 17, 217, 6);
    set_disp_rec(&d[DSP_MACHINE_GROUP_ACT], "Act", 17, 218, 6);
    set_disp_rec(&d[DSP_MACHINE_GROUP_STARTD], "   Startd", 17, 264, 13);
    set_disp_rec(&d[DSP_MACHINE_GROUP_RUN], "Run", 17, 220, 6);
    set_disp_rec(&d[DSP_MACHINE_GROUP_NUMBER_OF_MACHINES], "NMachs", 17, 262, 6);
    set_disp_rec(&d[DSP_MACHINE_GROUP_COL1], "", 17, -1, 6);
    set_disp_rec(&d[DSP_MACHINE_GROUP_COL2], "", 17, -1, 6);
    set_disp_rec(&d[DSP_MACHINE_GROUP_COL3], "", 17, -1, 6);
    set_disp_rec(&d[DSP_MACHINE_GROUP_COL4], "", 17, -1, 6);
}

void init_default_across_supernode_disp_recs() {
    DISPLAY_RECORD* d = dispRecs;
    set_disp_rec(&d[DSP_SUPER_SEGMENT_NAME], "SuperSegment", 17, 297, 20);
    set_disp_rec(&d[DSP_SUPER_SHUFFLE_NAME], "ShuffleExSegment", 17, 298, 20);
    set_disp_rec(&d[DSP_SUPER_SECTOR_NAME], "Sector", 17, 299, 20);
    // This slot and the next are also set by init_default_supernode_disp_recs, with the same
    // values. Keep the two in step, or the result will depend on which ran last.
    set_disp_rec(&d[DSP_SUPER_NUMBER_OF_MACHINES], "NMachs", 17, 300, 6);
    set_disp_rec(&d[DSP_SUPER_IDLE], "Idle", 17, 301, 6);
}

void init_default_supernode_disp_recs() {
    DISPLAY_RECORD* d = dispRecs;
    set_disp_rec(&d[DSP_SUPER_NODE_NAME], "Supernode", 17, kSupernodeTitle, 20);
    set_disp_rec(&d[DSP_SUPER_NUMBER_OF_MACHINES], "NMachs", 17, 300, 6);
    set_disp_rec(&d[DSP_SUPER_IDLE], "Idle", 17, 301, 6);
}

// ---------------------------------------------------------------- cells and lines

const char* disp_title(DISPLAY_RECORD* rec) {
    // A null record or a null title counts as an empty text, so callers need no check of their
    // own.
    if (!rec) return "";
    const char* def = rec->title ? rec->title : "";
    if (rec->title_msg_number <= 0 || rec->title_set_number <= 0) return def;
    if (catd == (nl_catd)-1) return qv_catgets(rec->title_set_number, rec->title_msg_number, def);
    return Catalog::get(catd, rec->title_set_number, rec->title_msg_number, def);
}

void append_title(string& line, DISPLAY_RECORD* rec, AdjustType adjust) {
    const char* title = disp_title(rec);
    // The record is resized with the translated title before the cell is written. Rows printed
    // later use the same record and so line up with the heading, which is why headings come before
    // rows.
    resize_disp_rec(rec, title);
    append_cell(line, rec, title, adjust);
}

void append_cell(string& line, DISPLAY_RECORD* rec, const char* text, AdjustType adjust) {
    append_with_width(line, rec, text, adjust);
}

void append_number(string& line, DISPLAY_RECORD* rec, int value, AdjustType adjust) {
    // The digits as "%d" writes them, without a pass of the formatter.
    char buf[16];
    // The longest int, -2147483648, takes 11 characters, so the conversion cannot run out of room.
    // One byte is held back because to_chars writes no terminator.
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf - 1, value);
    *r.ptr = '\0';
    append_cell(line, rec, buf, adjust);
}

namespace {

// Both the default text of message 17/6 and the form that ListingLines compares the catalogue's
// text with. print_line reproduces it by hand as the text plus a newline, so a change here has to
// be made there too.
const char kLine[] = "%1$s\n";

// The lines that a ListingLines gathers, and the printer they go to.
struct LineBatch {
    // A non-null printer is what tells print_line and nested ListingLines objects that gathering
    // is on.
    RefHold<Printer> printer;  // while gathering
    string* text = nullptr;
};
LineBatch batch;

// Hands what is gathered to its printer, as one text.
void flushBatch() {
    if (!batch.text || batch.text->empty()) return;
    // A flush can happen inside any print_line call, so errno is put back for callers that still
    // want to read it.
    int saved = errno;
    string* out = batch.text;
    // The fresh buffer goes in before emit is called, so batch.text is valid and empty whatever
    // the printer does. The old text is handed over and neither used nor deleted here afterwards.
    batch.text = new string;
    batch.printer->emit(0x83, out);
    errno = saved;
}

// A command ended (say on running out of memory) while lines were gathered:
// they are printed before standard output is flushed.
void flushAtExit() {
    // std::exit does not destroy automatic objects, so a ListingLines still on the stack would not
    // flush its lines; this handler does it instead. Dropping the printer then sends any later
    // print_line straight to dprintfx.
    flushBatch();
    batch.printer.reset();
}

}  // namespace

// Starts gathering only if no other object is gathering, the default printer exists and will print
// 0x83 messages, and the catalogue leaves the line format unchanged. Otherwise print_line goes on
// as it did. The object that does start it becomes the owner, and its destructor ends it.
ListingLines::ListingLines() {
    if (batch.printer) return;  // the outer one gathers
    RefHold<Printer> p = RefHold<Printer>::adopt(Printer::holdDefPrinter(), "ListingLines");
    // Only the line's plain form is gathered: the catalogue's own form of it
    // is printed line by line as before.
    if (!p || !p->willPrint(0x83) || std::strcmp(p->catalogText(17, 6, kLine), kLine) != 0) return;
    static bool registered = false;
    // atexit returns 0 on success. The handler is therefore registered once per process, and a
    // failed registration is tried again by the next ListingLines.
    if (!registered) registered = std::atexit(flushAtExit) == 0;
    batch.printer = std::move(p);
    batch.text = new string;
    owner = true;
}

ListingLines::~ListingLines() {
    if (!owner) return;
    // The flush must come first, as it needs both the buffer and the printer. It leaves an empty
    // buffer behind, which is then deleted.
    flushBatch();
    delete batch.text;
    batch.text = nullptr;
    batch.printer.reset();
}

void print_line(const char* text) {
    if (!text) text = "";
    if (batch.printer) {
        // If the default printer has been replaced since gathering began, the lines held for the
        // old one are flushed first and this line is printed directly, so the output keeps its
        // order.
        if (batch.printer.get() == Printer::getDefPrinter()) {
            batch.text->append(text, (int)std::strlen(text));
            batch.text->append("\n", 1);
            // Bounds the memory held during a long listing; the text leaves in pieces of about 32
            // KB, always cut at the end of a line.
            if (batch.text->length() >= 32 * 1024) flushBatch();
            return;
        }
        flushBatch();
    }
    dprintfx(0x83, 17, 6, kLine, text);
}

void NewLine() { print_line(""); }

// Does not return, so callers such as replaceText and NewMachStatusShort go on to use their
// pointer without another check. std::exit runs flushAtExit, so lines already gathered still come
// out.
void OutOfMemory() {
    dprintfx(0x83, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
    std::exit(1);
}

void InternalErrors() {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

// ---------------------------------------------------------------- numbers and states

int p_imax(int v, int limit) { return v < 0 ? 0 : (v < limit ? v : limit); }

// Unlike p_imax, this keeps a negative value recognisable by returning -1: with a limit of 100, -7
// gives -1, 0 gives 0 and 250 gives 100.
int z_imax(int v, int limit) { return v < 0 ? -1 : (v < limit ? v : limit); }

int64_t z_imax64(int64_t v, int64_t limit) { return v < 0 ? -1 : (v < limit ? v : limit); }

// Both comparisons are false for a NaN, which therefore comes out as the limit.
double p_dmax(double d, double limit) { return d < 0 ? 0 : (d < limit ? d : limit); }

const char* p_ndec(double d) {
    if (d < 99.99) return "%.2f";
    if (d < 999.9) return "%.1f";
    return "%.0f";
}

// The short forms have at most six characters, the width of the Schedd and Startd columns; keep
// new entries within that. The result is a literal and must not be freed.
const char* ShortenState(const char* state) {
    static const struct {
        const char* state;
        const char* shown;
    } states[] = {{"Avail", "Avail"},       {"Running", "Run"},   {"Busy", "Busy"},       {"Suspend", "Suspnd"},
                  {"Killed", "Kill"},       {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
                  {"None", "None"},         {"Flush", "Flush"},   {"Drained", "Drned"},   {"Draining", "Drning"},
                  {"Reserved", "Resrvd"}};
    if (!state) return "(\?\?\?)";
    for (const auto& s : states)
        if (stricmp(state, s.state) == 0) return s.shown;
    return "(\?\?\?)";
}

// These words go into the record's schedd_state, which DisplayShortFormat passes to ShortenState.
// The result is a literal, so a caller that stores it has to copy it.
const char* ScheddStateText(int state) {
    switch (state) {
    case scheddRunning: return "Avail";
    case scheddDrained: return "Drained";
    case scheddDraining: return "Draining";
    case scheddFlushed: return "Flushed";
    case scheddFlushing: return "Flushing";
    case scheddDown: return "Down";
    default: return "Unknown";
    }
}

// ---------------------------------------------------------------- adapters and texts

int isMachineHasIBswitchAdapters(QvMachine* machine) {
    // The walk stops at the first InfiniBand adapter or adapter port. With none in the list it
    // runs to the end, so CreateMachStatusShort remembers the answer.
    if (!machine) return 0;
    QvMachine::AdapterCursor cur;
    for (QvAdapter* a = machine->getFirstAdapter(cur); a; a = machine->getNextAdapter(cur))
        if (a->isKindOf(QV_InfiniBandAdapterType) || a->isKindOf(QV_InfiniBandAdapterPortType)) return 1;
    return 0;
}

int MachineHasAggregateAdapter(QvMachine* machine) {
    if (!machine) return 0;
    QvMachine::AdapterCursor cur;
    for (QvAdapter* a = machine->getFirstAdapter(cur); a; a = machine->getNextAdapter(cur))
        if (a->isKindOf(QV_AggregateAdapterType)) return 1;
    return 0;
}

// The separator argument is only a switch: any non-zero value puts SEP between the elements, and
// zero joins them directly. A null list gives null, an empty one an empty text. The result is a
// new copy that the caller must release.
char* VectorStringToChar3(Vector<string>* list, int separator) {
    if (!list) return nullptr;
    const int LIMIT = 8190;
    static const char SEP[] =
        "\n"
        "                      ";  // a newline and 22 blanks
    string text;
    for (int i = 0; i < list->size(); ++i) {
        const string& e = (*list)[i];
        // The separator counts as 23 characters. With 8160 already gathered, a 10-character
        // element needs 33 more, which makes 8193 and passes the limit, so that element and all
        // after it are left out. Elements are never cut in the middle.
        int add = e.length() + (i > 0 && separator ? (int)(sizeof SEP - 1) : 0);
        if (text.length() + add > LIMIT) {
            if (Cmd_Debug) {
                dprintfx(3, "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
                dprintfx(3, "%s\n", text.c_str());
            }
            break;
        }
        if (i > 0 && separator) text += SEP;
        text += e;
    }
    return strdupx(text.c_str());
}

// ---------------------------------------------------------------- short machine record

static void replaceText(char*& field, const char* text) {
    // The field must be null or hold a heap text of its own. As it is freed before the copy is
    // made, the new text must not point into the old one.
    std::free(field);
    field = strdupx(text ? text : "");
    if (!field) OutOfMemory();
}

// Frees the texts but not the record, and clears the pointers so that a second call does no harm.
// It must not be given a record from NewMachStatusShort, whose texts lie inside the record's own
// block.
void FreeMachStatusShort(MACH_STATUS_SHORT* rec) {
    if (!rec) return;
    char** texts[] = {&rec->name,           &rec->schedd_state, &rec->startd_state, &rec->arch,
                      &rec->op_sys,         &rec->consumable_res, &rec->cluster_name, &rec->mcms,
                      &rec->rset_sup_type};
    for (char** t : texts) {
        std::free(*t);
        *t = nullptr;
    }
}

// Lists the attributes a listing needs, and MachineRow::decode has a case for each. A new column
// needs an id here, a case there and a starting value in MachineRow::reset; attributes not listed
// leave the row at its starting values.
std::vector<int> MachStatusShortAttributes(int format, int topology) {
    // The columns of the short listing and the summary under it.
    std::vector<int> ids = {QV_VarScheddState, QV_VarStartdState, QV_VarStartdRunning, QV_VarLoadAverage,
                            QV_VarKeyboardIdle, QV_VarArchitecture, QV_VarOpSys};
    // InQ and Act (the schedd's queue figures) and the summary's job counts.
    ids.insert(ids.end(), {QV_VarScheddTotalJobs, QV_VarScheddPending, QV_VarScheddRemovePending,
                           QV_VarScheddRunning, QV_VarScheddStarting});
    // The further categories of -f and -r.
    if (format == STATUS_USER_F_FORMAT || format == STATUS_USER_R_FORMAT)
        ids.insert(ids.end(), {QV_VarSwapSpace, QV_VarRealMemory, QV_VarDisk, QV_VarCpus, QV_VarCustomMetric});
    // The numbers the topology groups of -T are named after.
    if (topology)
        ids.insert(ids.end(), {QV_VarSuperNode, QV_VarSuperSegment, QV_VarShuffleExchangeSegment, QV_VarSector});
    return ids;
}

namespace {

// The fields of the short record that a machine's own attributes give.
// `put(field, text)` sets a text field.
template <class M, class Put>
void shortFields(const M* machine, MACH_STATUS_SHORT* rec, Put put) {
    // The template works on any type with these getters, here QvMachine and MachineRow. What
    // happens to a text is left to put: one caller makes heap copies, the other only notes the
    // pointer.
    put(rec->name, machine->getName().c_str());
    int schedd_state = machine->get_schedd_state();
    // Only scheddDown counts as unavailable; a drained or flushing schedd still gives 1.
    rec->schedd_avail = schedd_state == scheddDown ? 0 : 1;
    const string& startd = machine->get_startd_state();
    rec->startd_avail = startd == "Down" ? 0 : 1;
    put(rec->schedd_state, ScheddStateText(schedd_state));
    rec->schedd_jobq = machine->get_schedd_total_jobs();
    // Each count is raised to at least 0 before adding, so a negative one cannot lower the sum:
    // -1, 2, 3 and 0 give 5.
    rec->jobs_scheduled =
        p_imax(machine->get_schedd_pending(), 0x7fffffff) + p_imax(machine->get_schedd_remove_pending(), 0x7fffffff) +
        p_imax(machine->get_schedd_running(), 0x7fffffff) + p_imax(machine->get_schedd_starting(), 0x7fffffff);
    // Has to be set before the startd state, which depends on it.
    rec->startd_jobs_running = machine->get_startd_running();
    // A startd state of "Drain" is split by whether jobs are left: two running jobs give
    // "Draining", none gives "Drained". ShortenState knows these two words but not "Drain".
    if (startd == "Drain")
        put(rec->startd_state, rec->startd_jobs_running != 0 ? "Draining" : "Drained");
    else
        put(rec->startd_state, startd.c_str());
    double load = machine->get_load_average();
    rec->load_avg = load < 0 ? 0 : load;
    // 9999 is the most that the four places of the Idle column hold. Negative values are kept here
    // and become 0 only when printed.
    rec->kbd_idle = machine->get_keyboard_idle() > 9999 ? 9999 : machine->get_keyboard_idle();
    put(rec->arch, machine->get_architecture().c_str());
    put(rec->op_sys, machine->get_opsys().c_str());
    rec->virt_mem = machine->get_swap_space();
    rec->real_mem = machine->get_real_memory();
    rec->exe_disk = machine->get_disk();
    rec->cpus = machine->get_cpus();
    rec->custom_metric = machine->get_custom_metric();
}

template <class M>
void shortFields(const M* machine, MACH_STATUS_SHORT* rec) {
    // replaceText frees the old texts, so the record must be zeroed or filled earlier with heap
    // texts, never left uninitialised.
    shortFields(machine, rec, [](char*& field, const char* text) { replaceText(field, text); });
}

}  // namespace

// Can refill a record used before, as each text it sets is freed first. A null machine or record
// is ignored without a message.
void CreateMachStatusShort(QvMachine* machine, MACH_STATUS_SHORT* rec, const string& cluster_name) {
    if (!machine || !rec) return;
    shortFields<QvMachine>(machine, rec);

    // Consumable resources: each distinct text once, in list order.
    Vector<string> texts(0, 5);
    QvResourceList::cursor_t cur;
    // -1 means not looked up yet. The adapters are searched only when an RDMA resource turns up,
    // and then just once per machine.
    int ib = -1;
    int rset = machine->get_rset_support_type();
    for (QvResource* r = machine->getFirstResource(cur); r; r = machine->getNextResource(cur)) {
        string text;
        if ((rset == 0 || rset == 1) && stricmp(r->name().c_str(), "ConsumableCpus") == 0) {
            // The processors themselves stand for the count.
            string cpus;
            text = r->name();
            text += machine->getCpuManager()->toString(cpus);
        } else {
            if (stricmp(r->name().c_str(), "RDMA") == 0) {
                if (ib < 0) ib = isMachineHasIBswitchAdapters(machine);
                // On a machine with InfiniBand adapters the RDMA resource is left out of the text
                // altogether.
                if (ib == 1) continue;
            }
            int bits = r->display(text, nullptr, 0);
            if (bits & 2) resources_from_startd = 1;
            if (bits & 4) resource_generated = 1;
        }
        bool seen = false;
        for (int i = 0; i < texts.size() && !seen; ++i) seen = texts[i] == text;
        if (!seen) texts.insert(text);
    }
    std::free(rec->consumable_res);
    rec->consumable_res = VectorStringToChar4(&texts, " ", W_option == 1 ? 0 : 2048);
    if (!rec->consumable_res) OutOfMemory();

    std::free(rec->mcms);
    // Cleared before the test below, so that a record refilled for a machine with another rset
    // type does not keep a freed pointer.
    rec->mcms = nullptr;
    if (rset == 0) {
        string text;
        McmManager* mcms = machine->getMcmManager();
        McmManager::cursor_t mc;
        for (QvMcm* m = mcms->getFirstMCM(mc); m; m = mcms->getNextMCM(mc)) m->to_string(text, 1);
        text.margin(13);
        replaceText(rec->mcms, text.c_str());
    }
    replaceText(rec->cluster_name, cluster_name.c_str());
    rec->supernode = machine->get_super_node();
}

namespace {

// A new machine, as the client makes one for each machine of an answer: the
// values a machine row starts from.
QvMachine* newMachine() {
    // Built on first use and never destroyed, so rows can rely on it at any time. All rows share
    // it, so it is to be read and not changed.
    static QvMachine* const machine = new QvMachine;
    return machine;
}

// The short record of a new machine, whose resource and MCM texts a row
// that carries neither shows.
const MACH_STATUS_SHORT* newMachineRecord() {
    static MACH_STATUS_SHORT* const rec = [] {
        // calloc leaves the text pointers null, which CreateMachStatusShort needs because it frees
        // them before setting them.
        MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(std::calloc(1, sizeof(MACH_STATUS_SHORT)));
        if (!r) OutOfMemory();
        CreateMachStatusShort(newMachine(), r, string(""));
        return r;
    }();
    return rec;
}

}  // namespace

MachineRow::MachineRow() { reset(); }

// Lets one row be used for machine after machine without leftovers. This matters most for the
// name: decode stores a name only while the field is empty, so an old one would otherwise stay.
void MachineRow::reset() {
    const QvMachine* m = newMachine();
    name = m->getName();
    startd_state = m->get_startd_state();
    architecture = m->get_architecture();
    opsys = m->get_opsys();
    schedd_state = m->get_schedd_state();
    startd_running = m->get_startd_running();
    keyboard_idle = m->get_keyboard_idle();
    schedd_total_jobs = m->get_schedd_total_jobs();
    schedd_pending = m->get_schedd_pending();
    schedd_remove_pending = m->get_schedd_remove_pending();
    schedd_running = m->get_schedd_running();
    schedd_starting = m->get_schedd_starting();
    cpus = m->get_cpus();
    custom_metric = m->get_custom_metric();
    super_node = m->get_super_node();
    super_segment = m->get_super_segment();
    shuffle_exchange_segment = m->get_shuffle_exchange_segment();
    sector = m->get_sector();
    load_average = m->get_load_average();
    swap_space = m->get_swap_space();
    real_memory = m->get_real_memory();
    disk = m->get_disk();
}

// Reads one attribute's value from the stream into its field. A result of 0 means the read failed.
// The value has to be read even when it is not wanted, or the next attribute would be read from
// the wrong place.
int MachineRow::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarMachineName: {
        // The first name of a machine's object is its name.
        if (!name.empty()) {
            // A later name is read into a scratch string, only to move the stream past it.
            string other;
            return getString(s, id, other);
        }
        return getString(s, id, name);
    }
    case QV_VarStartdState: return getString(s, id, startd_state);
    case QV_VarArchitecture: return getString(s, id, architecture);
    case QV_VarOpSys: return getString(s, id, opsys);
    case QV_VarScheddState: return getInt(s, id, schedd_state);
    case QV_VarStartdRunning: return getInt(s, id, startd_running);
    case QV_VarKeyboardIdle: return getInt(s, id, keyboard_idle);
    case QV_VarScheddTotalJobs: return getInt(s, id, schedd_total_jobs);
    case QV_VarScheddPending: return getInt(s, id, schedd_pending);
    case QV_VarScheddRemovePending: return getInt(s, id, schedd_remove_pending);
    case QV_VarScheddRunning: return getInt(s, id, schedd_running);
    case QV_VarScheddStarting: return getInt(s, id, schedd_starting);
    case QV_VarCpus: return getInt(s, id, cpus);
    case QV_VarCustomMetric: return getInt(s, id, custom_metric);
    case QV_VarSuperNode: return getInt(s, id, super_node);
    case QV_VarSuperSegment: return getInt(s, id, super_segment);
    case QV_VarShuffleExchangeSegment: return getInt(s, id, shuffle_exchange_segment);
    case QV_VarSector: return getInt(s, id, sector);
    case QV_VarLoadAverage: return getFloat(s, id, load_average);
    case QV_VarSwapSpace: return getLong(s, id, swap_space);
    case QV_VarRealMemory: return getLong(s, id, real_memory);
    case QV_VarDisk: return getLong(s, id, disk);
    default: break;
    }
    // An attribute the listings do not print: read and let go.
    Element* value = nullptr;
    // The general decoder consumes a value of whatever type was sent. Success is reported even
    // though nothing is stored, so an unknown attribute does not stop the row.
    if (!Element::route_decode(s, value)) return 0;
    if (value) Element::release_decoded(value);
    return 1;
}

void CreateMachStatusShort(const MachineRow* machine, MACH_STATUS_SHORT* rec, const string& cluster_name) {
    if (!machine || !rec) return;
    shortFields<MachineRow>(machine, rec);
    // A row carries no resource or MCM data, so these texts are copied from the record of a new
    // machine. A text that is null there stays null here.
    const MACH_STATUS_SHORT* fresh = newMachineRecord();
    std::free(rec->consumable_res);
    rec->consumable_res = nullptr;
    if (fresh->consumable_res) replaceText(rec->consumable_res, fresh->consumable_res);
    std::free(rec->mcms);
    rec->mcms = nullptr;
    if (fresh->mcms) replaceText(rec->mcms, fresh->mcms);
    replaceText(rec->cluster_name, cluster_name.c_str());
    rec->supernode = machine->get_super_node();
}

// Builds the record and its texts in one allocation, so a single free releases everything. The
// texts must not be freed or replaced one by one, which rules out FreeMachStatusShort and
// CreateMachStatusShort on the result. Unlike the latter, this needs a non-null machine.
MACH_STATUS_SHORT* NewMachStatusShort(const MachineRow* machine, const string& cluster_name) {
    // The record's fields first, with the texts noted by their place in it.
    MACH_STATUS_SHORT fields;
    // A text field that is never noted stays null in the finished record.
    std::memset(static_cast<void*>(&fields), 0, sizeof fields);
    // One entry is kept per distinct field, and eight fields are noted at most, so ten places are
    // enough. Check this when adding a text field. The pointers are not copies, so their texts
    // must stay alive and unchanged until the copy loop below.
    struct Text {
        size_t offset;  // of the field in the record
        const char* text;
        size_t size;  // with its terminator
    } texts[10];
    int count = 0;
    size_t total = sizeof(MACH_STATUS_SHORT);
    auto note = [&](char*& field, const char* text) {
        if (!text) text = "";
        // An offset is kept rather than an address because the field moves when the record is
        // copied into its block.
        size_t offset = (size_t)(reinterpret_cast<char*>(&field) - reinterpret_cast<char*>(&fields));
        for (int i = 0; i < count; ++i)
            if (texts[i].offset == offset) {  // set again: the last text counts
                total -= texts[i].size;
                // The last entry fills the gap, which is harmless because each entry carries its
                // own offset and their order does not matter.
                texts[i] = texts[--count];
                break;
            }
        texts[count] = Text{offset, text, std::strlen(text) + 1};
        // total grows with each text and its terminator, so "Avail" adds 6. At the end it is
        // exactly the size of the block.
        total += texts[count++].size;
    };
    shortFields(machine, &fields, note);
    const MACH_STATUS_SHORT* fresh = newMachineRecord();
    if (fresh->consumable_res) note(fields.consumable_res, fresh->consumable_res);
    if (fresh->mcms) note(fields.mcms, fresh->mcms);
    note(fields.cluster_name, cluster_name.c_str());
    fields.supernode = machine->get_super_node();
    // Then one block: the record, its texts after it.
    char* block = static_cast<char*>(std::malloc(total));
    if (!block) OutOfMemory();
    MACH_STATUS_SHORT* rec = reinterpret_cast<MACH_STATUS_SHORT*>(block);
    // The record is copied before the loop, which then writes the text pointers into the copy; the
    // other order would overwrite them with nulls.
    std::memcpy(static_cast<void*>(rec), &fields, sizeof fields);
    // The texts follow the record directly, as characters need no alignment.
    char* at = block + sizeof(MACH_STATUS_SHORT);
    for (int i = 0; i < count; ++i) {
        std::memcpy(at, texts[i].text, texts[i].size);
        *reinterpret_cast<char**>(block + texts[i].offset) = at;
        at += texts[i].size;
    }
    return rec;
}

// One record is enough to widen the columns: 10000 jobs in the queue need five places where InQ
// has four, and 1000 scheduled jobs need four where Act has three. The scan ends at the first null
// entry.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** recs, int count) {
    if (count <= 0 || !recs || !recs[0]) return;
    for (int i = 0; i < count && recs[i]; ++i) {
        if (recs[i]->schedd_jobq > 9999 || recs[i]->jobs_scheduled > 999) {
            ShortFormat_wide = 1;
            return;
        }
    }
}

// Missing texts sort as empty texts, so that the order is a total one.
int Name_Comp(const void* a, const void* b) {
    // The arguments point at array elements that are themselves record pointers, as qsort passes
    // them, hence the double indirection. The order is architecture, operating system, name, as in
    // SortByName.
    const MACH_STATUS_SHORT* x = *static_cast<MACH_STATUS_SHORT* const*>(a);
    const MACH_STATUS_SHORT* y = *static_cast<MACH_STATUS_SHORT* const*>(b);
    int c = strcmpx(x ? x->arch : nullptr, y ? y->arch : nullptr);
    if (c) return c;
    c = strcmpx(x ? x->op_sys : nullptr, y ? y->op_sys : nullptr);
    if (c) return c;
    return strcmpx(x ? x->name : nullptr, y ? y->name : nullptr);
}

namespace {

// The first 16 bytes of a text as two numbers that order as strcmp orders
// those bytes (bytes past the text's end are 0), and whether the text ends
// within them.
struct TextPrefix {
    uint64_t hi = 0, lo = 0;
    bool whole = false;
};

// The first byte goes into the top bits, so comparing the numbers compares the bytes from the
// left: "ab" gives hi 0x6162000000000000 and lo 0. Bytes are taken as unsigned, as strcmp does.
TextPrefix prefixOf(const char* t) {
    TextPrefix p;
    size_t i = 0;
    for (; i < 16 && t[i]; ++i) {
        uint64_t byte = (unsigned char)t[i];
        if (i < 8)
            p.hi |= byte << (8 * (7 - i));
        else
            p.lo |= byte << (8 * (15 - i));
    }
    // A text of exactly 16 characters is not whole. Its remainder is then the empty text at
    // position 16, which is still valid to read.
    p.whole = i < 16;
    return p;
}

// The few architecture and operating system pairs are ranked once, and the
// names compared by their first bytes kept beside the record, so that the
// sort seldom reads the records themselves.
}  // namespace

// Reorders the pointers in place; the records stay where they are, so the text pointers kept in
// pairs and keyed remain good. The first count entries must be non-null, while null texts in them
// sort as empty.
void SortByName(MACH_STATUS_SHORT** recs, int count) {
    struct Keyed {
        // First the pair's number in order of appearance, later replaced by its rank in sorted
        // order.
        size_t pair;
        TextPrefix name_prefix;
        const char* name;
        MACH_STATUS_SHORT* rec;
    };
    auto text = [](const char* t) { return t ? t : ""; };
    std::vector<std::pair<const char*, const char*>> pairs;
    std::unordered_map<std::string, size_t> pair_of;
    std::vector<Keyed> keyed((size_t)count);
    std::string key;
    for (int i = 0; i < count; ++i) {
        const char* arch = text(recs[i]->arch);
        const char* opsys = text(recs[i]->op_sys);
        key.assign(arch);
        // The zero byte keeps the parts apart; without it "ab" with "c" and "a" with "bc" would
        // give the same key.
        key.push_back('\0');
        key.append(opsys);
        // emplace leaves an existing entry alone, so at.first gives the pair's number either way
        // and at.second tells whether the pair is new.
        auto at = pair_of.emplace(key, pairs.size());
        if (at.second) pairs.emplace_back(arch, opsys);
        const char* name = text(recs[i]->name);
        keyed[(size_t)i] = Keyed{at.first->second, prefixOf(name), name, recs[i]};
    }
    std::vector<size_t> order(pairs.size()), rank(pairs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        int c = std::strcmp(pairs[a].first, pairs[b].first);
        return c != 0 ? c < 0 : std::strcmp(pairs[a].second, pairs[b].second) < 0;
    });
    // Inverts the sorted order: if order is {2, 0, 1}, pair 2 comes first and rank becomes {1, 2,
    // 0}.
    for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    for (Keyed& k : keyed) k.pair = rank[k.pair];
    // The sort is stable, so records equal in all three texts keep the order they came in.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.pair != b.pair) return a.pair < b.pair;
        const TextPrefix &x = a.name_prefix, &y = b.name_prefix;
        if (x.hi != y.hi) return x.hi < y.hi;
        if (x.lo != y.lo) return x.lo < y.lo;
        // Equal prefixes with an end inside the first 16 bytes mean that both names end at the
        // same place. This test also protects the next line, which may step 16 bytes ahead only in
        // names at least that long.
        if (x.whole || y.whole) return false;  // the same text
        return std::strcmp(a.name + 16, b.name + 16) < 0;
    });
    for (int i = 0; i < count; ++i) recs[i] = keyed[(size_t)i].rec;
}

// To fit the name column, call it with SHOW_SIZING for the records first, then SHOW_HEADER, then
// SHOW_INFO for each record. The header and row branches must add the same columns in the same
// order, or the headings will not stand over their values.
void DisplayShortFormat(int show, MACH_STATUS_SHORT* rec) {
    DISPLAY_RECORD* d = dispRecs;
    string line;
    switch (show) {
    case SHOW_SIZING:
        resize_disp_rec(&d[DSP_STD_MACHINE_NAME], rec && rec->name ? rec->name : "");
        return;
    case SHOW_HEADER:
        append_title(line, &d[DSP_STD_MACHINE_NAME], LEFT_ADJUSTED);
        if (!T_option) {
            line += " ";
            append_title(line, &d[DSP_STD_SCHEDD_AVAIL], LEFT_ADJUSTED);
            line += " ";
            append_title(line, &d[DSP_STD_JOBS_INQ], LEFT_ADJUSTED);
            line += " ";
            append_title(line, &d[DSP_STD_JOBS_DISPATCH], LEFT_ADJUSTED);
        }
        line += " ";
        append_title(line, &d[DSP_STD_STARTD_STATE], LEFT_ADJUSTED);
        if (T_option) {
            line += " ";
            append_title(line, &d[DSP_STD_SUPER_NODE], LEFT_ADJUSTED);
        } else {
            line += " ";
            append_title(line, &d[DSP_STD_LOAD_AVERAGE], LEFT_ADJUSTED);
            line += " ";
            append_title(line, &d[DSP_STD_KBDD_IDLE], LEFT_ADJUSTED);
            line += " ";
            append_title(line, &d[DSP_STD_ARCHITECTURE], LEFT_ADJUSTED);
            line += " ";
            append_title(line, &d[DSP_STD_OP_SYS], LEFT_ADJUSTED);
        }
        break;
    case SHOW_INFO: {
        if (!rec) return;
        append_cell(line, &d[DSP_STD_MACHINE_NAME], rec->name, LEFT_ADJUSTED);
        if (!T_option) {
            line += " ";
            append_cell(line, &d[DSP_STD_SCHEDD_AVAIL], ShortenState(rec->schedd_state), LEFT_ADJUSTED);
            line += " ";
            // Negative counts print as 0, and the cap of 999999 keeps the number within the six
            // places of the wide column.
            append_number(line, &d[DSP_STD_JOBS_INQ], p_imax(rec->schedd_jobq, 999999), RIGHT_ADJUSTED);
            line += " ";
            append_number(line, &d[DSP_STD_JOBS_DISPATCH], p_imax(rec->jobs_scheduled, 999999), RIGHT_ADJUSTED);
        }
        line += " ";
        append_cell(line, &d[DSP_STD_STARTD_STATE], ShortenState(rec->startd_state), LEFT_ADJUSTED);
        if (T_option) {
            line += " ";
            append_number(line, &d[DSP_STD_SUPER_NODE], rec->supernode, RIGHT_ADJUSTED);
        } else {
            char load[64];
            // The number of decimals is chosen from the load itself and only the printed value is
            // capped, so a load of 250000 prints as 99999.
            std::snprintf(load, sizeof load, p_ndec(rec->load_avg), p_dmax(rec->load_avg, 99999));
            line += " ";
            append_cell(line, &d[DSP_STD_LOAD_AVERAGE], load, LEFT_ADJUSTED);
            line += " ";
            append_number(line, &d[DSP_STD_KBDD_IDLE], p_imax(rec->kbd_idle, 9999), RIGHT_ADJUSTED);
            line += " ";
            append_cell(line, &d[DSP_STD_ARCHITECTURE], rec->arch, LEFT_ADJUSTED);
            line += " ";
            append_cell(line, &d[DSP_STD_OP_SYS], rec->op_sys, LEFT_ADJUSTED);
        }
        break;
    }
    default: return;
    }
    print_line(line.c_str());
}
