// CommandTable: a process's inbound commands, one entry per command code
// (the low 24 bits of the route word): the command's name, the run function
// of its driver (CommandDriver<T>::run), who may send it (CommandRoles.h) and
// the parameter handed to the driver. An entry without a run function is
// empty: the command is not served.
//
// A daemon declares its commands in one table of rows, each typed once:
//
//   static const CommandRow kCommands[] = {
//       {StartdInfoTransaction, "StartdInfo", &CommandDriver<StartdInfoInboundTransaction>::run,
//        ROLE_CONFIGURED_MACHINE},
//       {QueryMachinesCmd, "QueryMachines", &CommandDriver<QueryMachines>::run, ROLE_ANY_USER},
//   };
//   registerCommands(kCommands);
#ifndef QV_COMMANDTABLE_H
#define QV_COMMANDTABLE_H

#include "AllCommands.h"
#include "CommandRoles.h"
#include "QvString.h"

class Machine;
class QvStream;

typedef int (*CommandRunFn)(QvStream& stream, Machine* machine, void* parm);

struct CommandTableEntry {
    string name;
    CommandRunFn run = nullptr;
    unsigned roles = ROLE_NONE;
    void* parm = nullptr;
};

// One row of a daemon's command table.
struct CommandRow {
    int code;
    const char* name;
    CommandRunFn run;
    unsigned roles;
    void* parm = nullptr;
};

class CommandTable {
public:
    explicit CommandTable(int size = CommandTableSize);
    ~CommandTable();

    // Sets the entry of `code` (a second call replaces it): 1, or 0 for a
    // code outside the table.
    int set(int code, const char* name, CommandRunFn run, unsigned roles, void* parm = nullptr);
    // The entry of `code`; null outside the table or for an empty entry.
    const CommandTableEntry* lookup(int code) const;
    // The name of `code`'s entry, "" when empty.
    const char* name(int code) const;
    void clear();
    int size() const { return size_; }

private:
    CommandTableEntry* entries_;
    int size_;

    CommandTable(const CommandTable&) = delete;
    CommandTable& operator=(const CommandTable&) = delete;
};

#endif
