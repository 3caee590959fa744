/*
 * Collects the fields of one record and turns them into a single line of text. The setters keep
 * private heap copies of the texts they are given, and toString() joins the fields in a fixed
 * order, passing free text through appendField so that it cannot break the line or imitate a
 * separator. Nothing here locks, so threads sharing one message must arrange their own order of
 * calls.
 */
#include "RASMsg.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Dprintf.h"

// Read by both toString() and appendField, so joining and escaping always use the same separator.
string RASMsg::_field_sep_char("|");

RASMsg::RASMsg(RASMessageType_t type, const char* format, ...) {
    // Zeroing makes each text pointer null, which replace() and the destructor can free, and marks
    // time_logged as not yet set.
    std::memset(&_msg, 0, sizeof _msg);
    _msg.msgtype = type;
    gettimeofday(&_msg.time_occurred, 0);
    _msg.tid = (int32_t)syscall(SYS_gettid);
    if (format) {
        va_list ap;
        va_start(ap, format);
        string text;
        formatString(text, format, ap);
        va_end(ap);
        replace(_msg.message, text.c_str());
    }
}

RASMsg::~RASMsg() {
    // Each heap-allocated text of RASMessage_t has to be listed here; a new one left out would
    // leak.
    char** fields[] = {&_msg.subject, &_msg.reporter, &_msg.node,  &_msg.message,      &_msg.detail,
                       &_msg.raw_data, &_msg.jobStepID, &_msg.tag1, &_msg.tag2, &_msg.functionName,
                       &_msg.eventID};
    for (char** f : fields) {
        std::free(*f);
        *f = 0;
    }
}

void RASMsg::formatString(string& out, const char* format, va_list ap) { vformat_to_string(out, format, ap); }

// Null clears the field, and a cleared field is written as empty text. Otherwise the text is
// copied, so the caller's buffer may go away afterwards.
void RASMsg::replace(char*& field, const char* text) {
    std::free(field);
    field = 0;
    if (text) field = strdup(text);
}

void RASMsg::setMsgType(RASMessageType_t type) { _msg.msgtype = type; }
void RASMsg::setEventId(const char* id) { replace(_msg.eventID, id); }
void RASMsg::setSubject(const char* subject) { replace(_msg.subject, subject); }
void RASMsg::setNode(const char* node) { replace(_msg.node, node); }
void RASMsg::setRawData(const char* data) { replace(_msg.raw_data, data); }
void RASMsg::setJobStepID(const char* id) { replace(_msg.jobStepID, id); }

void RASMsg::setTags(const char* tag1, const char* tag2) {
    replace(_msg.tag1, tag1);
    replace(_msg.tag2, tag2);
}

void RASMsg::setSource(const char* function, int line) {
    replace(_msg.functionName, function);
    _msg.lineNumber = line;
}

void RASMsg::setTimeOccurred(const timeval& when) { _msg.time_occurred = when; }
void RASMsg::setTimeLogged(const timeval& when) { _msg.time_logged = when; }

// The new text is complete before the old message is freed, so an argument may point to the
// current message.
void RASMsg::setMsg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    string text;
    formatString(text, format, ap);
    va_end(ap);
    replace(_msg.message, text.c_str());
}

void RASMsg::setReporter(const char* format, ...) {
    std::free(_msg.reporter);
    _msg.reporter = 0;
    va_list ap;
    va_start(ap, format);
    string text;
    formatString(text, format, ap);
    va_end(ap);
    _msg.reporter = strdup(text.c_str());
}

void RASMsg::setDetail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    string text;
    formatString(text, format, ap);
    va_end(ap);
    replace(_msg.detail, text.c_str());
}

// One text field, escaped so that the record stays one line with a
// recognisable separator.
void RASMsg::appendField(string& out, const char* text) {
    if (!text) return;
    int n = (int)std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    // Taken from the static at each call, so the separator may be longer than one character.
    const char* sep = _field_sep_char.c_str();
    int seplen = _field_sep_char.length();
    for (int i = 0; i < n; ++i) {
        char c = text[i];
        // The backslash itself is doubled, so a reader can tell an escape from a backslash in the
        // text: a|b becomes a\|b, while a\|b becomes a\\\|b.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            // Only line ends inside the text get here; those at its end were cut off by the loop
            // above.
            out += "\\r";
        } else if (seplen > 0 && std::strncmp(text + i, sep, (size_t)seplen) == 0) {
            out += '\\';
            out += string(sep, seplen);
            // Skips the rest of a longer separator; the loop's own step covers its last character.
            // With a separator of two characters i moves on by 2 in total.
            i += seplen - 1;
        } else {
            out += c;
        }
    }
}

static const char* typeWord(RASMessageType_t t) {
    switch (t) {
        case RAS_ERROR: return "ERROR";
        case RAS_WARN: return "WARN";
        case RAS_INFO: return "INFO";
        case RAS_TRACE: return "TRACE";
    }
    // Reached for a value outside the four enumerators, which a cast can produce.
    return "UNKNOWN";
}

static string timeText(const timeval& tv) {
    char buf[64];
    // Microseconds are padded to six digits: 12 s and 5 us give 12.000005, where unpadded digits
    // would read as half a second.
    std::snprintf(buf, sizeof buf, "%lld.%06ld", (long long)tv.tv_sec, (long)tv.tv_usec);
    return string(buf);
}

const string& RASMsg::toString() {
    // Stamped once, so formatting an unchanged message again gives the same line.
    if (_msg.time_logged.tv_sec == 0 && _msg.time_logged.tv_usec == 0) gettimeofday(&_msg.time_logged, 0);
    const string& sep = _field_sep_char;
    string out;
    // Sixteen fields and fifteen separators: a null text still leaves its empty place, so
    // positions never shift for a reader that splits the line.
    appendField(out, _msg.subject);
    out += sep;
    appendField(out, _msg.reporter);
    out += sep;
    out += timeText(_msg.time_occurred);
    out += sep;
    out += timeText(_msg.time_logged);
    out += sep;
    appendField(out, _msg.node);
    out += sep;
    out += typeWord(_msg.msgtype);
    out += sep;
    appendField(out, _msg.message);
    out += sep;
    appendField(out, _msg.detail);
    out += sep;
    appendField(out, _msg.raw_data);
    out += sep;
    appendField(out, _msg.jobStepID);
    out += sep;
    appendField(out, _msg.tag1);
    out += sep;
    appendField(out, _msg.tag2);
    out += sep;
    out += string((int)_msg.tid);
    out += sep;
    appendField(out, _msg.functionName);
    out += sep;
    out += string(_msg.lineNumber);
    out += sep;
    appendField(out, _msg.eventID);
    out += '\n';
    // The returned reference stays valid as long as the message, but the next toString()
    // overwrites its text; printZYLTMsg therefore queues a copy.
    str_fmt_ras_msg = out;
    return str_fmt_ras_msg;
}
