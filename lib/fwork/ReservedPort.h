// Reserved source ports: a TCP connection from a port below 1024 can only be
// made by a privileged process, so a receiver believes the user such a
// connection names when it comes from a configured machine (docs/trust.md).
#ifndef QV_RESERVEDPORT_H
#define QV_RESERVEDPORT_H

#include <sys/socket.h>

// Binds the unconnected socket `fd` of address family `family` (AF_INET or
// AF_INET6) to a free port from 1023 down to 512, on `source` (a numeric
// address; null or empty: any address). Only a process with the privilege
// to bind such ports tries: 1 when bound, 0 otherwise (the socket is left as
// it was, so the caller connects from a port of the system's choice).
int bindReservedPort(int fd, int family, const char* source);

#endif
