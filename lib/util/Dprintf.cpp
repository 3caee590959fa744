/*
 * Turns printf-style calls into printer messages or strings, and debug words into flag masks. The
 * dprintfx forms meet in vdprintfx, which holds the default printer around one vprint call. The
 * dprintfToBuf forms format through vformat_to_string instead, the catalogue one after fetching
 * its format with qv_catgets. The table flag_words serves both the lookup of a bit's word and the
 * parser.
 */
#include "Dprintf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Catalog.h"
#include "Printer.h"
#include "QvString.h"
#include "RefHold.h"

void vformat_to_string(string& out, const char* format, va_list ap) {
    if (!format) {
        out = "";
        return;
    }
    char small[1024];
    va_list copy;
    va_copy(copy, ap);
    // vsnprintf uses up the list it is given, so each pass gets its own copy of ap. The result is
    // the full length without the final NUL: 1023 still fits the buffer, 1024 takes the second
    // pass on the heap.
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        out = "";
    } else if (n < (int)sizeof small) {
        out = string(small, n);
    } else {
        char* big = (char*)std::malloc((size_t)n + 1);
        if (!big) {
            // Without memory for the whole text, its first 1023 characters are kept.
            out = string(small, (int)sizeof small - 1);
            return;
        }
        va_copy(copy, ap);
        std::vsnprintf(big, (size_t)n + 1, format, copy);
        va_end(copy);
        out = string(big, n);
        std::free(big);
    }
}

void vdprintfx(DebugFlags flags, int set, int number, const char* format, va_list ap) {
    RefHold<Printer> p = RefHold<Printer>::adopt(Printer::holdDefPrinter(), "vdprintfx");
    if (!p) return;
    int saved = errno;  // logging never disturbs the caller's errno
    p->vprint(flags, set, number, format, ap);
    // The hold is dropped before errno is put back, so that a change made by the release is undone
    // too.
    p.reset();
    errno = saved;
}

void dprintfx(DebugFlags flags, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // This form has no set and number to go with the catalogue bit, so the bit is cleared and
    // zeros fill their places.
    vdprintfx(flags & ~D_CATALOG, 0, 0, format, ap);
    va_end(ap);
}

void dprintfx(DebugFlags flags, int set, int number, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vdprintfx(flags, set, number, format, ap);
    va_end(ap);
}

static const char* catalogFormat(DebugFlags flags, int set, int number, const char* format) {
    if (!(flags & D_CATALOG)) return format;
    return qv_catgets(set, number, format);
}

void dprintfToBuf(string& buf, DebugFlags, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vformat_to_string(buf, format, ap);
    va_end(ap);
}

void dprintfToBuf(string& buf, DebugFlags flags, int set, int number, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The bit is forced on here, so the catalogue is asked even when the caller left D_CATALOG
    // out.
    vformat_to_string(buf, catalogFormat(flags | D_CATALOG, set, number, format), ap);
    va_end(ap);
}

int dprintf_flag_is_set(DebugFlags flags) { return (Printer::defFlags() & flags) != 0; }

namespace {
// The text lives in a fixed buffer so that a returned pointer stays valid.
char command_name[256];
}  // namespace

const char* dprintf_command() {
    if (command_name[0]) return command_name;
    return program_invocation_short_name ? program_invocation_short_name : "";
}

void set_dprintf_command(const char* name) {
    // Names are cut to 255 characters. A null name stores an empty one, which makes
    // dprintf_command fall back to the C library's short program name.
    std::snprintf(command_name, sizeof command_name, "%s", name ? name : "");
}

namespace {
struct FlagWord {
    const char* word;
    DebugFlags bit;
};

// Every word must begin with "D_", because the parser compares from the third character on.
// D_CATALOG has no entry, so the parser reports that word as unknown.
const FlagWord flag_words[] = {
    {"D_ALWAYS", D_ALWAYS},
    {"D_NOHEADER", D_NOHEADER},
    {"D_THREAD", D_THREAD},
    {"D_LOCKING", D_LOCKING},
    {"D_XDR", D_XDR},
    {"D_CKPT", D_CKPT},
    {"D_FULLDEBUG", D_FULLDEBUG},
    {"D_HEARTBEAT", D_HEARTBEAT},
    {"D_DATABASE", D_DATABASE},
    {"D_ADAPTER", D_ADAPTER},
    {"D_TOPOLOGY", D_TOPOLOGY},
    {"D_SEVERE", D_SEVERE},
    {"D_REFCOUNT", D_REFCOUNT},
    {"D_TRANSACTION", D_TRANSACTION},
    {"D_LOCKLOG", D_LOCKLOG},
};
}  // namespace

// Compares whole values: a mask of two bits such as D_XDR | D_CKPT gives NULL.
const char* debug_flag_name(DebugFlags bit) {
    for (const FlagWord& f : flag_words)
        if (f.bit == bit) return f.word;
    return NULL;
}

DebugFlags parse_debug_flags(const char* words, string* unknown) {
    DebugFlags flags = D_ALWAYS;
    if (!words) return flags;
    const char* p = words;
    while (*p) {
        while (*p && (std::isspace((unsigned char)*p) || *p == ',')) ++p;
        const char* start = p;
        while (*p && !std::isspace((unsigned char)*p) && *p != ',') ++p;
        int n = (int)(p - start);
        // Reached only when separators end the text.
        if (n == 0) break;
        string word(start, n);
        // Only the copy is upper-cased; an unknown word is reported in the caller's spelling.
        word.strupper();
        const char* w = word.c_str();
        bool found = false;
        if (n > 2 && w[0] == '0' && w[1] == 'X') {
            char* end = 0;
            errno = 0;
            unsigned long long v = std::strtoull(w, &end, 16);
            // The number must use up the whole word and fit 64 bits: "0x20020" gives D_FULLDEBUG |
            // D_LOCKING, while "0x2g" counts as unknown.
            if (errno == 0 && end && *end == '\0') {
                flags |= v & ~D_CATALOG;
                found = true;
            }
        } else {
            // Dropping the prefix on both sides lets "xdr" and "D_XDR" match the same entry.
            const char* bare = std::strncmp(w, "D_", 2) == 0 ? w + 2 : w;
            for (const FlagWord& f : flag_words) {
                if (std::strcmp(f.word + 2, bare) == 0) {
                    flags |= f.bit;
                    found = true;
                    break;
                }
            }
        }
        if (!found && unknown) {
            if (!unknown->empty()) *unknown += " ";
            *unknown += string(start, n);
        }
    }
    return flags;
}
