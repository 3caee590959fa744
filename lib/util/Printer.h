// Printers: a front end (`Printer`, `QvPrinter`) filters each message by its
// flag word against the printer's mask, formats it (catalogue texts included)
// and hands the finished text to a reference-counted back end (`PrinterObj`).
#ifndef QV_PRINTER_H
#define QV_PRINTER_H

#include <nl_types.h>

#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "Dprintf.h"
#include "QvString.h"

template <class T> class UiList;

// Abstract back end. The count starts at 0; the front end that takes the
// back end over holds one reference and the last rel_ref deletes it.
class PrinterObj {
public:
    PrinterObj();
    virtual ~PrinterObj();

    virtual int open(char* path) = 0;
    // Writes the finished text and deletes `message`; returns the count written.
    virtual int dprintfx(string* message) = 0;
    virtual int dcopy(char* path) = 0;
    virtual const char* getName() = 0;
    virtual FILE* get_fp() { return NULL; }
    virtual void disablePrint() {}
    virtual void flushPrint() {}
    virtual void dequeueMsgList(UiList<string>&) {}
    virtual void printQueues(UiList<string>&) {}
    // Entry of the front end: the message's flag word comes along so that a back
    // end can decide on a line prefix. The default ignores the flags.
    virtual int printMessage(DebugFlags flags, string* message);

    int get_ref(const char* label = 0);
    int rel_ref(const char* label = 0);
    int refCount();

    std::mutex ref_lock;
    int ref_count;

private:
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;
};

class Printer {
public:
    // Takes over `backend` (one reference, released when the printer goes).
    Printer(PrinterObj* backend, DebugFlags mask);
    virtual ~Printer();

    // The default printer of the process. setDefPrinter holds a reference to
    // the printer it installs and releases the one it replaces; NULL switches
    // output off. Until the first setDefPrinter a built-in standard-error
    // printer (mask D_ALWAYS | D_SEVERE) serves. getDefPrinter adds no reference.
    static void setDefPrinter(Printer* printer);
    static Printer* getDefPrinter();
    // The default printer with one reference taken (NULL when output is off);
    // the caller releases it with rel_ref.
    static Printer* holdDefPrinter();
    // The debug flags of the default printer (0 when output is off), read
    // without taking a reference: for the checks made on every lock and
    // reference change.
    static DebugFlags defFlags();

    int get_ref(const char* label = 0);
    int rel_ref(const char* label = 0);  // aborts when the count goes below 0
    int refCount();

    DebugFlags getFlags();
    void setFlags(DebugFlags mask);
    // Nonzero when any of `flags` is in the mask.
    int flagIsSet(DebugFlags flags);
    // Nonzero when a message with this flag word would be printed.
    int willPrint(DebugFlags flags);

    // Opens the message catalogue `name` for the program `command` and makes it
    // this printer's; returns the handle, (nl_catd)-1 when it cannot be opened
    // (then the default texts are used).
    nl_catd catalog(const char* name, const char* command);
    nl_catd getCatalog();
    // Catalogue text of (set, number) when it is usable for `def`, else `def`.
    // Without a catalog() call, the process's default catalogue is asked.
    const char* catalogText(int set, int number, const char* def);

    void disablePrint();
    void enablePrint();
    int printing();
    // No in-memory log buffer is kept: always -3 ("the logging buffer is disabled").
    int dumpLogsToFile();

    // A text put before every message that carries a header (no D_NOHEADER).
    void setPrefix(const char* prefix);

    PrinterObj* getBackEnd() { return backend_; }

    // Filters, formats and writes one message; returns the count written,
    // 0 when the message was dropped.
    int vprint(DebugFlags flags, int set, int number, const char* format, va_list ap);
    // Writes an already formatted text (taken over) when the flags pass.
    int emit(DebugFlags flags, string* text);

private:
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    PrinterObj* backend_;
    std::atomic<int> ref_count_;
    std::atomic<DebugFlags> mask_;
    std::atomic<int> enabled_;
    std::mutex lock_;  // catalogue and prefix
    int catalogOpened_;
    nl_catd catd_;
    string command_;
    string prefix_;
};

class QvPrinter : public Printer {
public:
    QvPrinter(PrinterObj* backend, DebugFlags mask);
    // A printer on standard error with mask D_ALWAYS whose header lines carry `prefix`.
    explicit QvPrinter(const char* prefix = 0);
};

#endif
