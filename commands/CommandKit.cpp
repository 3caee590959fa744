// The printers, the command-line check, the declared conflicts and the
// clean-up shared by the commands.
#include "CommandKit.h"

#include <cstdio>
#include <cstdlib>

#include "Catalog.h"
#include "Dprintf.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvTextUtil.h"
#include "RefHold.h"

namespace cmdkit {

namespace {

// The references on the printers the kit opened. The holder lives until
// the run's regular end (releasePrinters); a command that exits on the way
// leaves the printers to the end of the process, where they still print.
struct Printers {
    RefHold<Printer> out;
    RefHold<Printer> errors;
};
// Null before the first printer is opened and again after releasePrinters; toErrors and toOutput
// leave the default printer alone in that state.
Printers* printers = nullptr;
const char* program = "";

Printers& held() {
    if (!printers) printers = new Printers;
    return *printers;
}

}  // namespace

void setProgram(const char* name) { program = name ? name : ""; }

Printer* openOutput(const char* owner, bool buffered) {
    PrinterToStdout* to_stdout = new PrinterToStdout(stdout, "stdout");
    if (buffered) {
        // Static because stdout goes on using this memory after the function returns. setvbuf also
        // has to come before anything is written to the stream.
        static char buffer[64 * 1024];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        to_stdout->setBuffered(1);
    }
    Printer* out = new QvPrinter(to_stdout, 1);
    out->catalog(QV_CATALOG_NAME, program);
    held().out = RefHold<Printer>(out, owner);
    Printer::setDefPrinter(out);
    return out;
}

// Unlike openOutput, this leaves the default printer as it is: messages move to standard error
// once toErrors is called.
nl_catd openErrors(const char* owner, unsigned long long flags) {
    Printer* errors = new QvPrinter(new PrinterToStderr(stderr, "stderr"), flags);
    nl_catd cat = errors->catalog(QV_CATALOG_NAME, program);
    held().errors = RefHold<Printer>(errors, owner);
    return cat;
}

void toErrors() {
    if (printers && printers->errors) Printer::setDefPrinter(printers->errors.get());
}

void toOutput() {
    if (printers && printers->out) Printer::setDefPrinter(printers->out.get());
}

void printCommonHelp() {
    dprintfx(0x83, 1, 62, "Options:");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 64, " -?  Provides a short usage message.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 63, " -H  Provides extended help information.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 120,
             " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
             "operating system used to build the command.");
    dprintfx(3, "\n\n");
}

void checkCommandLine(int argc, char** argv, int status) {
    if (NLS_CommandLineCheck(argc, argv, program) == 0) return;
    dprintfx(0x83, 17, 90,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             program);
    std::exit(status);
}

// The mask keeps the index within the 256 slots, so codes that differ by a multiple of 256 share
// one: 353 lands on 97, the slot of 'a'. A command's own codes for words must avoid its option
// letters.
void OptionsSeen::mark(int option) { seen_[option & 0xff] = true; }

bool OptionsSeen::has(int option) const { return seen_[option & 0xff]; }

void OptionsSeen::check(const OptionConflict* table, int option,
                        void (*report)(const OptionConflict& row, int earlier)) const {
    // Option 0 ends the table, so 0 cannot serve as a code with rows of its own. An option may
    // have several rows, and they are tried in table order.
    for (const OptionConflict* row = table; row->option; ++row) {
        if (row->option != option) continue;
        // The letters are tried in the order written, which decides the one reported: with "ab"
        // and both seen, report gets 'a'. The loop itself does not stop after a report; it relies
        // on report ending the process.
        for (const char* e = row->earlier; *e; ++e)
            if (has((unsigned char)*e)) report(*row, (unsigned char)*e);
    }
}

void releasePrinters() {
    // The default is cleared before the references are dropped, so it does not point at a printer
    // being released. A second call finds printers null and returns.
    Printer::setDefPrinter(nullptr);
    if (!printers) return;
    printers->out.reset();
    printers->errors.reset();
    delete printers;
    printers = nullptr;
}

}  // namespace cmdkit
