// The host lists of the administrator commands: the cluster's machines as
// the resource manager knows them (else as the configuration lists them),
// the hosts registered in the configuration database, and the full form of
// a host name.
#ifndef QV_CLUSTERMACHINENAMES_H
#define QV_CLUSTERMACHINENAMES_H

#include "QvString.h"
#include "Vector.h"

// The names of the cluster's machines into `names`: the machines the
// resource manager reports, or, when no resource manager answers, the
// machine list of the configuration (so a command works on a stopped
// cluster). `second` and `third` are cleared and left empty; `flags` is
// unused (0). Returns the count, or -1 when neither source gives a list
// (no configuration).
int getClusterMachineNamesFromResd(Vector<string>& names, Vector<string>& second, Vector<string>& third, int flags);

// The hosts registered in the configuration database (in name order) into
// `names`; the count, or -1 when the database cannot be read.
int getRegisteredHostNames(Vector<string>& names);

// The resolver's canonical name of `host`; `host` itself when it has none.
string formFullHostname(const string& host);

#endif
