// ConnectionStream: the stream of one received connection or datagram, with
// what the listener learnt of the peer: its machine record, how it came in,
// and for a Unix-domain peer the uid and user name from SO_PEERCRED (the only
// user identity a connection can vouch for).
#ifndef QV_CONNECTIONSTREAM_H
#define QV_CONNECTIONSTREAM_H

#include <sys/types.h>

#include "QvStream.h"
#include "QvString.h"

class Machine;

enum ConnectionKind { CONN_TCP = 1, CONN_UNIX = 2, CONN_UDP = 3 };

class ConnectionStream : public QvStream {
public:
    // Over an accepted socket (adopted: the stream closes it).
    ConnectionStream(FileDesc* fd, ConnectionKind kind) : QvStream(fd, XDR_DECODE, true), kind(kind) {}
    // Over a received datagram held in `record`.
    ConnectionStream(datum* record, ConnectionKind kind) : QvStream(record, XDR_DECODE), kind(kind) {}
    ~ConnectionStream() override {}

    ConnectionKind kind;
    Machine* peer = nullptr;  // not owned; the listener holds a reference
    long peer_uid = -1;       // -1: the connection vouches for no user
    long peer_pid = -1;
    string peer_user;
    string peer_address;      // numeric address text ("127.0.0.2", or the socket path)
    int peer_port = -1;       // the peer's source port over TCP and UDP
    bool refused = false;     // a command was refused: nothing more is read
    int lookup_wait_ms = 5000;  // how long the peer's reverse lookup may hold this connection
    // The peer's host name as the address index or the resolver gave it
    // ("" when none), and the configuration (NetProcess::config_lock's write
    // holds) its identification was judged under.
    string peer_host;
    unsigned long identified_under = 0;
};

#endif
