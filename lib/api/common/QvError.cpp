/*
 * Formats an error's message once, when it is made, and later prints it or appends it to a string,
 * followed by the cause if one is set.
 */
#include "QvError.h"

#include <cstdarg>

#include "Catalog.h"

QvError::QvError(int code, int set, int number, const char* format, ...) : code_(code), set_(set), number_(number) {
    va_list ap;
    va_start(ap, format);
    vformat_to_string(text_, qv_catgets(set, number, format), ap);
    va_end(ap);
}

QvError::QvError(int code, const char* text) : code_(code), set_(0), number_(0), text_(text ? text : "") {}

void QvError::explain(DebugFlags flags) {
    // Passing the text as an argument keeps a percent sign in it from being read as a format.
    dprintfx(flags | D_NOHEADER, "%s", text_.c_str());
    if (!cause_.empty()) dprintfx(flags | D_NOHEADER, "%s.\n", cause_.c_str());
}

void QvError::explain(string& out) const {
    out += text_;
    if (!cause_.empty()) {
        out += cause_;
        out += ".\n";
    }
}
