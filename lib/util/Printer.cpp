#include "Printer.h"

#include <cstdlib>
#include <shared_mutex>

#include "Catalog.h"
#include "PrinterToFile.h"

// ---------------------------------------------------------------- PrinterObj

PrinterObj::PrinterObj() : ref_count(0) {}

PrinterObj::~PrinterObj() {}

int PrinterObj::printMessage(DebugFlags, string* message) { return dprintfx(message); }

int PrinterObj::get_ref(const char*) {
    std::lock_guard<std::mutex> g(ref_lock);
    return ++ref_count;
}

int PrinterObj::rel_ref(const char*) {
    int n;
    {
        std::lock_guard<std::mutex> g(ref_lock);
        n = --ref_count;
    }
    if (n < 0) std::abort();
    if (n == 0) delete this;
    return n;
}

int PrinterObj::refCount() {
    std::lock_guard<std::mutex> g(ref_lock);
    return ref_count;
}

// ---------------------------------------------------------- default printer

namespace {
// Shared for the look-up every message makes, exclusive for a change. Never
// destroyed: threads may still log while the process ends.
// A function so that messages from static initialisers find it built.
std::shared_mutex& defLock() {
    static std::shared_mutex* m = new std::shared_mutex;
    return *m;
}
Printer* def_printer = 0;
bool def_set = false;

// The flags of the default printer, kept beside it so that the checks made
// at every lock operation read one word instead of taking the look-up lock.
// Changed under the look-up lock, with the printer or its flags.
std::atomic<DebugFlags>& defMask() {
    static std::atomic<DebugFlags>* m = new std::atomic<DebugFlags>(D_ALWAYS | D_SEVERE);
    return *m;
}

// Serves until the first setDefPrinter; never freed, so that messages written
// while the process ends still have somewhere to go.
Printer* builtinPrinter() {
    static Printer* p = [] {
        Printer* q = new Printer(new PrinterToStderr(), D_ALWAYS | D_SEVERE);
        q->get_ref("builtin");
        return q;
    }();
    return p;
}
}  // namespace

void Printer::setDefPrinter(Printer* printer) {
    Printer* old;
    if (printer) printer->get_ref("Printer::setDefPrinter");
    {
        std::unique_lock<std::shared_mutex> g(defLock());
        old = def_set ? def_printer : 0;
        def_printer = printer;
        def_set = true;
        defMask().store(printer ? printer->mask_.load() : 0);
    }
    if (old) old->rel_ref("Printer::setDefPrinter");
}

Printer* Printer::getDefPrinter() {
    std::shared_lock<std::shared_mutex> g(defLock());
    return def_set ? def_printer : builtinPrinter();
}

DebugFlags Printer::defFlags() { return defMask().load(std::memory_order_relaxed); }

Printer* Printer::holdDefPrinter() {
    std::shared_lock<std::shared_mutex> g(defLock());
    Printer* p = def_set ? def_printer : builtinPrinter();
    if (p) p->get_ref("Printer::holdDefPrinter");
    return p;
}

// ------------------------------------------------------------------ Printer

Printer::Printer(PrinterObj* backend, DebugFlags mask)
    : backend_(backend), ref_count_(0), mask_(mask), enabled_(1), catalogOpened_(0), catd_((nl_catd)-1) {
    if (backend_) backend_->get_ref("Printer::Printer");
}

Printer::~Printer() {
    if (backend_) backend_->rel_ref("Printer::~Printer");
}

int Printer::get_ref(const char*) { return ++ref_count_; }

int Printer::rel_ref(const char*) {
    int n = --ref_count_;
    if (n < 0) std::abort();
    if (n == 0) delete this;
    return n;
}

int Printer::refCount() { return ref_count_.load(); }

DebugFlags Printer::getFlags() { return mask_.load(); }

void Printer::setFlags(DebugFlags mask) {
    std::shared_lock<std::shared_mutex> g(defLock());
    mask_ = mask;
    if (this == (def_set ? def_printer : builtinPrinter())) defMask().store(mask);
}

int Printer::flagIsSet(DebugFlags flags) { return (mask_.load() & flags) != 0; }

int Printer::willPrint(DebugFlags flags) {
    // D_NOHEADER and D_CATALOG say how to print, not what; a message with no
    // other bit is an always-message. The severe-error printer prints the
    // always-messages as well.
    DebugFlags what = flags & ~(D_NOHEADER | D_CATALOG);
    if (what == 0) what = D_ALWAYS;
    if (!enabled_.load() || !backend_) return 0;
    DebugFlags mask = mask_.load();
    if (mask & D_SEVERE) mask |= D_ALWAYS;
    return (what & mask) != 0;
}

nl_catd Printer::catalog(const char* name, const char* command) {
    nl_catd c = Catalog::shared(name);
    std::lock_guard<std::mutex> g(lock_);
    catd_ = c;
    catalogOpened_ = 1;
    command_ = command ? command : "";
    return c;
}

nl_catd Printer::getCatalog() {
    std::lock_guard<std::mutex> g(lock_);
    return catd_;
}

const char* Printer::catalogText(int set, int number, const char* def) {
    int opened;
    nl_catd c;
    {
        std::lock_guard<std::mutex> g(lock_);
        opened = catalogOpened_;
        c = catd_;
    }
    if (!opened) c = Catalog::defaultCatalog();
    return Catalog::get(c, set, number, def);
}

void Printer::disablePrint() { enabled_ = 0; }

void Printer::enablePrint() { enabled_ = 1; }

int Printer::printing() { return enabled_.load(); }

int Printer::dumpLogsToFile() { return -3; }

void Printer::setPrefix(const char* prefix) {
    std::lock_guard<std::mutex> g(lock_);
    prefix_ = prefix ? prefix : "";
}

int Printer::vprint(DebugFlags flags, int set, int number, const char* format, va_list ap) {
    if (!willPrint(flags)) return 0;
    const char* f = (flags & D_CATALOG) ? catalogText(set, number, format) : format;
    string* text = new string;
    vformat_to_string(*text, f, ap);
    return emit(flags, text);
}

int Printer::emit(DebugFlags flags, string* text) {
    if (!text) return 0;
    if (!willPrint(flags)) {
        delete text;
        return 0;
    }
    if (!(flags & D_NOHEADER)) {
        std::unique_lock<std::mutex> g(lock_);
        if (!prefix_.empty()) {
            string* t = new string(prefix_);
            g.unlock();
            *t += *text;
            delete text;
            text = t;
        }
    }
    return backend_->printMessage(flags, text);
}

// ---------------------------------------------------------------- QvPrinter

QvPrinter::QvPrinter(PrinterObj* backend, DebugFlags mask) : Printer(backend, mask) {}

QvPrinter::QvPrinter(const char* prefix) : Printer(new PrinterToStderr(), D_ALWAYS) {
    if (prefix) setPrefix(prefix);
}
