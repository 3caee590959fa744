// Address families of the daemons' sockets, with the values of the socket layer.
#ifndef QV_SOCKETFAMILY_H
#define QV_SOCKETFAMILY_H

// Fixed to int: the cluster's socket family is kept as the configuration sent it.
enum SocketFamily : int { AfUnix = 1, AfInet = 2, AfInet6 = 10 };

#endif
