// Command utilities every command compiles in: the column records of the
// tabular listings and their cell routines, the word-list collectors of the
// option values, the job and step id lists, the query levels of the machine
// status command and the central manager record file. All are plain
// functions; messages name the program `MyName`, which each command sets.
#ifndef QV_CMDUTIL_H
#define QV_CMDUTIL_H

#include <cstdio>

#include "QvString.h"
#include "QvTextUtil.h"

// The program name every command message begins with.
extern char* MyName;

class QvError;
class QvrConnection;
class QvrQuery;
class QvrAnswerSink;
struct qvr_query_filter;

// Prints the error object (when there is one) and ends the command with 1.
[[noreturn]] void explainAndExit(QvError* err);

class ResourceManagerApiProcess;
// Connects the command to the resource manager's interface and reads its
// configuration: the interface process, with `primary` the first resource
// manager candidate. The command ends with 1 when the interface cannot be
// opened (its error), when no configuration was read ("2512-023 Could not
// obtain configuration data." and the reader's lines) or when no resource
// manager is defined.
ResourceManagerApiProcess* connectResourceManager(QvrConnection** conn, string& primary);

// Ends the command as for a resource manager's answer that cannot be read:
// 2512-301 naming the daemon and the host asked, then the `cause` line when
// one is given (where the daemon was looked for and what failed), exit
// status 1.
[[noreturn]] void resourceManagerAnswerUnreadable(const char* cause = nullptr);

// One query of the resource manager: the data list, or the command ends
// (2512-301 naming the daemon and host when the answer cannot be received,
// the error object otherwise).
// With `attributes` (count ids) the objects carry only those attributes.
void** queryResourceManager(QvrConnection* conn, QvrQuery** query, int type, int nfilters, qvr_query_filter* filters,
                            const int* attributes = nullptr, int count = 0);

// The same query with its answer handed to `sink` object by object as it is
// decoded (job and machine queries); the command ends as above on failure.
void queryResourceManagerEach(QvrConnection* conn, QvrQuery** query, int type, int nfilters, qvr_query_filter* filters,
                              const int* attributes, int count, QvrAnswerSink* sink);

// The number of objects in a null-terminated list.
int countOf(void** list);

// One column of a tabular listing. `width` > 0: cells are padded and cut to
// exactly that many characters; < 0: padded to the magnitude, never cut;
// 0: written unchanged.
struct DISPLAY_RECORD {
    const char* title;  // default title (when the catalogue has none)
    int title_set_number;
    int title_msg_number;
    int width;
};

enum AdjustType { LEFT_ADJUSTED = 0, RIGHT_ADJUSTED = 1 };

// What one call of a listing's display routine is asked to do.
enum ShowTypes { SHOW_HEADER = 1, SHOW_SEPARATOR = 2, SHOW_INFO = 4, SHOW_SIZING = 8 };

enum QueryLevel {
    CLUSTER_LEVEL = 0,
    MACHINE_GROUP_LEVEL = 1,
    MACHINE_LEVEL = 2,
    ACROSS_SUPER_LEVEL = 3,
    SUPER_LEVEL = 4
};

// ---- column records
void set_disp_rec(DISPLAY_RECORD* rec, const char* title, int set, int number, int width);
// Widens the column to the text (a width of 0 counts as positive).
void resize_disp_rec(DISPLAY_RECORD* rec, const char* text);
void resize_disp_rec(DISPLAY_RECORD* rec, int n);
// `out` becomes the text formatted to the column (NULL prints empty).
void print_with_width(string& out, DISPLAY_RECORD* rec, const char* text, AdjustType adjust);
// The same text appended to `out`.
void append_with_width(string& out, DISPLAY_RECORD* rec, const char* text, AdjustType adjust);
// `out` becomes `separator` repeated |width| times, at least once.
void print_separator(string& out, DISPLAY_RECORD* rec, const char* separator);

// ---- word collectors. The cursor points into a NULL-ended word array; the
// words up to the next one beginning with "-" are taken and the cursor moves
// past them. Results are NULL-ended heap arrays of heap strings that the
// caller frees (free_string_list); NULL when the cursor is at the end or
// memory runs out (reported).
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);
// With `complete` 1 each name is first completed by adjustHostName.
char** GetHosts(char*** cursor, int complete);
char** GetHosts2(char*** cursor, int* count);
// Job and step ids (an at-sign and what follows it are ignored); the array
// ends with an entry whose cluster is 0. 1 done, 0 failed (reported).
int GetProcs2(char*** cursor, PROC_ID** list, int* count);
// Every following word, options included, without cutting at an at-sign.
int GetProcs(char*** cursor, PROC_ID** list);
// Frees a NULL-ended list of heap strings and the list.
void free_string_list(char** list);

// ---- id lists: "host.job" for whole jobs, "host.job.step" for steps.
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs);
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);

// ---- query levels: "CLUSTER", "MACHINE_GROUP", "MACHINE", "ACROSS_SUPER",
// "SUPER" (case ignored). 0 when the current word names one (level set),
// else 1 (level unchanged).
int parseQueryLevel(char*** cursor, QueryLevel& level);
// The same from the environment variable QUOV_STATUS_LEVEL.
void initialQueryLevel(QueryLevel& level);

// ---- after "2512-023 Could not obtain configuration data.": the
// configuration reader's lines (file, line and reason) saying why.
void printConfigProblems();

// ---- central manager record file "Quov_CM" in `directory`.
FILE* OpenCmFile(const char* directory, const char* mode);
char* ReadCmRec(const char* directory);

#endif
