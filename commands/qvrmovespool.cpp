// qvrmovespool: moves the job records of a spool directory to the schedd of
// another machine.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "AdminPrivilege.h"
#include "CommandKit.h"
#include "Dprintf.h"
#include "QvGetOpt.h"
#include "QvrAdminApi.h"
#include "VersionLine.h"

namespace {

const char* const MyName = "qvrmovespool";

[[noreturn]] void finish(int status) {
    cmdkit::releasePrinters();
    exit(status);
}

void usageLine() {
    dprintfx(0x83, 1, 42, "Usage: %1$s", MyName);
    dprintfx(0x83, 1, 45, " {");
    dprintfx(0x83, 1, 49, " -?");
    dprintfx(0x83, 1, 48, " |");
    dprintfx(0x83, 1, 47, " -H");
    dprintfx(0x83, 1, 48, " |");
    dprintfx(0x83, 1, 50, " -v");
    dprintfx(0x83, 1, 48, " |");
    dprintfx(0x83, 1, 43, " [");
    dprintfx(0x83, 1, 83, " -d");
    dprintfx(0x83, 1, 158, " directory");
    dprintfx(0x83, 1, 44, " ]");
    dprintfx(0x83, 1, 87, " -h");
    dprintfx(0x83, 1, 157, " hostname");
    dprintfx(0x83, 1, 46, " }");
    dprintfx(3, "\n");
}

[[noreturn]] void usage(int status) {
    cmdkit::toOutput();
    usageLine();
    finish(status);
}

[[noreturn]] void help() {
    cmdkit::toOutput();
    usageLine();
    dprintfx(3, "\n");
    cmdkit::printCommonHelp();
    dprintfx(0x83, 1, 83, " -d");
    dprintfx(0x83, 1, 158, " directory");
    dprintfx(0x83, 1, 159, "\n\n     Specifies a directory name.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 87, " -h");
    dprintfx(0x83, 1, 157, " hostname");
    dprintfx(0x83, 1, 160, "\n\n     Specifies a single hostname.");
    dprintfx(3, "\n\n");
    finish(0);
}

// Handed to qvr_move_spool as its callback for reporting a job's result. It is entered with
// printing set to the error stream, as main arranged, switches to the stream each message needs,
// and restores the error stream before returning.
void qv_print_job_status(char* job_id, int result, QvError* m) {
    // qvr_error takes the address of the pointer, so it is given this local one and the parameter
    // m stays unchanged.
    QvError* e = m;
    if (result == 0) {
        cmdkit::toOutput();
        free(qvr_error(&e, QVR_ERROR_PRINT_STDOUT));
    } else {
        cmdkit::toErrors();
        free(qvr_error(&e, QVR_ERROR_PRINT_STDERR));
        // A failed job gets two messages: the error text on the error stream above, and this plain
        // line on standard output among the progress lines.
        cmdkit::toOutput();
        dprintfx(0x83, 60, 4, "The records for job %1$s were not transferred.\n", job_id);
    }
    cmdkit::toErrors();
}

}  // namespace

int main(int argc, char** argv) {
    AdminPrivilege::begin();
    cmdkit::setProgram(MyName);
    cmdkit::openOutput(MyName, false);
    cmdkit::openErrors(MyName, 0x80000000ULL);
    cmdkit::toOutput();
    cmdkit::checkCommandLine(argc, argv, 1);
    std::string host, dir;
    QvGetOpt opts(argc, argv, "?Hqvh:d:");
    for (int c; (c = opts.next()) != QvGetOpt::END;) {
        switch (c) {
        case 'h':
            if (!opts.value()) usage(1);
            host = opts.value();
            break;
        case 'd':
            if (!opts.value()) usage(1);
            dir = opts.value();
            break;
        // Accepted without any effect, so that command lines using it do not end in the usage
        // message.
        case 'q': break;
        case 'v': printVersionLine(MyName); finish(0);
        case 'H': help();
        // A request for usage exits with 0, whereas an unknown option or a missing value exits
        // with 1.
        case '?': usage(0);
        default: usage(1);
        }
    }
    // The host is required, while the directory falls back to the current one below.
    if (host.empty()) usage(1);
    if (dir.empty()) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) {
            char text[129];
            // The system's text is copied into a fixed buffer and cut at 128 characters before it
            // goes into the message.
            snprintf(text, sizeof text, "%s", strerror(errno));
            dprintfx(0x83, 2, 58, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", MyName, text);
            finish(1);
        }
        dir = cwd;
    }
    dprintfx(0x83, 60, 1, "The job spool records in %1$s are being moved to %2$s.\n", dir.c_str(), host.c_str());
    // Switched only after the opening line has gone to standard output; the callback counts on
    // this setting during the move.
    cmdkit::toErrors();
    QvrConnection* conn = nullptr;
    QvError* err = nullptr;
    int rc = qvr_init_resmgr(QVR_API_VERSION, &conn, &err);
    // The move needs the connection, so it is skipped when that failed. It stores its result in
    // the same rc, which lets the tests below cover both steps.
    if (rc == QVR_API_OK) {
        // The parameter structure holds plain char pointers, hence the casts. They point into host
        // and dir, which stay unchanged and alive until the call returns.
        char* hosts[] = {const_cast<char*>(host.c_str()), nullptr};
        qvr_move_spool_param p = {hosts, const_cast<char*>(dir.c_str()), QVR_MOVE_SPOOL_JOBS};
        qvr_move_spool_param* params[] = {&p, nullptr};
        rc = qvr_move_spool(conn, params, qv_print_job_status, &err);
    }
    cmdkit::toOutput();
    if (rc == QVR_API_OK) {
        dprintfx(0x83, 60, 3, "The transfer is complete.\n");
    } else if (err) {
        err->explain(1);
    }
    delete err;
    // The release gets an error object of its own, so that a problem there cannot alter the
    // outcome of the move. It is deleted without being printed.
    QvError* ferr = nullptr;
    if (conn) qvr_free_resmgr(&conn, &ferr);
    delete ferr;
    // The status follows the result of the whole call; the callback reports single jobs but does
    // not change rc itself.
    finish(rc == QVR_API_OK ? 0 : 1);
}
