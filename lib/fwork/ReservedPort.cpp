#include "ReservedPort.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

int bindReservedPort(int fd, int family, const char* source) {
    if (fd < 0 || ::geteuid() != 0) return 0;
    if (family != AF_INET && family != AF_INET6) return 0;
    // Each caller starts where the last one stopped, so concurrent callers
    // seldom try the same ports.
    static std::atomic<unsigned> next(0);
    const int low = 512, high = 1023, count = high - low + 1;
    unsigned start = next.fetch_add(1);
    for (int i = 0; i < count; ++i) {
        int port = high - (int)((start + (unsigned)i) % (unsigned)count);
        int rc;
        if (family == AF_INET) {
            struct sockaddr_in a;
            std::memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            if (!source || !*source || inet_pton(AF_INET, source, &a.sin_addr) != 1) a.sin_addr.s_addr = INADDR_ANY;
            rc = ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
        } else {
            struct sockaddr_in6 a;
            std::memset(&a, 0, sizeof a);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons((uint16_t)port);
            if (!source || !*source || inet_pton(AF_INET6, source, &a.sin6_addr) != 1) a.sin6_addr = in6addr_any;
            rc = ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
        }
        if (rc == 0) {
            next.store(start + (unsigned)i + 1);
            return 1;
        }
        // Only a port in use is worth passing over; anything else (no
        // privilege after all, a bad address) fails every port alike.
        if (errno != EADDRINUSE) return 0;
    }
    return 0;
}
