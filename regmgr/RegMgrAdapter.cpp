#include "RegMgrAdapter.h"

#include "Dprintf.h"
#include "Machine.h"

void RegMgrAdapter::resetAllAdaptersHeartbeatStatus() {
    dprintfx(D_FULLDEBUG, "HB: %s: no adapter is watched; nothing to reset.\n", __PRETTY_FUNCTION__);
}

void RegMgrAdapter::removeAllAdaptersOfMachine(Machine* m) {
    dprintfx(D_FULLDEBUG, "HB: %s: no adapter of machine %s is watched.\n", __PRETTY_FUNCTION__,
             m ? m->getName().c_str() : "unknown");
}
