// RASMsg: one reliability record (an event an administrator's event analysis
// collects, such as a daemon found down) and its text form for the RAS file.
//
// A record is one line: the fields of RASMessage_t in declaration order joined
// by RASMsg::_field_sep_char ("|"), ended by a newline. Times are seconds and
// microseconds since the epoch ("1700000000.000123"), the type is its word
// (ERROR, WARN, INFO, TRACE), a missing text is empty. Inside a text a
// backslash, the separator, a newline and a carriage return are written as
// "\\", "\|", "\n" and "\r"; trailing line ends of a text are dropped.
#ifndef QV_RASMSG_H
#define QV_RASMSG_H

#include <stdint.h>
#include <sys/time.h>

#include <cstdarg>

#include "QvString.h"

enum RASMessageType_t { RAS_ERROR = 0, RAS_WARN = 1, RAS_INFO = 2, RAS_TRACE = 3 };

struct RASMessage_t {
    char* subject;       // the daemon or component the event concerns
    char* reporter;      // who reports it ("host:Quov_resource_mgr")
    timeval time_occurred;
    timeval time_logged;  // set when the record is first formatted, unless set before
    char* node;          // the host the event concerns
    RASMessageType_t msgtype;
    char* message;
    char* detail;
    char* raw_data;
    char* jobStepID;
    char* tag1;
    char* tag2;
    int32_t tid;         // the reporting thread (kernel thread id)
    char* functionName;
    int lineNumber;
    char* eventID;       // eight-character code per event kind ("QV001001")
};

class RASMsg {
public:
    // A message of `type`, occurred now, reported by the calling thread; with a
    // format its text is set as setMsg would set it.
    explicit RASMsg(RASMessageType_t type, const char* format = 0, ...) __attribute__((format(printf, 3, 4)));
    ~RASMsg();

    void setMsgType(RASMessageType_t type);
    void setEventId(const char* id);
    void setMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setSubject(const char* subject);
    void setNode(const char* node);
    // Replaces the reporter by the formatted text.
    void setReporter(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setRawData(const char* data);
    void setJobStepID(const char* id);
    void setTags(const char* tag1, const char* tag2);
    void setSource(const char* function, int line);
    void setTimeOccurred(const timeval& when);
    void setTimeLogged(const timeval& when);

    const RASMessage_t& msg() const { return _msg; }

    // The record line (kept in str_fmt_ras_msg); stamps time_logged when unset.
    const string& toString();

    // printf formatting into `out` (replacing it).
    static void formatString(string& out, const char* format, va_list ap);

    static string _field_sep_char;

private:
    RASMsg(const RASMsg&) = delete;
    RASMsg& operator=(const RASMsg&) = delete;

    static void replace(char*& field, const char* text);
    static void appendField(string& out, const char* text);

    RASMessage_t _msg;
    string str_fmt_ras_msg;
};

#endif
