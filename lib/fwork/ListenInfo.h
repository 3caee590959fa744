// Listening endpoints of a process: ListenInfo is one listening socket with
// the state of its thread; InetListenInfo a TCP or UDP port, UnixListenInfo a
// Unix-domain stream socket path. The process's listener threads open them
// (NetProcess::startStreamConnectionThread and its siblings).
#ifndef QV_LISTENINFO_H
#define QV_LISTENINFO_H

#include <pthread.h>

#include "QvString.h"
#include "TransAction.h"

class FileDesc;

typedef int SecurityMethod_t;

class ListenInfo {
public:
    enum { THREAD_INACTIVE = 1, THREAD_OPENING = 2, THREAD_RUNNING = 3 };

    ListenInfo();
    virtual ~ListenInfo();

    // Closes the socket when there is one.
    virtual void close();
    virtual int localConnect() { return 0; }
    virtual string& identity() { return _id; }
    // "stream", "datagram" or "Unix-domain".
    virtual const char* kindName() const = 0;

    FileDesc* socket;  // owned
    int thread_state;
    pthread_t thread_id;
    int qv_thread_id;
    string _id;
    SecurityMethod_t security_method;

    // Set by the listener thread: 0 once open, the error number otherwise.
    int open_rc;
    // The listener thread waits on the socket and on this pipe; a byte in the
    // pipe makes it stop (see NetProcess::wakeUpListenSockets).
    int wake_pipe[2];

private:
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;
};

// A TCP (SockStream) or UDP (SockDgram) port on every IPv4 address.
class InetListenInfo : public ListenInfo {
public:
    InetListenInfo();
    ~InetListenInfo() override;

    const char* kindName() const override { return type == SockDgram ? "datagram" : "stream"; }
    // Keeps a private copy of the service name (used when the port is 0).
    void setService(const char* name);
    const char* getService() const { return service; }

    int port;
    int word;  // -1
    char* service;
    SocketType type;
};

class UnixListenInfo : public ListenInfo {
public:
    UnixListenInfo() : created(0) {}
    ~UnixListenInfo() override {}
    const char* kindName() const override { return "Unix-domain"; }

    string path;
    int created;  // the listener made the socket file (and removes it at shut-down)
};

#endif
