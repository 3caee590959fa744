#include "ProcessMgr.h"

#include <signal.h>

#include "Thread.h"

void (*ProcessMgr::sigchld_handler)(int) = 0;

ProcessMgr::ProcessMgr() : did_init(0) {}

ProcessMgr::~ProcessMgr() {}

void ProcessMgr::init() {
    std::call_once(init_once, [this] {
        do_init();
        did_init.store(1);
    });
}

void ProcessMgr::do_init() {
    if (sigchld_handler) Thread::register_signal_handler(SIGCHLD, sigchld_handler);
}
