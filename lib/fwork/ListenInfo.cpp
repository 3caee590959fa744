/*
 * Sets up and tears down the state of a listening endpoint, including its socket, its wake pipe
 * and the service name copy.
 */
#include "ListenInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "FileDesc.h"

ListenInfo::ListenInfo()
    : socket(nullptr), thread_state(THREAD_INACTIVE), thread_id(0), qv_thread_id(-1), security_method(0), open_rc(-1) {
    wake_pipe[0] = wake_pipe[1] = -1;
}

ListenInfo::~ListenInfo() {
    // Inside a destructor this runs ListenInfo's own close, since any derived part is already
    // gone.
    close();
    delete socket;
    socket = nullptr;
    for (int i = 0; i < 2; ++i)
        if (wake_pipe[i] >= 0) ::close(wake_pipe[i]);
}

void ListenInfo::close() {
    if (socket) socket->close();
}

InetListenInfo::InetListenInfo() : port(0), word(-1), service(nullptr), type(SockStream) {}

InetListenInfo::~InetListenInfo() { std::free(service); }

void InetListenInfo::setService(const char* name) {
    std::free(service);
    service = name ? strdup(name) : nullptr;
}
