// The body of the forwarded startd information (command 228): for each
// machine group, its name and the group itself, then "END". The region
// manager sends its own region's groups to the resource manager; the
// resource manager sends all of them to the central manager.
#ifndef QV_STARTDINFOBODY_H
#define QV_STARTDINFOBODY_H

#include "Datum.h"
#include "QvString.h"

// Encodes the body into `data` (a memory record stream with route word
// `route_word` at peer version `peer_version`; a negative one leaves the
// stream's own)
// under QvMachineGroupSync held for reading and each group's lock held for
// reading while it is encoded. A non-null `region` keeps the groups of that
// region only. Returns 1 when the whole body was encoded, 0 after a failure
// (logged as "FORWARD_STARTD_INFO: ..."); the caller frees `data` either way.
int buildStartdInfoBody(datum* data, unsigned route_word, int peer_version, const string* region);

#endif
