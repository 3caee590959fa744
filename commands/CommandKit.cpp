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

namespace cmdkit {

namespace {

Printer* out_printer = nullptr;
Printer* error_printer = nullptr;
const char* out_owner = nullptr;
const char* error_owner = nullptr;
const char* program = "";

}  // namespace

void setProgram(const char* name) { program = name ? name : ""; }

Printer* openOutput(const char* owner, bool buffered) {
    PrinterToStdout* to_stdout = new PrinterToStdout(stdout, "stdout");
    if (buffered) {
        static char buffer[64 * 1024];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        to_stdout->setBuffered(1);
    }
    out_printer = new QvPrinter(to_stdout, 1);
    out_printer->catalog(QV_CATALOG_NAME, program);
    out_printer->get_ref(owner);
    out_owner = owner;
    Printer::setDefPrinter(out_printer);
    return out_printer;
}

nl_catd openErrors(const char* owner, unsigned long long flags) {
    error_printer = new QvPrinter(new PrinterToStderr(stderr, "stderr"), flags);
    nl_catd cat = error_printer->catalog(QV_CATALOG_NAME, program);
    error_printer->get_ref(owner);
    error_owner = owner;
    return cat;
}

void toErrors() {
    if (error_printer) Printer::setDefPrinter(error_printer);
}

void toOutput() {
    if (out_printer) Printer::setDefPrinter(out_printer);
}

void checkCommandLine(int argc, char** argv, int status) {
    if (NLS_CommandLineCheck(argc, argv, program) == 0) return;
    dprintfx(0x83, 17, 90,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             program);
    std::exit(status);
}

void OptionsSeen::mark(int option) { seen_[option & 0xff] = true; }

bool OptionsSeen::has(int option) const { return seen_[option & 0xff]; }

void OptionsSeen::check(const OptionConflict* table, int option,
                        void (*report)(const OptionConflict& row, int earlier)) const {
    for (const OptionConflict* row = table; row->option; ++row) {
        if (row->option != option) continue;
        for (const char* e = row->earlier; *e; ++e)
            if (has((unsigned char)*e)) report(*row, (unsigned char)*e);
    }
}

void releasePrinters() {
    Printer::setDefPrinter(nullptr);
    if (out_printer) out_printer->rel_ref(out_owner);
    if (error_printer) error_printer->rel_ref(error_owner);
    out_printer = error_printer = nullptr;
}

}  // namespace cmdkit
