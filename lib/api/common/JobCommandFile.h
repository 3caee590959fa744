// The job command file: what a user submits, read into a Job with its steps
// (docs/jobfile.md gives the syntax). qvparseM reads the file as the user
// who runs it (the job's owner is that user); qvparseV checks the job that
// came out.
//
// Results: 0 on success, otherwise one of the JCF_* codes (all from -4 to
// -99, so that a program that exits with the low eight bits of a result
// never collides with its own exit codes); `error` then holds the reason
// ("<file>, line <n>: ..."), one line ending in a newline.
#ifndef QV_JOBCOMMANDFILE_H
#define QV_JOBCOMMANDFILE_H

#include "QvString.h"

class Job;
struct ConfigSettings;

enum {
    JCF_CANNOT_READ = -4,        // the file cannot be opened or read
    JCF_UNKNOWN_KEYWORD = -5,    // a keyword the syntax does not have
    JCF_MISSING_VALUE = -6,      // a keyword without "=" or without a value
    JCF_TOO_MANY_STEPS = -7,     // a step beyond the job's step_count
    JCF_MISPLACED_KEYWORD = -8,  // a job keyword after the first step, a step keyword before it
    JCF_BAD_NUMBER = -9,         // step_count is not a whole number from 1 to 1000
    JCF_NO_STEP = -10,           // the file has no step
    JCF_LINE_TOO_LONG = -11,     // a line longer than JCF_MAX_LINE bytes
    JCF_DUPLICATE = -12,         // a keyword given twice for one job or step, or two steps of one name
    JCF_NO_EXECUTABLE = -20,     // qvparseV: a step without an executable
    JCF_BAD_PATH = -21           // qvparseV: a path of a step that is not absolute
};

constexpr int JCF_MAX_LINE = 4096;

// Parses the file at `path` into a new Job (one reference for the caller in
// *job; null on failure). The job's id is "<schedd_host>.<jobid>", its steps
// "<id>.<n>" from 0; relative paths of a step are taken from `submit_cwd`;
// `executable_name` is the executable of a step that names none (empty:
// none). `version` is the protocol version of the caller (kept for the
// routing of the job), `config` the configuration in force (may be null),
// `remote_submission` 1 when the file came from another machine.
int qvparseM(const char* path, Job** job, int version, int jobid, const char* schedd_host, const ConfigSettings* config,
             string* error, const char* submit_cwd, const char* executable_name, int remote_submission);

// Checks a parsed job: every step has an absolute executable, and every
// path of a step is absolute. 0, or a JCF_* code with the reason in `error`.
int qvparseV(Job* job, const ConfigSettings* config, string* error);

#endif
