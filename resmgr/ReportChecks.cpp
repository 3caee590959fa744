// The sane ranges of what a startd reports of its machine. A report is
// decoded under the machine's write lock; a value out of its range is put
// back to what the machine had before the report (logged), and the rest of
// the report is kept.
#include "Dprintf.h"
#include "PowerStates.h"
#include "ResMgrMachine.h"

namespace {

// Counts are never negative; no machine has more processors than this.
const int kMaxCpus = 1 << 20;
// Reported texts (architecture, operating system, startd state).
const int kMaxReportText = 255;

bool powerStateKnown(int p) {
    return p == 0 || p == PowerWorking || p == PowerAutoS3 || p == PowerManualS3 || p == PowerStateW2S ||
           p == PowerStateS2W || p == PowerError || p == PowerOff || p == PowerUnknown;
}

}  // namespace

ResMgrMachine::Reported ResMgrMachine::reported() const {
    Reported r;
    r.cpus = get_cpus();
    r.total_real_memory = get_total_real_memory();
    r.real_memory = get_real_memory();
    r.free_real_memory = get_free_real_memory();
    r.swap_space = get_swap_space();
    r.disk = get_disk();
    r.architecture = get_architecture();
    r.opsys = get_opsys();
    r.startd_state = get_startd_state();
    r.power_state = get_power_state();
    return r;
}

int ResMgrMachine::refuseOutOfRange(const Reported& before) {
    int refused = 0;
    auto refuse = [&](const char* what, const string& value) {
        ++refused;
        dprintfx(D_ALWAYS, "Startd report of %s: the %s %s is out of range and is not taken; the rest of the report is.\n",
                 _name.c_str(), what, value.c_str());
    };
    if (get_cpus() < 0 || get_cpus() > kMaxCpus) {
        refuse("cpu count", string(get_cpus()));
        set_cpus(before.cpus);
    }
    struct {
        const char* what;
        long (QvMachine::*get)() const;
        void (QvMachine::*set)(long);
        long before;
    } counts[] = {
        {"total real memory", &QvMachine::get_total_real_memory, &QvMachine::set_total_real_memory,
         before.total_real_memory},
        {"real memory", &QvMachine::get_real_memory, &QvMachine::set_real_memory, before.real_memory},
        {"free real memory", &QvMachine::get_free_real_memory, &QvMachine::set_free_real_memory,
         before.free_real_memory},
        {"swap space", &QvMachine::get_swap_space, &QvMachine::set_swap_space, before.swap_space},
        {"disk space", &QvMachine::get_disk, &QvMachine::set_disk, before.disk},
    };
    for (const auto& c : counts) {
        long v = (this->*c.get)();
        if (v < 0) {
            refuse(c.what, string(v));
            (this->*c.set)(c.before);
        }
    }
    auto text = [&](const char* what, const string& v, const string& old, void (QvMachine::*set)(const string&)) {
        if (v.length() <= kMaxReportText) return;
        char head[40];
        snprintf(head, sizeof head, "(%d characters)", (int)v.length());
        refuse(what, string(head));
        (this->*set)(old);
    };
    text("architecture", get_architecture(), before.architecture, &QvMachine::set_architecture);
    text("operating system", get_opsys(), before.opsys, &QvMachine::set_opsys);
    text("startd state", get_startd_state(), before.startd_state, &QvMachine::set_startd_state);
    if (!powerStateKnown(get_power_state())) {
        refuse("power state", string(get_power_state()));
        set_power_state(before.power_state);
    }
    return refused;
}
