// Logging entry points. Every message goes through the default printer; the
// 64-bit flag word selects the debug categories it belongs to. With the
// catalogue bit (D_CATALOG) set, a message set and number precede the format
// and the format is that catalogue message's default text; positional
// conversions ("%1$s") are allowed in every format.
#ifndef QV_DPRINTF_H
#define QV_DPRINTF_H

#include <cstdarg>

class string;

typedef unsigned long long DebugFlags;

enum : DebugFlags {
    D_ALWAYS = 0x1ULL,
    D_NOHEADER = 0x2ULL,        // write the text without the time stamp prefix
    D_THREAD = 0x10ULL,         // thread start trace
    D_LOCKING = 0x20ULL,        // lock tracing
    D_XDR = 0x40ULL,            // record ends and skips
    D_CATALOG = 0x80ULL,        // set and number follow the flag word
    D_CKPT = 0x200ULL,          // checkpoint orders
    D_FULLDEBUG = 0x20000ULL,   // routine trace
    D_HEARTBEAT = 0x100000ULL,
    D_DATABASE = 0x1000000ULL,
    D_ADAPTER = 0x2000000ULL,
    D_TOPOLOGY = 0x4000000ULL,
    D_SEVERE = 0x80000000ULL,   // the severe-error printer
    D_REFCOUNT = 0x200000000ULL,
    D_TRANSACTION = 0x20000000000ULL,
    D_LOCKLOG = 0x100000000000ULL,  // feeds loglock
};

void dprintfx(DebugFlags flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
void dprintfx(DebugFlags flags, int set, int number, const char* format, ...);
void vdprintfx(DebugFlags flags, int set, int number, const char* format, va_list ap);

// Formats like dprintfx into `buf` (replacing its contents) instead of printing.
void dprintfToBuf(string& buf, DebugFlags flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string& buf, DebugFlags flags, int set, int number, const char* format, ...);

// Nonzero when any of `flags` is enabled on the default printer.
int dprintf_flag_is_set(DebugFlags flags);

// Builds the printf-style text into `out` (replacing it); never fails.
void vformat_to_string(string& out, const char* format, va_list ap);

// Maps a debug setting such as "D_ALWAYS D_LOCKING D_FULLDEBUG" (words separated
// by blanks or commas, case ignored, the "D_" optional, hexadecimal numbers
// allowed) to its flag word. D_ALWAYS is always included. Unknown words are
// appended, blank-separated, to *unknown when given.
DebugFlags parse_debug_flags(const char* words, string* unknown = 0);
// The debug word of one flag bit ("D_LOCKING"), NULL when the bit has none.
const char* debug_flag_name(DebugFlags bit);

// The name the messages of this program carry (first argument of most messages).
const char* dprintf_command();
void set_dprintf_command(const char* name);

#endif
