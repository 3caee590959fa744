/*
 * Gives commands their shared routines for table columns, option word lists, job ids, error exits
 * and resource manager queries. The collectors walk a caller's cursor over the argument words and
 * return zero-ended heap arrays built with GrowingList, and GetProcs and GetProcs2 send each word
 * through addProc. The query functions expect a connection from connectResourceManager, and both
 * run through askResourceManager, which ends the process on failure instead of returning.
 * Collectors and file routines report failure by their result, so the caller decides what follows.
 * The program name in MyName is shared by the messages and should be set before anything here can
 * fail.
 */
#include "cmdutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CommandConfig.h"
#include "Dprintf.h"
#include "QvrApi.h"
#include "ResourceManagerApiProcess.h"

// A writable array, because MyName is a plain char* and a string literal is const. Messages
// printed before a command sets its name get an empty name.
static char no_name[] = "";
char* MyName = no_name;

// Turns a null MyName into an empty string, so that the %1$s of a message has a valid argument.
static const char* myName() { return MyName ? MyName : ""; }

// Reports only; each caller still has to free what it holds and return its own failure value.
static void outOfMemory() {
    dprintfx(0x83, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", myName());
}

// ---------------------------------------------------------------- columns

void set_disp_rec(DISPLAY_RECORD* rec, const char* title, int set, int number, int width) {
    if (!rec) return;
    // The pointer is stored, not the text, so the title has to outlive the record.
    rec->title = title;
    rec->title_set_number = set;
    rec->title_msg_number = number;
    rec->width = width;
}

// Grows the magnitude and keeps the sign, since the sign says whether cells are cut. A width of -8
// widened to 12 becomes -12, 0 widened to 7 becomes 7, and a smaller n changes nothing.
static void widen(DISPLAY_RECORD* rec, int n) {
    int mag = rec->width < 0 ? -rec->width : rec->width;
    if (n <= mag) return;
    rec->width = rec->width < 0 ? -n : n;
}

void resize_disp_rec(DISPLAY_RECORD* rec, const char* text) {
    if (!rec) return;
    widen(rec, text ? (int)std::strlen(text) : 0);
}

void resize_disp_rec(DISPLAY_RECORD* rec, int n) {
    if (!rec) return;
    // Only the size of n counts; whether cells are cut stays with the sign already in the record.
    if (n < 0) n = -n;
    widen(rec, n);
}

void append_with_width(string& out, DISPLAY_RECORD* rec, const char* text, AdjustType adjust) {
    // As printf's "%-W.Ws" (a positive width: cut and padded to it), "%-Ws"
    // (a negative one: padded to its size) or "%s" (none); right-adjusted
    // without the '-'.
    if (!text) text = "";
    // With "abcdefg", width 5 gives "abcde" and no padding, and width -5 gives the whole text, as
    // the field is smaller than it. With "abc", either width adds two blanks.
    long width = rec ? rec->width : 0;
    size_t len = std::strlen(text);
    size_t field = 0;
    if (width > 0) {
        if (len > (size_t)width) len = (size_t)width;
        field = (size_t)width;
    } else if (width < 0) {
        field = (size_t)(-width);
    }
    // The subtraction is unsigned, so without the test a text longer than its field would wrap
    // round to a huge padding.
    size_t pad = field > len ? field - len : 0;
    char blanks[64];
    std::memset(blanks, ' ', sizeof blanks);
    auto padding = [&]() {
        // Blanks go out in blocks of at most 64, so a column may be wider than the buffer: 150
        // blanks are appended as 64, 64 and 22.
        for (size_t left = pad; left > 0;) {
            size_t n = left < sizeof blanks ? left : sizeof blanks;
            out.append(blanks, (int)n);
            left -= n;
        }
    };
    if (adjust != LEFT_ADJUSTED) padding();
    out.append(text, (int)len);
    if (adjust == LEFT_ADJUSTED) padding();
}

void print_with_width(string& out, DISPLAY_RECORD* rec, const char* text, AdjustType adjust) {
    out = "";
    append_with_width(out, rec, text, adjust);
}

void print_separator(string& out, DISPLAY_RECORD* rec, const char* separator) {
    int n = rec ? (rec->width < 0 ? -rec->width : rec->width) : 0;
    // A missing record or a width of 0 still yields one separator.
    if (n < 1) n = 1;
    out = "";
    for (int i = 0; i < n; ++i) out += separator ? separator : "";
}

// ---------------------------------------------------------------- word lists

namespace {

const int FIRST_CAPACITY = 128;
const int GROWTH = 32;

// A NULL-ended array of T that grows by the collectors' rule: 128 entries and
// an ending slot at first, then 32 more (and the ending slot) at a time.
template <class T>
struct GrowingList {
    T* slots = nullptr;
    int count = 0;
    int capacity = 0;

    // The zeroed block makes an empty list valid at once, because its first slot already is the
    // ending mark. The capacity leaves out the extra slot kept for that mark.
    bool start() {
        slots = static_cast<T*>(std::calloc(FIRST_CAPACITY + 1, sizeof(T)));
        if (!slots) return false;
        capacity = FIRST_CAPACITY;
        return true;
    }
    // Room for one more entry.
    bool room() {
        if (count < capacity) return true;
        // A failed realloc leaves the old block in place, so slots is replaced only on success and
        // the caller can still free the list.
        T* bigger = static_cast<T*>(std::realloc(slots, (size_t)(capacity + GROWTH + 1) * sizeof(T)));
        if (!bigger) return false;
        // The memory realloc adds is not zeroed, and readers find the end by a zero entry. Growing
        // from 128 entries gives 161 slots, of which the 33 from index 128 on are cleared.
        std::memset(static_cast<void*>(bigger + count), 0, (size_t)(capacity + GROWTH + 1 - count) * sizeof(T));
        slots = bigger;
        capacity += GROWTH;
        return true;
    }
};

// Walks by count, so it suits a half-built list. Clearing slots makes a second call do nothing.
void freeStrings(GrowingList<char*>& l) {
    if (!l.slots) return;
    for (int i = 0; i < l.count; ++i) std::free(l.slots[i]);
    std::free(l.slots);
    l.slots = nullptr;
    l.count = 0;
}

// The common collector; `complete` 1 puts each word through adjustHostName.
char** collect(char*** cursor, int* count, int complete) {
    if (count) *count = 0;
    // Null means that no word is left. A cursor standing on an option passes this test and yields
    // an empty list instead, with the cursor unmoved.
    if (!cursor || !*cursor || !**cursor) return nullptr;
    GrowingList<char*> l;
    if (!l.start()) {
        outOfMemory();
        return nullptr;
    }
    char** w = *cursor;
    // The cursor stops on the option word itself, so the caller's option loop can go on from
    // there. A lone "-" ends the list too.
    while (*w && (*w)[0] != '-') {
        // Room is made before the word is copied, so a failure here leaves no loose copy to free.
        if (!l.room()) {
            outOfMemory();
            freeStrings(l);
            *cursor = w;
            return nullptr;
        }
        // Each entry is a heap copy of its own, which lets freeStrings and free_string_list free
        // them one by one without touching the argument array.
        char* copy = complete == 1 ? strdupx(adjustHostName(*w).c_str()) : strdupx(*w);
        if (!copy) {
            outOfMemory();
            freeStrings(l);
            *cursor = w;
            return nullptr;
        }
        l.slots[l.count++] = copy;
        ++w;
    }
    *cursor = w;
    // Set only on success; after a failure the count stays at the 0 stored on entry.
    if (count) *count = l.count;
    return l.slots;
}

// Parses one id into the next entry; 0 (reported) when the word is no id.
int addProc(GrowingList<PROC_ID>& l, const char* word, const char* shown) {
    PROC_ID* id = ConvertToProcId(word);
    if (!id) {
        // The message shows the word as the user typed it, whereas the parsed word may have lost
        // its at-sign part.
        dprintfx(0x83, 12, 8,
                 "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a Quovane job "
                 "or job step.\n",
                 myName(), shown);
        return 0;
    }
    if (!l.room()) {
        outOfMemory();
        // Differs from 0 only in the cause. Both have been reported by now, and the callers treat
        // any result below 1 as failure.
        return -1;
    }
    l.slots[l.count].cluster = id->cluster;
    l.slots[l.count].proc = id->proc;
    // The host is assigned as it stands, with no string copy made here; the failure paths of the
    // callers free just the array.
    l.slots[l.count].from_host = id->from_host;
    ++l.count;
    return 1;
}

}  // namespace

char** GetStrings(char*** cursor) { return collect(cursor, nullptr, 0); }

char** GetStrings2(char*** cursor, int* count) { return collect(cursor, count, 0); }

char** GetHosts(char*** cursor, int complete) { return collect(cursor, nullptr, complete); }

char** GetHosts2(char*** cursor, int* count) { return collect(cursor, count, 1); }

void free_string_list(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) std::free(*p);
    std::free(list);
}

int GetProcs2(char*** cursor, PROC_ID** list, int* count) {
    if (count) *count = 0;
    if (list) *list = nullptr;
    GrowingList<PROC_ID> l;
    // The list is started before the cursor is looked at, so that having no ids is a success with
    // an empty list and not a null one.
    if (!l.start()) {
        outOfMemory();
        return 0;
    }
    if (!cursor || !*cursor || !**cursor || (**cursor)[0] == '-') {
        if (list)
            *list = l.slots;
        else
            std::free(l.slots);
        return 1;
    }
    char** w = *cursor;
    while (*w && (*w)[0] != '-') {
        // Works on a copy, since cutting at the at-sign would otherwise change the caller's
        // argument word. "host.12.3@x" is parsed as "host.12.3".
        char* word = strdupx(*w);
        if (!word) {
            outOfMemory();
            std::free(l.slots);
            return 0;
        }
        char* at = std::strchr(word, '@');
        if (at) *at = '\0';
        int rc = addProc(l, word, *w);
        std::free(word);
        if (rc <= 0) {
            std::free(l.slots);
            *cursor = w;
            return 0;
        }
        ++w;
    }
    *cursor = w;
    if (count) *count = l.count;
    // A caller that passes no list still gets the words checked and the cursor moved; the array is
    // then dropped.
    if (list)
        *list = l.slots;
    else
        std::free(l.slots);
    return 1;
}

// Unlike GetProcs2 it does not stop at a word beginning with "-": such a word goes to addProc, and
// if it is no id the call fails with the cursor on it.
int GetProcs(char*** cursor, PROC_ID** list) {
    if (list) *list = nullptr;
    GrowingList<PROC_ID> l;
    if (!l.start()) {
        outOfMemory();
        return 0;
    }
    if (cursor && *cursor) {
        char** w = *cursor;
        for (; *w; ++w) {
            if (addProc(l, *w, *w) <= 0) {
                std::free(l.slots);
                *cursor = w;
                return 0;
            }
        }
        *cursor = w;
    }
    if (list)
        *list = l.slots;
    else
        std::free(l.slots);
    return 1;
}

// ---------------------------------------------------------------- id lists

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs) {
    if (steps) *steps = nullptr;
    if (jobs) *jobs = nullptr;
    if (nsteps) *nsteps = 0;
    if (njobs) *njobs = 0;
    // A cluster of 0 ends the array, so an empty array returns 0 with both lists left null.
    if (!ids || ids[0].cluster == 0) return 0;
    GrowingList<char*> s, j;
    if (!s.start() || !j.start()) {
        outOfMemory();
        // One of the two may have been allocated, and free accepts the null of the other. No
        // strings exist yet, so freeing the arrays is enough.
        std::free(s.slots);
        std::free(j.slots);
        return 0;
    }
    for (PROC_ID* id = ids; id->cluster != 0; ++id) {
        // Entries outside these limits are skipped without a message. The length limit keeps the
        // text within buf: 255 for the host, two dots, two numbers of up to 10 digits and the
        // ending zero make 278 of 300 bytes.
        if (id->cluster > 0 && id->from_host && std::strlen(id->from_host) <= 255 && id->proc >= -1) {
            char buf[300];
            // A proc of -1 stands for the whole job: host "h" and cluster 7 give "h.7" in the job
            // list, while proc 0 gives "h.7.0" in the step list.
            GrowingList<char*>& target = id->proc == -1 ? j : s;
            if (id->proc == -1)
                std::snprintf(buf, sizeof buf, "%s.%d", id->from_host, id->cluster);
            else
                std::snprintf(buf, sizeof buf, "%s.%d.%d", id->from_host, id->cluster, id->proc);
            char* copy = strdupx(buf);
            if (!copy) {
                outOfMemory();
                freeStrings(s);
                freeStrings(j);
                return 0;
            }
            target.slots[target.count++] = copy;
        }
        // Checked after each entry, so the store above can rely on a free slot; the first one
        // comes from start().
        if (!s.room() || !j.room()) {
            outOfMemory();
            freeStrings(s);
            freeStrings(j);
            return 0;
        }
    }
    if (steps)
        *steps = s.slots;
    else
        freeStrings(s);
    if (jobs)
        *jobs = j.slots;
    else
        freeStrings(j);
    if (nsteps) *nsteps = s.count;
    if (njobs) *njobs = j.count;
    return 1;
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
    return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

// ---------------------------------------------------------------- query levels

static int levelOf(const char* word, QueryLevel& level) {
    static const struct {
        const char* name;
        QueryLevel level;
    } levels[] = {{"CLUSTER", CLUSTER_LEVEL},
                  {"MACHINE_GROUP", MACHINE_GROUP_LEVEL},
                  {"MACHINE", MACHINE_LEVEL},
                  {"ACROSS_SUPER", ACROSS_SUPER_LEVEL},
                  {"SUPER", SUPER_LEVEL}};
    // Covers an unset environment variable, for which getenv returns null.
    if (!word) return 1;
    for (const auto& l : levels) {
        // Whole words are compared, so "MACHINE" cannot be taken for "MACHINE_GROUP" whatever the
        // order of the table.
        if (stricmp(word, l.name) == 0) {
            level = l.level;
            return 0;
        }
    }
    return 1;
}

int parseQueryLevel(char*** cursor, QueryLevel& level) {
    // The cursor is read but not moved; stepping past the word is left to the caller.
    if (!cursor || !*cursor || !**cursor) return 1;
    return levelOf(**cursor, level);
}

// The result is dropped on purpose: the caller sets its default level first, and an unset or
// unknown value leaves it alone.
void initialQueryLevel(QueryLevel& level) { levelOf(std::getenv("QUOV_STATUS_LEVEL"), level); }

// ---------------------------------------------------------------- central manager file

FILE* OpenCmFile(const char* directory, const char* mode) {
    if (!directory || !mode) return nullptr;
    char path[4120];
    int n = std::snprintf(path, sizeof path, "%s/%s", directory, "Quov_CM");
    // snprintf returns the length it needed, so a value of the buffer size or more means a cut
    // path. Opening that could reach a different file.
    if (n < 0 || n >= (int)sizeof path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // A file created here gets at most mode 0644, whatever mask the user has. The mask belongs to
    // the whole process, so it is put back right after the open.
    mode_t old = umask(022);
    FILE* fp = std::fopen(path, mode);
    umask(old);
    return fp;
}

char* ReadCmRec(const char* directory) {
    FILE* fp = OpenCmFile(directory, "rb");
    if (!fp) return nullptr;
    // One byte more than is read, for the ending zero. A longer record is cut at 256 bytes, and an
    // empty file gives an empty string, not null.
    char buf[257];
    size_t n = std::fread(buf, 1, 256, fp);
    std::fclose(fp);
    buf[n] = '\0';
    return strdupx(buf);
}

void printConfigProblems() {
    for (const std::string& line : CommandConfig::lastProblems()) dprintfx(3, "%s\n", line.c_str());
}

// ---- queries of the resource manager

void explainAndExit(QvError* err) {
    if (err) err->explain(1);
    std::exit(1);
}

ResourceManagerApiProcess* connectResourceManager(QvrConnection** conn, string& primary) {
    QvError* err = nullptr;
    if (qvr_init_resmgr(QVR_API_VERSION, conn, &err) != QVR_API_OK) explainAndExit(err);
    // An error object may be left even after success; deleting null does nothing.
    delete err;
    ResourceManagerApiProcess* api = ResourceManagerApiProcess::theApiProcess;
    // The connection can succeed without a configuration, so this is tested separately before api
    // is used.
    if (!ResourceManagerApiProcess::theConfig || !api) {
        dprintfx(0x83, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        printConfigProblems();
        std::exit(1);
    }
    primary = api->primaryResourceManager();
    if (primary.empty()) {
        dprintfx(3, "%1$s: The resource manager is not defined in the Quovane configuration file.\n", MyName);
        std::exit(1);
    }
    return api;
}

void resourceManagerAnswerUnreadable(const char* cause) {
    dprintfx(0x83, 17, 113, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Quov_resource_mgr", ResourceManagerApiProcess::get_resource_manager().c_str());
    if (cause && *cause) dprintfx(3, "%s.\n", cause);
    std::exit(1);
}

namespace {

// A query's answer asked for, through `get`; its failures end the command.
template <class Get>
void askResourceManager(QvrConnection* conn, QvrQuery** query, int type, int nfilters, qvr_query_filter* filters,
                        const int* attributes, int count, Get get) {
    QvError* err = nullptr;
    if (qvr_query_set(conn, query, type, nfilters, filters, &err) != QVR_API_OK) explainAndExit(err);
    // Without a count the query is left unrestricted, which is what the default arguments of
    // queryResourceManager rely on.
    if (count > 0) qvr_query_set_attributes(*query, attributes, count);
    int rc = get(&err);
    if (rc == QVR_API_COMM_ERROR) {
        // Where it was tried and what failed, as the configuration reader's
        // lines follow 2512-023.
        std::string cause = err ? std::string(err->cause().c_str()) : std::string();
        // The cause was copied into a string above because its text belongs to the object deleted
        // here, and the next call does not return.
        delete err;
        resourceManagerAnswerUnreadable(cause.c_str());
    }
    if (rc != QVR_API_OK) explainAndExit(err);
    delete err;
}

}  // namespace

void** queryResourceManager(QvrConnection* conn, QvrQuery** query, int type, int nfilters, qvr_query_filter* filters,
                            const int* attributes, int count) {
    void** list = nullptr;
    askResourceManager(conn, query, type, nfilters, filters, attributes, count, [&](QvError** err) {
        return qvr_query_get_data(conn, *query, QVR_QUERY_RESOURCE_MANAGER, nullptr, &list, err);
    });
    return list;
}

void queryResourceManagerEach(QvrConnection* conn, QvrQuery** query, int type, int nfilters, qvr_query_filter* filters,
                              const int* attributes, int count, QvrAnswerSink* sink) {
    askResourceManager(conn, query, type, nfilters, filters, attributes, count,
                       [&](QvError** err) { return qvr_query_get_each(conn, *query, sink, err); });
}

int countOf(void** list) {
    // A null list counts as 0, so an answer without data needs no test by the caller.
    int n = 0;
    while (list && list[n]) ++n;
    return n;
}
