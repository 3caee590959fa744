// Quov_resource_mgr: the resource manager daemon. The master starts it as
// "Quov_resource_mgr -f -c <communication directory>".
#include <malloc.h>

#include "ResMgrDaemon.h"

// A program-wide hook of the daemon; it has nothing to set up.
void SetSyscalls() {}

int main(int argc, char** argv) {
    // The connection threads share a few allocator arenas instead of keeping
    // one each: what a burst of reports allocated stays bounded.
    mallopt(M_ARENA_MAX, 4);
    ResMgrDaemon* daemon = new ResMgrDaemon();
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}
