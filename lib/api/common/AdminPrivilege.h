// AdminPrivilege: the privilege scheme of the administrator commands that
// speak for their user to another machine (qvrctl, qvrmovespool,
// qvracctmrg). A daemon believes the user such a command names only from a
// reserved source port, which only root can bind (docs/trust.md). The
// commands are run by root or installed set-user-id root; a set-user-id
// command then
//   - works with its real uid as effective uid and keeps root only as the
//     saved set-user-id (begin()),
//   - takes euid 0 back only around the bind of a reserved port
//     (ReservedBindHold),
//   - names the user of its real uid, never a name from the environment or
//     the command line (invokingUser()),
//   - drops root for good before it starts any child (dropForGood()).
// Run by an ordinary user without the bit, nothing changes: its
// connections come from ordinary ports and vouch for nobody.
#ifndef QV_ADMINPRIVILEGE_H
#define QV_ADMINPRIVILEGE_H

#include <sys/types.h>

#include "QvString.h"

struct ConfigSettings;

namespace AdminPrivilege {

// Called first in main: a set-user-id run gives up root as effective uid
// and keeps it as the saved set-user-id.
void begin();
// Whether the process can still bind a reserved port: root now, or root
// kept as the saved set-user-id.
bool canVouch();
// Gives up root for good (real, effective and saved uid the real uid).
// Returns false when it cannot (the caller then starts nothing).
bool dropForGood();
// The name of the real uid (the password entry), empty when it has none.
string invokingUser();

// The courtesy check of an administrator command before it asks a daemon:
// 0 when the login name (LOGNAME, else USER) or the real uid's user is
// named in QUOV_ADMIN of `s`; -1 no configuration (null), -2 QUOV_ADMIN
// names nobody, -3 the caller is not named. The daemons check the user the
// connection vouches for, which is the real uid's.
int localAdministratorCheck(const ConfigSettings* s);

// euid 0 for the life of the hold, when root is kept as the saved
// set-user-id; the effective uid before it afterwards.
class ReservedBindHold {
public:
    ReservedBindHold();
    ~ReservedBindHold();
    ReservedBindHold(const ReservedBindHold&) = delete;
    ReservedBindHold& operator=(const ReservedBindHold&) = delete;

private:
    uid_t before_;
    bool raised_;
};

}  // namespace AdminPrivilege

#endif
