// Text and host-name routines of the commands and the client interface.
// Every routine accepts NULL where a text is expected and treats it as the
// empty text unless it says otherwise.
#ifndef QV_QVTEXTUTIL_H
#define QV_QVTEXTUTIL_H

#include <ctime>

#include "QvString.h"
#include "Vector.h"

// A heap copy (malloc) of `s`; NULL for NULL or when memory runs out.
char* strdupx(const char* s);
// strcmp with NULL taken as the empty text.
int strcmpx(const char* a, const char* b);
// Comparison ignoring case (ASCII), NULL taken as the empty text.
int stricmp(const char* a, const char* b);

// Cuts a host name at its first dot, in place, and returns it; a numeric
// address (digits, dots and colons only) is left whole. NULL gives NULL.
char* trim_domain(char* name);
// The full name the cluster uses for a host: the name of the machine the
// registry knows under it (short and full names match), else the resolver's
// canonical name for a name without a dot, else the name unchanged.
string adjustHostName(const char* name);

// 0 when `word` holds only ASCII characters, 1 when it holds another byte.
// `program` names the caller for the debug trace.
int nls_verify_string(const char* program, const char* word);
// Checks argv[0] to argv[argc-1] in order with nls_verify_string and returns
// the first non-zero result; 0 when every word passes.
int NLS_CommandLineCheck(int argc, char** argv, const char* program);

// Buffer size NLS_Time_r needs.
enum { NLS_TIME_BUFSIZE = 64 };
// The local time of `t` ("Mon Dec 21 05:17:10 2026") in `buffer` (at least
// NLS_TIME_BUFSIZE bytes); returns `buffer`.
char* NLS_Time_r(char* buffer, time_t t);

// The entries of `list` joined with `separator` into a heap text (malloc)
// owned by the caller. With `limit` above 0 the text never exceeds `limit`
// characters: joining stops before the first entry that would pass it. No
// list gives NULL; an empty list the empty text.
char* VectorStringToChar4(const Vector<string>* list, const char* separator, int limit);

// A parsed job or step id. `cluster` is the job number (0 ends an array of
// ids), `proc` the step number or -1 for the whole job, `from_host` the
// scheduling host (owned by the parser).
struct PROC_ID {
    int cluster;
    int proc;
    char* from_host;
};

// Parses "host.job.step" or "host.job" (the host may hold dots itself; a
// missing host is the local host; a missing step gives -1). Returns the id
// in storage of the calling thread, valid until its next call, or NULL when
// the text is not an id. The host texts live as long as the process.
PROC_ID* ConvertToProcId(const char* text);

#endif
