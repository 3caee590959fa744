// qvschedd: a stand-in schedd on the command line; reports jobs to a
// resource manager (command 203) from the source address given.
//   qvschedd [-s SOURCE] HOST PORT add SUBMIT_HOST NUMBER OWNER SCHEDD CLASS STATE[/MACHINE[+MACHINE...]]...
//   qvschedd [-s SOURCE] HOST PORT delete JOB_ID
//   qvschedd [-s SOURCE] HOST PORT state STEP_ID STATE
//   qvschedd [-s SOURCE] HOST PORT report NAME SCHEDD_STATE [FIGURE=N...]
// Each step is one STATE (a number) with the machines of its single node;
// a step with more than one machine is a parallel step. The answer of the
// resource manager is printed; the exit code is 0 when it was 0. `report`
// sends the schedd's machine NAME in SCHEDD_STATE (0 running, 2 draining,
// ...) with its queue figures (command 19, no answer): FIGURE is one of
// total, idle, pending, starting, running, unexpanded, held, removed,
// remove_pending, completed, submit_only (0 when not given).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ScheddSim.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qvschedd [-s SOURCE] HOST PORT add SUBMIT_HOST NUMBER OWNER SCHEDD CLASS "
                 "STATE[/MACHINE[+MACHINE...]]...\n"
                 "       qvschedd [-s SOURCE] HOST PORT delete JOB_ID\n"
                 "       qvschedd [-s SOURCE] HOST PORT state STEP_ID STATE\n"
                 "       qvschedd [-s SOURCE] HOST PORT report NAME SCHEDD_STATE [FIGURE=N...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    std::string source;
    if (i + 1 < argc && !std::strcmp(argv[i], "-s")) {
        source = argv[i + 1];
        i += 2;
    }
    if (argc - i < 3) return usage();
    qvsim::ScheddSim sim(argv[i], std::atoi(argv[i + 1]), source);
    std::string what = argv[i + 2];
    i += 3;
    int rc = -1;
    if (what == "add" && argc - i >= 6) {
        qvsim::SimJob j;
        j.submit_host = argv[i];
        j.number = std::atoi(argv[i + 1]);
        j.owner = argv[i + 2];
        j.schedd = argv[i + 3];
        j.queue_date = std::time(nullptr);
        std::string cls = argv[i + 4];
        int n = 0;
        for (int k = i + 5; k < argc; ++k, ++n) {
            qvsim::SimStep st;
            st.number = n;
            st.name = std::to_string(n);
            st.job_class = cls;
            std::string spec = argv[k];
            size_t slash = spec.find('/');
            st.state = std::atoi(spec.substr(0, slash).c_str());
            if (slash != std::string::npos) {
                std::vector<std::string> machines;
                std::string rest = spec.substr(slash + 1);
                for (size_t p = 0; p <= rest.size();) {
                    size_t plus = rest.find('+', p);
                    if (plus == std::string::npos) plus = rest.size();
                    if (plus > p) machines.push_back(rest.substr(p, plus - p));
                    p = plus + 1;
                }
                if (machines.size() > 1) st.mode = 1;
                st.nodes.push_back(machines);
            }
            j.steps.push_back(st);
        }
        rc = sim.addJob(j);
    } else if (what == "delete" && argc - i == 1) {
        rc = sim.deleteJob(argv[i]);
    } else if (what == "state" && argc - i == 2) {
        rc = sim.changeState(argv[i], std::atoi(argv[i + 1]));
    } else if (what == "report" && argc - i >= 2) {
        qvsim::SimScheddFigures f;
        struct {
            const char* name;
            int* field;
        } figures[] = {{"total", &f.total},         {"idle", &f.idle},
                       {"pending", &f.pending},     {"starting", &f.starting},
                       {"running", &f.running},     {"unexpanded", &f.unexpanded},
                       {"held", &f.held},           {"removed", &f.removed},
                       {"remove_pending", &f.remove_pending}, {"completed", &f.completed},
                       {"submit_only", &f.submit_only}};
        for (int k = i + 2; k < argc; ++k) {
            std::string a = argv[k];
            size_t eq = a.find('=');
            bool known = false;
            for (auto& fig : figures)
                if (eq != std::string::npos && a.compare(0, eq, fig.name) == 0 && std::strlen(fig.name) == eq) {
                    *fig.field = std::atoi(a.c_str() + eq + 1);
                    known = true;
                }
            if (!known) return usage();
        }
        if (!sim.report(std::atoi(argv[i + 1]), argv[i], f)) {
            std::fprintf(stderr, "qvschedd: %s\n", sim.lastError().c_str());
            return 1;
        }
        std::printf("reported\n");
        return 0;
    } else {
        return usage();
    }
    if (rc < 0) {
        std::fprintf(stderr, "qvschedd: %s\n", sim.lastError().c_str());
        return 1;
    }
    std::printf("acknowledged %d\n", rc);
    return rc == 0 ? 0 : 1;
}
