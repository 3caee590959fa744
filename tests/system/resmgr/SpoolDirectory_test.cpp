// The spool directory must be an absolute path: an empty or relative SPOOL
// refuses the start with a message and a non-zero status.
#include <gtest/gtest.h>

#include <string>

#include "ResMgrTestSupport.h"

namespace {

TEST(SpoolDirectory, ARelativeOrEmptySpoolRefusesTheStart) {
    for (const char* spool : {"spool", ""}) {
        SCOPED_TRACE(std::string("SPOOL = \"") + spool + "\"");
        rmtest::ResMgrDaemon rm;
        rm.writeConfig({}, std::string("SPOOL = ") + spool + "\n");
        rm.start();
        int status = rm.waitExit(20000);
        EXPECT_GT(status, 0);
        EXPECT_TRUE(rm.waitFor("is not an absolute path; the daemon does not start.", 1, 5000))
            << rm.log() << qvtest::readFile(rm.dir.file("daemon.out.1"));
        // On its standard error as well: the log may be another daemon's.
        EXPECT_NE(std::string::npos, qvtest::readFile(rm.dir.file("daemon.out.1"))
                                         .find("is not an absolute path; the daemon does not start."));
    }
}

}  // namespace
