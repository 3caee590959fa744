/*
 * Turns a control keyword and its words into a control type with an optional list of words, and
 * routes the two as attributes. setResmgrCtlParms() starts from a clean state and returns 0 or a
 * negative code; encode() then writes what it stored, and decode() refills the same fields on the
 * receiving side. Keywords are compared without regard to case.
 */
#include "CtlParms.h"

#include <strings.h>

#include <mutex>

#include "ContextFactory.h"
#include "QvAttrRoute.h"
#include "QvStream.h"

CtlParms::CtlParms() : CmdParms(CMD_FROM_USER), ctl_type(-1), command_list(0, 5) {}

CtlParms::~CtlParms() {}

int CtlParms::encode(QvStream& s) {
    using namespace qv_attr;
    return CmdParms::encode(s) && putInt(s, QV_VarCtlParmsType, ctl_type) &&
           putStrings(s, QV_VarCtlParmsCommandList, command_list);
}

int CtlParms::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarCtlParmsType: return getInt(s, id, ctl_type);
    case QV_VarCtlParmsCommandList: return getStrings(s, id, command_list);
    default: return CmdParms::decode(id, s);
    }
}

static Context* allocCtlParms() { return new CtlParms; }

void CtlParms::registerType() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!ContextFactory::allocator(QV_CtlParmsType)) ContextFactory::add_context_allocator(QV_CtlParmsType, allocCtlParms);
    });
}

namespace {

// A null `a` matches nothing; `b` must not be null.
bool same(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }

}  // namespace

int CtlParms::setResmgrCtlParms(const char* keyword, char** words) {
    // Clearing first keeps an earlier call's list out of a reused object. Each failing return
    // below leaves the list empty and the type at -1.
    command_list.clear();
    ctl_type = -1;
    if (!keyword) return -1;
    const char* first = words ? words[0] : nullptr;
    // `words` ends with a null pointer, so words[1] may be read only when words[0] is there. A
    // null `words` counts as no words.
    const char* second = first ? words[1] : nullptr;
    // The keywords that take no word.
    static const struct {
        const char* word;
        int type;
    } kPlain[] = {{"stop", SHUTDOWN}, {"recycle", RECYCLE},        {"reconfig", REREAD_CONFIG}, {"flush", FLUSH},
                  {"purge", PURGE},   {"suspend", SUSPEND},        {"version", VERSION},        {"ckconfig", CKCONFIG},
                  {"rmshm", RMSHM},   {"purgeschedd", PURGESCHEDD}};
    for (const auto& row : kPlain)
        if (same(keyword, row.word)) {
            // An extra word is refused rather than ignored: "stop now" gives -1 and not SHUTDOWN.
            if (first) return -1;
            ctl_type = row.type;
            return 0;
        }
    if (same(keyword, "start")) {
        // "start" gives BOOT and "start drained" BOOTDRAINED, while "start drained x" gives -1.
        if (!first)
            ctl_type = BOOT;
        else if (same(first, "drained") && !second)
            ctl_type = BOOTDRAINED;
        else
            return -1;
        return 0;
    }
    // Both keywords take the same words, so one branch serves them and `drain` picks from each
    // pair: "resume schedd" and "resume jobmgr" both give RESUMESCHEDD.
    const bool drain = same(keyword, "drain");
    if (drain || same(keyword, "resume")) {
        if (!first)
            ctl_type = drain ? DRAIN : RESUME;
        else if (same(first, "startd") && !second)
            ctl_type = drain ? DRAINSTARTD : RESUMESTARTD;
        else if ((same(first, "jobmgr") || same(first, "schedd")) && !second)
            ctl_type = drain ? DRAINSCHEDD : RESUMESCHEDD;
        else if (same(first, "class") && second) {
            // At least one class name is required, hence the test of `second`. The names begin at
            // words[1]: "drain class a b" stores a and b, and "drain class" alone gives -1.
            ctl_type = drain ? DRAINCLASS : RESUMECLASS;
            for (int i = 1; words[i]; ++i) command_list.insert(string(words[i]));
        } else
            return -1;
        return 0;
    }
    if (same(keyword, "capture")) {
        // A missing or empty word gives -2, which the caller can tell from the -1 for one word too
        // many.
        if (!first || !*first) return -2;
        if (second) return -1;
        ctl_type = CAPTURE;
        command_list.insert(string(first));
        return 0;
    }
    if (same(keyword, "dumplogs")) {
        // "dumplogs" and "dumplogs buffer" are the same request. An unknown word or an extra one
        // gives -3, a code no other keyword returns.
        if (!first || (same(first, "buffer") && !second))
            ctl_type = DUMPLOGS;
        else if (same(first, "locks") && !second)
            ctl_type = DUMPLOCKS;
        else
            return -3;
        return 0;
    }
    return -1;
}
