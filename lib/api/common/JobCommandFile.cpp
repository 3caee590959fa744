/*
 * Turns a job command file into a Job in two passes. The first reads line by line into plain
 * StepText records and stops at the first error, so no Job exists until the whole text has been
 * accepted. The second builds the Job from these records, resolving relative paths on the way.
 * qvparseV is a separate check on the finished Job, and it catches what the parser lets through,
 * such as a step without an executable or a path that is still relative.
 */
#include "JobCommandFile.h"

#include <ctype.h>
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Credential.h"
#include "Job.h"
#include "Node.h"
#include "PasswdLookup.h"
#include "RefHold.h"
#include "Step.h"
#include "StepVars.h"
#include "Task.h"

namespace {

const char* const WHO = "qvparseM";

// The text of one step as written, before defaults and directories are applied; an empty member
// means that the keyword was not given, since the parser refuses empty values.
struct StepText {
    std::string name, executable, arguments, job_class, initialdir, input, output, error, comment;
    std::vector<std::string> given;  // keywords seen in this step
};

struct StepKeyword {
    const char* name;
    std::string StepText::*member;
};

// Maps each step keyword to the member that stores its value. A new keyword with plain text needs
// a member and a row here, then a use where the Step is built.
const StepKeyword kStepKeywords[] = {
    {"executable", &StepText::executable}, {"arguments", &StepText::arguments}, {"class", &StepText::job_class},
    {"initialdir", &StepText::initialdir}, {"input", &StepText::input},         {"output", &StepText::output},
    {"error", &StepText::error},           {"comment", &StepText::comment},
};

// Strips blanks, tabs and carriage returns, so lines ending in CR LF parse like the others once
// the newline is removed.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// Fills the reason if the caller wants one and returns the code unchanged, so that an error can be
// reported and returned in one statement.
int fail(string* error, const char* path, int line, int code, const std::string& why) {
    if (error) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "%s, line %d: %s\n", path, line, why.c_str());
        *error = text;
    }
    return code;
}

// Puts a relative path under dir: "/home/u" and "out" give "/home/u/out". An empty path stays
// empty rather than becoming the directory, so a file that was not given remains recognizable.
std::string inDir(const std::string& dir, const std::string& p) {
    if (p.empty() || p[0] == '/' || dir.empty()) return p;
    return dir + (dir[dir.size() - 1] == '/' ? "" : "/") + p;
}

// The running user as the job's owner.
Credential* runningUser() {
    // These are the real ids, not the effective ones, so a set-user-id program still records the
    // user who started it.
    uid_t uid = getuid();
    gid_t gid = getgid();
    struct passwd pw;
    std::vector<char> buf;
    std::string user = getpwuid_qv(uid, &pw, buf) == 0 ? pw.pw_name : std::to_string(uid);
    std::string group = std::to_string(gid);
    std::vector<char> gbuf(1024);
    struct group gr, *found = nullptr;
    // ERANGE means that the buffer is too small for the group entry. It doubles from 1024 bytes,
    // so the eighth and last try has 131072; if no entry is found, the group keeps its number as
    // text.
    for (int i = 0; i < 8; ++i) {
        int rc = getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found);
        if (rc != ERANGE) break;
        gbuf.resize(gbuf.size() * 2);
    }
    if (found) group = found->gr_name;
    return new Credential(user.c_str(), (int)uid, group.c_str(), (int)gid);
}

}  // namespace

int qvparseM(const char* path, Job** job, int, int jobid, const char* schedd_host, const ConfigSettings*, string* error,
             const char* submit_cwd, const char* executable_name, int) {
    // Cleared first, so that every early return leaves the caller with a null job.
    if (job) *job = nullptr;
    if (error) *error = string();
    FILE* f = path ? fopen(path, "re") : nullptr;
    if (!f) return fail(error, path ? path : "", 0, JCF_CANNOT_READ, std::string("cannot be read: ") + strerror(errno));

    std::string job_name;
    int step_count = 0;  // 0: not given
    bool name_given = false;
    std::vector<StepText> steps;
    std::vector<char> raw(JCF_MAX_LINE + 2);
    int lineno = 0;
    int rc = 0;
    while (rc == 0 && fgets(raw.data(), (int)raw.size(), f)) {
        ++lineno;
        size_t len = strlen(raw.data());
        if (len > JCF_MAX_LINE || (len == JCF_MAX_LINE + 1 && raw[len - 1] != '\n')) {
            rc = fail(error, path, lineno, JCF_LINE_TOO_LONG, "the line is too long");
            break;
        }
        std::string line(raw.data(), len);
        if (!line.empty() && line[line.size() - 1] == '\n') line.erase(line.size() - 1);
        std::string t = trim(line);
        // A "#" starts a comment only as the first character of the trimmed line; later in a line
        // it belongs to the value.
        if (t.empty() || t[0] == '#') continue;
        // Only the first "=" separates, so "arguments = a=b" gives the value "a=b".
        size_t eq = t.find('=');
        std::string key = trim(eq == std::string::npos ? t : t.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : trim(t.substr(eq + 1));

        const StepKeyword* sk = nullptr;
        for (const StepKeyword& k : kStepKeywords)
            if (key == k.name) sk = &k;
        bool job_key = key == "job_name" || key == "step_count";
        // This test comes before the one for a missing value, so an unknown word without "=" is
        // reported as an unknown keyword. The comparison is exact, including case.
        if (!sk && !job_key && key != "step") {
            rc = fail(error, path, lineno, JCF_UNKNOWN_KEYWORD, "unknown keyword \"" + key + "\"");
            break;
        }
        if (eq == std::string::npos || value.empty()) {
            rc = fail(error, path, lineno, JCF_MISSING_VALUE, "the keyword \"" + key + "\" has no value");
            break;
        }
        if (job_key) {
            if (!steps.empty()) {
                rc = fail(error, path, lineno, JCF_MISPLACED_KEYWORD, "\"" + key + "\" after the first step");
                break;
            }
            if (key == "job_name") {
                if (name_given) {
                    rc = fail(error, path, lineno, JCF_DUPLICATE, "\"job_name\" is given twice");
                    break;
                }
                name_given = true;
                job_name = value;
            } else {
                // Zero can stand for "not given" because the accepted values start at 1.
                if (step_count) {
                    rc = fail(error, path, lineno, JCF_DUPLICATE, "\"step_count\" is given twice");
                    break;
                }
                char* end = nullptr;
                // strtol sets errno on overflow but does not clear it, so an old error would
                // otherwise reject a good number.
                errno = 0;
                long n = strtol(value.c_str(), &end, 10);
                // The end pointer rejects trailing text such as "5x", and the digit test rejects a
                // sign such as "+5", which strtol would accept.
                if (errno || !end || *end || n < 1 || n > 1000 || !isdigit((unsigned char)value[0])) {
                    rc = fail(error, path, lineno, JCF_BAD_NUMBER, "\"step_count\" is not a number from 1 to 1000");
                    break;
                }
                step_count = (int)n;
            }
            continue;
        }
        if (key == "step") {
            // With a count of 2, the third step arrives when two are stored and is refused. The
            // count is an upper limit here: fewer steps pass.
            if (step_count && (int)steps.size() >= step_count) {
                rc = fail(error, path, lineno, JCF_TOO_MANY_STEPS,
                          "step \"" + value + "\" is beyond the step count " + std::to_string(step_count));
                break;
            }
            for (const StepText& s : steps)
                if (s.name == value) rc = fail(error, path, lineno, JCF_DUPLICATE, "two steps named \"" + value + "\"");
            // The loop above only sets rc; this test is what leaves the reading loop before the
            // duplicate step is stored.
            if (rc) break;
            steps.emplace_back();
            steps.back().name = value;
            continue;
        }
        if (steps.empty()) {
            rc = fail(error, path, lineno, JCF_MISPLACED_KEYWORD, "\"" + key + "\" before the first step");
            break;
        }
        StepText& s = steps.back();
        for (const std::string& g : s.given)
            if (g == key) rc = fail(error, path, lineno, JCF_DUPLICATE, "\"" + key + "\" is given twice in the step");
        if (rc) break;
        s.given.push_back(key);
        // sk cannot be null here: unknown keywords have left the loop, and the job keywords and
        // "step" have been handled above.
        s.*(sk->member) = value;
    }
    // fgets returns null both at the end of the file and on a read error. The stream must be asked
    // before it is closed, or a partly read file would pass as a complete one.
    if (rc == 0 && ferror(f)) rc = fail(error, path, lineno, JCF_CANNOT_READ, "cannot be read");
    fclose(f);
    if (rc != 0) return rc;
    if (steps.empty()) return fail(error, path, lineno, JCF_NO_STEP, "the file has no step");

    std::string cwd = submit_cwd ? submit_cwd : "";
    std::string host = schedd_host ? schedd_host : "";
    std::string id = host + "." + std::to_string(jobid);
    RefHold<Job> j(Job::make(), WHO);
    j->id(id.c_str());
    // A job without a name of its own is named after its id.
    j->name((job_name.empty() ? id : job_name).c_str());
    j->number(jobid);
    j->scheddHost(host.c_str());
    j->submitHost(host.c_str());
    j->queueDate(time(nullptr));
    RefHold<Credential> owner(runningUser(), WHO);
    j->credential(owner.get());
    for (size_t i = 0; i < steps.size(); ++i) {
        const StepText& st = steps[i];
        RefHold<Step> s(Step::make(), WHO);
        s->id((id + "." + std::to_string(i)).c_str());
        s->name(st.name.c_str());
        s->number((int)i);
        StepVars& v = s->stepVars();
        v.jobClass((st.job_class.empty() ? std::string("No_Class") : st.job_class).c_str());
        // The initial directory is resolved against the submit directory, and the other paths
        // against the result: with "/home/u", initialdir "run" and output "out", the output is
        // "/home/u/run/out". If the submit directory is empty, relative paths stay relative and
        // qvparseV refuses them.
        std::string iwd = st.initialdir.empty() ? cwd : inDir(cwd, st.initialdir);
        v.iwd(iwd.c_str());
        v.input(inDir(iwd, st.input).c_str());
        v.output(inDir(iwd, st.output).c_str());
        v.error(inDir(iwd, st.error).c_str());
        v.comment(st.comment.c_str());
        // Each step gets exactly one node with one task, which carries the executable and its
        // arguments.
        RefHold<Node> node(Node::make(), WHO);
        node->name("node0");
        RefHold<Task> task(Task::make(), WHO);
        std::string exe = st.executable.empty() && executable_name ? std::string(executable_name) : st.executable;
        task->executable(inDir(iwd, exe).c_str());
        task->execArgs(st.arguments.c_str());
        node->addTask(task.get());
        s->addNode(node.get());
        j->addStep(s.get());
    }
    // Passes the reference held here to the caller.
    if (job) *job = j.release();
    return 0;
}

int qvparseV(Job* job, const ConfigSettings*, string* error) {
    if (error) *error = string();
    if (!job) return JCF_NO_STEP;
    Job::StepCursor cur;
    for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
        // Job steps of another class than Step are passed over unchecked.
        Step* s = dynamic_cast<Step*>(js);
        if (!s) continue;
        Node::TaskCursor tc;
        std::string exe;
        Step::NodeCursor nc;
        // Keeps the last executable that is not empty among the step's tasks. In a job from
        // qvparseM there is one task, so this is its executable.
        for (Node* n = s->getFirstNode(nc); n; n = s->getNextNode(nc))
            for (Task* t = n->getFirstTask(tc); t; t = n->getNextTask(tc))
                if (!t->executable().empty()) exe = t->executable().c_str();
        auto why = [&](int code, const std::string& text) {
            if (error) {
                string msg;
                dprintfToBuf(msg, D_ALWAYS | D_NOHEADER, "step %s: %s\n", s->name().c_str(), text.c_str());
                *error = msg;
            }
            return code;
        };
        if (exe.empty()) return why(JCF_NO_EXECUTABLE, "no executable");
        const StepVars& v = s->stepVars();
        // Empty paths pass, since input, output and error are optional. The first relative path
        // ends the whole check, so the reason names one path of one step.
        for (const char* p : {exe.c_str(), v.iwd().c_str(), v.input().c_str(), v.output().c_str(), v.error().c_str()})
            if (p[0] && p[0] != '/') return why(JCF_BAD_PATH, std::string("the path ") + p + " is not absolute");
    }
    return 0;
}
