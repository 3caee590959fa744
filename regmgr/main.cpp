// Quov_region_mgr: the region manager daemon. The master starts it as
// "Quov_region_mgr -f -c <communication directory>".
#include "RegMgrDaemon.h"

int main(int argc, char** argv) {
    RegMgrDaemon* daemon = new RegMgrDaemon();
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}
