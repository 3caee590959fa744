// Quov_resource_mgr: the resource manager daemon. The master starts it as
// "Quov_resource_mgr -f -c <communication directory>".
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include "ResMgrDaemon.h"

#ifdef QV_HARNESS_CLOCK
#include "Clock.h"
#endif

// A program-wide hook of the daemon; it has nothing to set up.
void SetSyscalls() {}

int main(int argc, char** argv) {
    // The connection threads share a few allocator arenas instead of keeping
    // one each: what a burst of reports allocated stays bounded.
    mallopt(M_ARENA_MAX, 4);
#ifdef QV_HARNESS_CLOCK
    // The test build only, and only when root runs it: the power code's
    // clock follows the offset the test harness writes into the file that
    // QV_TEST_CLOCK_FILE names.
    const char* clock_file = getenv("QV_TEST_CLOCK_FILE");
    if (clock_file && *clock_file && getuid() == 0) Clock::setPower(new HarnessClock(clock_file));
#endif
    ResMgrDaemon* daemon = new ResMgrDaemon();
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}
