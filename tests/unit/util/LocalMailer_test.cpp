#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "LocalMailer.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

// A stand-in mail program in the test's directory: it writes its arguments,
// one a line, to "argv" and its standard input to "stdin", then exits with
// the status given. The log is captured.
class MailerTest : public ::testing::Test {
protected:
    void SetUp() override {
        program = dir.file("sendmail");
        writeProgram(0);
        LocalMailer::setMailProgram(program.c_str());
    }
    void writeProgram(int status, bool read_input = true) {
        qvtest::writeFile(program, "#!/bin/sh\n"
                                   "d=$(dirname \"$0\")\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/argv\"\n" +
                                       std::string(read_input ? "cat > \"$d/stdin\"\n" : "") + "exit " +
                                       std::to_string(status) + "\n");
        chmod(program.c_str(), 0755);
    }
    std::string log() { return capture.text(); }

    qvtest::LogCapture capture{D_ALWAYS};
    qvtest::TempDir dir;
    std::string program;
};

}  // namespace

TEST_F(MailerTest, RunsTheMailProgramWithRecipientsAsArgumentsAndTheMessageOnInput) {
    LocalMailer mail;
    EXPECT_EQ(mail.initialize("root admin2 ", "", "Quovane Problem\n"), 0);
    mail.append_line("%s", "HELP!\n\n");
    mail.append_line("The Quov_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n", "node01", 12,
                     "Quov_startd");
    mail.append_line("%s", ".\nQuovane will be terminated.\n");
    EXPECT_EQ(mail.send(), 0) << log();
    EXPECT_EQ(qvtest::readFile(dir.file("argv")), "-oi\nroot\nadmin2\n");
    EXPECT_EQ(qvtest::readFile(dir.file("stdin")),
              "To: root, admin2\n"
              "Subject: Quovane Problem\n"
              "\n"
              "HELP!\n\n"
              "The Quov_master Daemon on [node01] has exceeded 12 restarts/hour for [Quov_startd]\n"
              ".\nQuovane will be terminated.\n");
}

// Recipients are never seen by a shell, and a word that would be an option
// of the mail program is left out; header texts stay on one line.
TEST_F(MailerTest, RecipientsAndHeadersCannotInject) {
    LocalMailer mail;
    std::string marker = dir.file("pwned");
    std::string evil = "$(touch${IFS}" + marker + ")";
    EXPECT_EQ(mail.initialize((evil + " -oQ/tmp,ops").c_str(), "quov\nBcc: x", "Subject\r\nBcc: everyone"), 0);
    EXPECT_EQ(mail.recipientCount(), 2);
    mail.append_line("body\n");
    EXPECT_EQ(mail.send(), 0) << log();
    EXPECT_EQ(access(marker.c_str(), F_OK), -1);
    EXPECT_EQ(qvtest::readFile(dir.file("argv")), "-oi\n" + evil + "\nops\n");
    EXPECT_EQ(qvtest::readFile(dir.file("stdin")),
              "To: " + evil + ", ops\nFrom: quov Bcc: x\nSubject: Subject  Bcc: everyone\n\nbody\n");
    EXPECT_NE(log().find("-oQ/tmp"), std::string::npos);
}

TEST_F(MailerTest, FailuresAreLoggedAndReported) {
    struct Case {
        const char* what;
        int status;
        bool read_input;
        bool missing;
        const char* to;
    } cases[] = {
        {"program missing", 0, true, true, "root"},
        {"program fails", 75, true, false, "root"},
        {"program does not read the message", 0, false, false, "root"},
        {"no recipient", 0, true, false, " , "},
    };
    for (const Case& c : cases) {
        capture.clear();
        if (c.missing)
            LocalMailer::setMailProgram(dir.file("no-sendmail").c_str());
        else
            LocalMailer::setMailProgram(program.c_str());
        writeProgram(c.status, c.read_input);
        LocalMailer mail;
        mail.initialize(c.to, "", "Quov Region Notification");
        // Larger than a pipe holds, so a program that does not read cannot
        // take it all.
        std::string line(1023, 'x');
        for (int i = 0; i < 1024; ++i) mail.append_line("%s\n", line.c_str());
        EXPECT_EQ(mail.send(), -1) << c.what;
        EXPECT_NE(log().find("not sent"), std::string::npos) << c.what << ": " << log();
        if (c.missing) {
            EXPECT_NE(log().find("no-sendmail"), std::string::npos) << log();
        }
    }
}
