// qvrclusterauth: creates the cluster's authentication material (-k).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "CommandKit.h"
#include "Dprintf.h"
#include "QvrAdminApi.h"
#include "VersionLine.h"

namespace {

const char* const MyName = "qvrclusterauth";

void usageLine() {
    dprintfx(0x83, 1, 42, "Usage: %1$s", MyName);
    dprintfx(0x83, 1, 45, " {");
    dprintfx(0x83, 1, 49, " -?");
    dprintfx(0x83, 1, 48, " |");
    dprintfx(0x83, 1, 47, " -H");
    dprintfx(0x83, 1, 48, " |");
    dprintfx(0x83, 1, 50, " -v");
    dprintfx(0x83, 1, 48, " |");
    dprintfx(0x83, 1, 131, "-k");
    dprintfx(0x83, 1, 46, " }");
    dprintfx(3, "\n");
}

[[noreturn]] void finish(int status) {
    cmdkit::releasePrinters();
    exit(status);
}

[[noreturn]] void usage(int status) {
    usageLine();
    finish(status);
}

[[noreturn]] void help() {
    usageLine();
    dprintfx(3, "\n");
    cmdkit::printCommonHelp();
    dprintfx(3, " ");
    dprintfx(0x83, 1, 131, "-k");
    dprintfx(0x83, 56, 5,
             "  Creates a public and private key, a security certificate,\n     and a directory for authorized keys.");
    dprintfx(3, "\n\n");
    finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    cmdkit::setProgram(MyName);
    cmdkit::openOutput(MyName, false);
    cmdkit::openErrors(MyName, 0x80000000ULL);
    cmdkit::toOutput();
    cmdkit::checkCommandLine(argc, argv, 1);
    cmdkit::checkCommandLine(argc, argv, 1);
    // Handled before getopt, which returns '?' for this option and for unknown ones alike; the
    // loop below ends with status 1 for both, and here the status is 0.
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "-?", 2) == 0) usage(0);
    int k = 0, c;
    // Silences getopt's own messages, so a bad option prints just the usage line.
    opterr = 0;
    while ((c = getopt(argc, argv, "v?Hk")) != -1) {
        switch (c) {
        case 'k': ++k; break;
        case 'v': printVersionLine(MyName); finish(0);
        case 'H': help();
        default: usage(1);
        }
    }
    // The option is counted, not flagged, so "-k -k" is refused as well as no -k. Leftover words
    // are refused too: with "-k x" optind is 2 and argc is 3.
    if (k != 1 || optind < argc) usage(1);
    qvr_cluster_auth_param p = {QVR_CLUSTER_AUTH_GENKEY};
    // The interface takes a list of parameter pointers ended by null.
    qvr_cluster_auth_param* params[] = {&p, nullptr};
    QvError* err = nullptr;
    // Printing goes to the error stream during the call and is switched back before the result is
    // shown.
    cmdkit::toErrors();
    int rc = qvr_cluster_auth(QVR_API_VERSION, params, &err);
    cmdkit::toOutput();
    // The returned message text is freed here, and free accepts null if there is none.
    free(qvr_error(&err, QVR_ERROR_PRINT_STDOUT));
    delete err;
    finish(rc == QVR_API_OK ? 0 : 1);
}
