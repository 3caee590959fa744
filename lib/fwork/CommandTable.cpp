/*
 * Holds a fixed array indexed directly by command code: set fills a slot, and lookup and name read
 * it back. The array never grows and nothing here locks, so a pointer from lookup lasts as long as
 * the table, though a later set or clear changes what it points to. commandRoleText is separate
 * and puts a role mask into words.
 */
#include "CommandTable.h"

#include <stdio.h>

CommandTable::CommandTable(int size) : entries_(new CommandTableEntry[size > 0 ? size : 1]), size_(size > 0 ? size : 1) {}

CommandTable::~CommandTable() { delete[] entries_; }

int CommandTable::set(int code, const char* name, CommandRunFn run, unsigned roles, void* parm,
                      ThreadControlPolicy control) {
    if (code < 0 || code >= size_) return 0;
    entries_[code].name = name ? name : defaultCommandName(code);
    // A null run is stored as well and empties the slot: lookup then returns null and name gives
    // "", whatever name was stored.
    entries_[code].run = run;
    entries_[code].roles = roles;
    entries_[code].parm = parm;
    entries_[code].control = control;
    return 1;
}

const CommandTableEntry* CommandTable::lookup(int code) const {
    if (code < 0 || code >= size_ || !entries_[code].run) return nullptr;
    return &entries_[code];
}

const char* CommandTable::name(int code) const {
    const CommandTableEntry* e = lookup(code);
    return e ? e->name.c_str() : "";
}

void CommandTable::clear() {
    for (int i = 0; i < size_; ++i) entries_[i] = CommandTableEntry();
}

const char* commandRoleText(unsigned roles, char* buf, unsigned size) {
    static const struct {
        unsigned bit;
        const char* text;
    } kTexts[] = {
        {ROLE_ANY_USER, "any user"},
        {ROLE_ADMINISTRATOR, "an administrator"},
        {ROLE_CONFIGURED_MACHINE, "a configured machine"},
        {ROLE_SCHEDD_MACHINE, "a configured schedd machine"},
        {ROLE_CENTRAL_MANAGER, "the central manager"},
        {ROLE_REGION_MGR_CANDIDATE, "a region manager of its region"},
        {ROLE_ACTIVE_REGION_MGR, "the active region manager of its region"},
        {ROLE_MASTER_CANDIDATE, "a master on a manager candidate"},
        {ROLE_LOCAL_DAEMON, "a daemon of this machine"},
    };
    if (!buf || size == 0) return "";
    buf[0] = '\0';
    unsigned used = 0;
    for (const auto& t : kTexts) {
        if (!(roles & t.bit)) continue;
        int n = snprintf(buf + used, size - used, "%s%s", used ? " or " : "", t.text);
        // snprintf returns the full length even when it cuts the text. Adding such an n to used
        // would make the unsigned size - used wrap on the next pass.
        if (n < 0 || (unsigned)n >= size - used) break;
        used += (unsigned)n;
    }
    if (!used) snprintf(buf, size, "nobody");
    return buf;
}
