// Job command files: each valid file's job, sent through the fast path and
// decoded again, field by field; each invalid file with its own result.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Credential.h"
#include "Job.h"
#include "JobCommandFile.h"
#include "Node.h"
#include "PasswdLookup.h"
#include "QvStream.h"
#include "Records.h"
#include "Step.h"
#include "StepVars.h"
#include "Task.h"
#include "TestSupport.h"

namespace {

// Both the tables and stepsOf() fill this type, so whole lists of steps compare with one
// EXPECT_EQ. The last two fields, exe and args, come from the step's tasks; the others come from
// the step itself and its StepVars.
struct StepWant {
    std::string id, name, job_class, iwd, input, output, error, exe, args;
};

// An empty job_name means the file sets none, and the job is then expected to be named like its
// id, "sub.7".
struct ValidCase {
    std::string name, text;
    std::string job_name;
    std::vector<StepWant> steps;
};

// The job as the schedd gets it: through the fast path into a new object.
Job* roundTrip(Job* job) {
    // The same routeFastPath() call encodes here and decodes below; the stream handed in decides
    // the direction.
    qvtest::Bytes b = qvtest::encodeRecord([&](QvStream& s) { return job->routeFastPath(s); });
    Job* back = Job::make();
    // The caller gets the decoded job with this reference held and must drop it with
    // rel_ref("test").
    back->get_ref("test");
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed decode is only
    // recorded and the half-filled job is still returned.
    EXPECT_EQ(1, qvtest::decodeRecord(b, [&](QvStream& s) { return back->routeFastPath(s); }));
    return back;
}

// Walks steps, nodes and tasks with their cursors and flattens each step to text, in the order the
// job hands its steps out.
std::vector<StepWant> stepsOf(Job* job) {
    std::vector<StepWant> out;
    Job::StepCursor cur;
    for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
        // Nodes and tasks are reached through Step only. For another kind of JobStep the cast
        // gives null, the node loop is skipped, and exe and args stay empty.
        Step* s = dynamic_cast<Step*>(js);
        StepWant w;
        w.id = js->id().c_str();
        w.name = js->name().c_str();
        const StepVars& v = js->stepVars();
        w.job_class = v.jobClass().c_str();
        w.iwd = v.iwd().c_str();
        w.input = v.input().c_str();
        w.output = v.output().c_str();
        w.error = v.error().c_str();
        Step::NodeCursor nc;
        Node::TaskCursor tc;
        for (Node* n = s ? s->getFirstNode(nc) : nullptr; n; n = s->getNextNode(nc))
            for (Task* t = n->getFirstTask(tc); t; t = n->getNextTask(tc)) {
                // Each task overwrites the one before, so a step with several tasks would show
                // only its last one. The files in the table give a step at most one executable.
                w.exe = t->executable().c_str();
                w.args = t->execArgs().c_str();
            }
        out.push_back(w);
    }
    return out;
}

// Must stay in the namespace of StepWant: the vector comparison inside EXPECT_EQ finds it by
// argument-dependent lookup. A field added to the struct has to be added here too, or differences
// in it go unnoticed.
bool operator==(const StepWant& a, const StepWant& b) {
    return a.id == b.id && a.name == b.name && a.job_class == b.job_class && a.iwd == b.iwd && a.input == b.input &&
           a.output == b.output && a.error == b.error && a.exe == b.exe && a.args == b.args;
}

// Googletest uses this to print the steps of a failed comparison; without it they would appear as
// raw bytes.
std::ostream& operator<<(std::ostream& o, const StepWant& s) {
    return o << "{" << s.id << " " << s.name << " class " << s.job_class << " iwd " << s.iwd << " in " << s.input
             << " out " << s.output << " err " << s.error << " exe " << s.exe << " args [" << s.args << "]}";
}

TEST(JobCommandFile, ValidFilesGiveTheirJobOwnedByTheRunningUser) {
    // Relative paths resolve in two stages. With the working directory /sub/dir, "initialdir =
    // work" gives /sub/dir/work, and "input = in" then gives /sub/dir/work/in, while /abs/out is
    // kept. Blanks around a value are dropped ("run.sh  "), but those inside it stay ("-x  1"). A
    // class that is not given becomes No_Class, and steps are numbered from 0.
    const ValidCase cases[] = {
        {"one step, defaults",
         "# a comment\n\nstep = only\nexecutable = /bin/true\n",
         "",
         {{"sub.7.0", "only", "No_Class", "/sub/dir", "", "", "", "/bin/true", ""}}},
        {"two steps, every keyword, relative paths",
         "job_name = pair\nstep_count = 2\n"
         "step = first\n  executable = run.sh  \narguments = -x  1\nclass = small\ninitialdir = work\n"
         "input = in\noutput = /abs/out\nerror = err\ncomment = c\n"
         "step = second\nexecutable = /bin/echo\n",
         "pair",
         {{"sub.7.0", "first", "small", "/sub/dir/work", "/sub/dir/work/in", "/abs/out", "/sub/dir/work/err",
           "/sub/dir/work/run.sh", "-x  1"},
          {"sub.7.1", "second", "No_Class", "/sub/dir", "", "", "", "/bin/echo", ""}}},
        {"executable from the command line",
         "step = s\n",
         "",
         {{"sub.7.0", "s", "No_Class", "/sub/dir", "", "", "", "/sub/dir/a.out", ""}}},
    };
    struct passwd pw;
    std::vector<char> buf;
    ASSERT_EQ(0, getpwuid_qv(getuid(), &pw, buf));
    qvtest::TempDir dir;
    for (const ValidCase& c : cases) {
        std::string path = dir.file("job.cmd");
        qvtest::writeFile(path, c.text);
        Job* job = nullptr;
        string error;
        // Job number 7 and host "sub" make the id "sub.7". "/sub/dir" is the directory relative
        // paths start from, and "a.out" is the executable for a step that names none, as in the
        // third case.
        ASSERT_EQ(0, qvparseM(path.c_str(), &job, 210, 7, "sub", nullptr, &error, "/sub/dir", "a.out", 1))
            << c.name << ": " << error.c_str();
        ASSERT_TRUE(job);
        // Verification must accept the job as well, so a new row has to name an executable that
        // ends up absolute.
        EXPECT_EQ(0, qvparseV(job, nullptr, &error)) << c.name << ": " << error.c_str();
        Job* back = roundTrip(job);
        EXPECT_STREQ("sub.7", back->id().c_str()) << c.name;
        EXPECT_STREQ((c.job_name.empty() ? "sub.7" : c.job_name).c_str(), back->name().c_str()) << c.name;
        EXPECT_EQ(7, back->number()) << c.name;
        EXPECT_STREQ("sub", back->scheddHost().c_str()) << c.name;
        ASSERT_TRUE(back->credential()) << c.name;
        EXPECT_STREQ(pw.pw_name, back->credential()->userName().c_str()) << c.name;
        EXPECT_EQ((int)getuid(), back->credential()->uid()) << c.name;
        EXPECT_EQ((int)getgid(), back->credential()->gid()) << c.name;
        // The decoded copy is compared, not the parsed job, so a field that the fast path loses on
        // either side shows up here.
        EXPECT_EQ(c.steps, stepsOf(back)) << c.name;
        back->rel_ref("test");
        // The test takes no reference on this job itself; it drops the one that came with the job
        // from qvparseM().
        job->rel_ref("test");
    }
}

// Each file must fail in qvparseM() itself. Several rows name no executable and still expect
// another result, because a missing executable is reported only by qvparseV().
TEST(JobCommandFile, InvalidFilesGiveTheirOwnResult) {
    struct Case {
        std::string name, text;
        int rc;
        // Searched for as a substring of the message, so a row can fix just the line number and
        // leave the wording free.
        std::string why;  // part of the reason
    };
    const Case cases[] = {
        {"unknown keyword", "step = a\nexecutable = /bin/true\nwalltime = 5\n", JCF_UNKNOWN_KEYWORD,
         "line 3: unknown keyword \"walltime\""},
        {"keyword without =", "step = a\nexecutable\n", JCF_MISSING_VALUE, "line 2:"},
        {"empty value", "step = a\nclass =  \n", JCF_MISSING_VALUE, "\"class\" has no value"},
        {"step beyond the count", "step_count = 1\nstep = a\nexecutable = /x\nstep = b\n", JCF_TOO_MANY_STEPS,
         "line 4: step \"b\" is beyond the step count 1"},
        {"step keyword before a step", "executable = /bin/true\nstep = a\n", JCF_MISPLACED_KEYWORD, "line 1:"},
        {"job keyword after a step", "step = a\njob_name = x\n", JCF_MISPLACED_KEYWORD, "line 2:"},
        {"count not a number", "step_count = 2x\nstep = a\n", JCF_BAD_NUMBER, "line 1:"},
        {"count zero", "step_count = 0\nstep = a\n", JCF_BAD_NUMBER, "line 1:"},
        {"no step", "# nothing\njob_name = x\n", JCF_NO_STEP, "no step"},
        {"two steps of one name", "step = a\nstep = a\n", JCF_DUPLICATE, "line 2:"},
        {"keyword twice in a step", "step = a\nclass = x\nclass = y\n", JCF_DUPLICATE, "line 3:"},
        {"line too long", "step = a\ncomment = " + std::string(5000, 'c') + "\n", JCF_LINE_TOO_LONG, "line 2:"},
    };
    qvtest::TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir.file("bad.cmd");
        qvtest::writeFile(path, c.text);
        // Starts as a non-null pointer that is never followed, so the null check below proves that
        // a failed parse clears the caller's pointer.
        Job* job = reinterpret_cast<Job*>(1);
        string error;
        EXPECT_EQ(c.rc, qvparseM(path.c_str(), &job, 210, 1, "h", nullptr, &error, "/", "", 1)) << c.name;
        EXPECT_EQ(nullptr, job) << c.name;
        EXPECT_NE(std::string::npos, std::string(error.c_str()).find(c.why)) << c.name << ": " << error.c_str();
    }
    Job* job = nullptr;
    string error;
    // "none" is never written into this fresh directory, so the open has to fail.
    EXPECT_EQ(JCF_CANNOT_READ, qvparseM(dir.file("none").c_str(), &job, 210, 1, "h", nullptr, &error, "/", "", 1));
}

// Parsing must succeed in all three cases and only qvparseV() gives the verdict. The command-line
// executable is passed as an empty string, so no default hides a missing one.
TEST(JobCommandFile, VerificationWantsAnAbsoluteExecutable) {
    qvtest::TempDir dir;
    struct Case {
        std::string text, cwd;
        int rc;
    } cases[] = {
        {"step = a\n", "/d", JCF_NO_EXECUTABLE},           // no executable at all
        {"step = a\nexecutable = x\n", "", JCF_BAD_PATH},  // relative, no directory to take it from
        {"step = a\nexecutable = /x\n", "", 0},
    };
    for (const Case& c : cases) {
        qvtest::writeFile(dir.file("v.cmd"), c.text);
        Job* job = nullptr;
        string error;
        ASSERT_EQ(0, qvparseM(dir.file("v.cmd").c_str(), &job, 210, 1, "h", nullptr, &error, c.cwd.c_str(), "", 1));
        EXPECT_EQ(c.rc, qvparseV(job, nullptr, &error)) << c.text;
        // A failed verification leaves the job with the caller, so it is released whatever the
        // result was.
        job->rel_ref("test");
    }
}

}  // namespace
