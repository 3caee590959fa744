// The pieces every command's main is made of: the printers of standard
// output and standard error, the check of the command line's characters,
// the option conflicts a command declares in one table, and the clean-up at
// the end of the run. Plain functions over one run per process.
#ifndef QV_COMMANDKIT_H
#define QV_COMMANDKIT_H

#include <nl_types.h>

class Printer;

namespace cmdkit {

// The program name the kit's messages and catalogue lookups use; set once,
// before the printers are opened.
void setProgram(const char* name);

// The listing's printer: standard output with the message catalogue, made
// the default printer. With `buffered` standard output gets one 64 KiB
// buffer, written out when it fills, before any message on standard error
// and when the run ends. `owner` labels the printer's reference.
Printer* openOutput(const char* owner, bool buffered);

// Standard error's printer with the catalogue, for the messages of a bad
// command line; `flags` is its message mask. Its catalogue is returned for
// the commands that keep it.
nl_catd openErrors(const char* owner, unsigned long long flags);

// Which printer takes the messages from here on.
void toErrors();
void toOutput();

// Ends the command with `status` after 2512-297 when an argument carries a
// character outside the ASCII set.
void checkCommandLine(int argc, char** argv, int status);

// The paragraphs every command's extended help begins with: "Options:" and
// the -?, -H and -v paragraphs, each followed by a blank line.
void printCommonHelp();

// One declared conflict: when `option` is read and one of the letters of
// `earlier` was seen before it (or at all, for a check after the pass),
// the command reports `shown` against `named`. A reporter that names the
// first earlier option itself (the pairwise message) is given the letter.
struct OptionConflict {
    int option;
    const char* earlier;
    const char* shown;
    const char* named;
};

// The options met so far, by letter (or by a command's own code for words
// that are no option).
class OptionsSeen {
public:
    void mark(int option);
    bool has(int option) const;
    // The rows of `table` (ending with a row whose option is 0) for
    // `option`, in order: the first earlier option seen calls `report`
    // with the row and that option's letter; `report` ends the command.
    void check(const OptionConflict* table, int option,
               void (*report)(const OptionConflict& row, int earlier)) const;

private:
    bool seen_[256] = {};
};

// The end of a run: the default printer is let go and the printers the kit
// opened are released, which writes out what standard output still buffers.
void releasePrinters();

}  // namespace cmdkit

#endif
