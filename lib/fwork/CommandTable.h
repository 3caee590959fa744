// CommandTable: a process's inbound commands, one entry per command code
// (the low 24 bits of the route word): the command's name, the run function
// of its driver (CommandDriver<T>::run), who may send it (CommandRoles.h),
// what the transaction does with thread control before it runs and the
// parameter handed to the driver. An entry without a run function is empty:
// the command is not served.
//
// A daemon declares its commands in one table of rows, each typed once. A
// row names the code, the driver, the roles and the thread-control policy;
// its name is the catalogue's (AllCommands.h) unless the row gives another:
//
//   static const CommandRow kCommands[] = {
//       {StartdInfoTransaction, &CommandDriver<StartdInfoInboundTransaction>::run, ROLE_CONFIGURED_MACHINE,
//        GIVE_UP_CONTROL},
//       {StartdShutdownCmd, &CommandDriver<StartdShutdownCommand>::run, ROLE_CONFIGURED_MACHINE, TAKE_CONTROL},
//       {CMnotifyCmd, &CommandDriver<CMnotifyCommand>::run, ROLE_MASTER_CANDIDATE, GIVE_UP_CONTROL,
//        "CMnotifyResd"},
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

// What an inbound transaction does with thread control (the configuration
// lock held for reading, which the listener takes before the driver runs)
// when it starts: InboundTransAction::set_thread_control applies the policy
// of the transaction's row.
//   TAKE_CONTROL     keeps it while the handler runs (the TransAction
//                    default), so a reconfiguration waits for the handler
//   GIVE_UP_CONTROL  gives it up: the handler runs without it, under the
//                    locks of what it touches, and takes it itself where
//                    it reads the configuration
enum ThreadControlPolicy { TAKE_CONTROL = 0, GIVE_UP_CONTROL = 1 };

struct CommandTableEntry {
    string name;
    CommandRunFn run = nullptr;
    unsigned roles = ROLE_NONE;
    void* parm = nullptr;
    ThreadControlPolicy control = TAKE_CONTROL;
};

// One row of a daemon's command table. `control` has no default: every row
// says what its transaction does with thread control.
struct CommandRow {
    int code;
    CommandRunFn run;
    unsigned roles;
    ThreadControlPolicy control;
    const char* name = nullptr;  // null: the catalogue's name of `code`
    void* parm = nullptr;
};

class CommandTable {
public:
    explicit CommandTable(int size = CommandTableSize);
    ~CommandTable();

    // Sets the entry of `code` (a second call replaces it): 1, or 0 for a
    // code outside the table. A null `name` is the catalogue's name of
    // `code` (defaultCommandName).
    int set(int code, const char* name, CommandRunFn run, unsigned roles, void* parm = nullptr,
            ThreadControlPolicy control = TAKE_CONTROL);
    // Sets the entry of a row.
    int set(const CommandRow& row) { return set(row.code, row.name, row.run, row.roles, row.parm, row.control); }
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
