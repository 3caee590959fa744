// A change of power mode (258) from an administrator for 2,000 nodes, in
// process: the daemon's machine table of 2,000 working nodes, the stand-in
// power command (tools/qvsim/trundix) in a temporary directory, the request
// on a socket pair as the listener runs it. Reports the time from the
// request to the reply (several runs: minimum, median, maximum), how many
// power commands ran and how many 259 reports the central manager's queue
// got per pass. Run by hand, as root: bench/power_pass [runs].
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AllCommands.h"
#include "CommandDriver.h"
#include "ConfigLoader.h"
#include "ConnectionStream.h"
#include "FileDesc.h"
#include "PowerPolicy.h"
#include "QvMachine.h"
#include "QvSim.h"
#include "ResMgrDaemon.h"

namespace {

const int kNodes = 2000;

class BenchDaemon : public ResMgrDaemon {
public:
    string powerCommand() override { return string(program.c_str()); }
    int queueNegotiator(OutboundTransAction* t) override {
        if (dynamic_cast<ChgPowerStateRetCodeOutboundTransaction*>(t)) ++reports;
        t->get_ref("bench");
        t->cancel();
        t->rel_ref("bench");
        return 1;
    }
    std::string program;
    std::atomic<int> reports{0};
};

std::string nodeName(int i) { return "node" + std::to_string(i); }

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int lines(const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 5;
    // The node names resolve nowhere: in a network namespace of its own
    // (as root) the configuration's look-ups fail at once instead of
    // waiting for a name server.
    if (unshare(CLONE_NEWNET) != 0) fprintf(stderr, "not in a network namespace of its own: look-ups may be slow\n");
    char tmpl[] = "/tmp/power_pass.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (const char* d : {"spool", "comm", "ras"}) mkdir((dir + "/" + d).c_str(), 0755);
    writeFile(dir + "/Quov.cfg", "QuovConfig = " + dir + "/Quov_config\n");
    setenv("QUOV_CONFIG", (dir + "/Quov.cfg").c_str(), 1);
    writeFile(dir + "/Quov_config", "TOP = " + dir +
                                        "\nADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/nolog\nSPOOL = $(TOP)/spool\n"
                                        "COMM = $(TOP)/comm\nRAS_DIR = $(TOP)/ras\nMACHINE_UPDATE_INTERVAL = 0\n");
    std::string admin = "c1: type = cluster\nmg1: type = machine_group\n";
    for (int i = 0; i < kNodes; ++i) admin += nodeName(i) + ": type = machine\n        machine_group = mg1\n";
    writeFile(dir + "/Quov_admin", admin);
    {
        std::ifstream in(QV_TRUNDIX_STANDIN);
        std::stringstream s;
        s << in.rdbuf();
        writeFile(dir + "/trundix", s.str());
        chmod((dir + "/trundix").c_str(), 0755);
    }

    ConfigLoader::clear();
    BenchDaemon* d = new BenchDaemon();
    d->program = dir + "/trundix";
    d->init_params();
    d->setS3Support(true);

    std::vector<double> ms;
    int commands = 0, reports = 0;
    for (int r = 0; r < runs; ++r) {
        for (int i = 0; i < kNodes; ++i) {
            QvMachine* m = dynamic_cast<QvMachine*>(Machine::find_machine(nodeName(i).c_str(), 0));
            m->set_power_state(PowerWorking);
            m->set_startd_state(string("Idle"));
        }
        d->reports = 0;
        unlink((dir + "/trundix.log").c_str());
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        qvsim::Connection c(fds[1]);
        std::vector<std::string> hosts;
        for (int i = 0; i < kNodes; ++i) hosts.push_back(nodeName(i));
        std::vector<std::string> reply;
        auto start = std::chrono::steady_clock::now();
        std::thread server([&] {
            ConnectionStream* cs = new ConnectionStream(new FileDesc(fds[0]), CONN_UNIX);
            Machine* peer = d->identifyPeer(*cs, nullptr, 0);
            cs->peer = peer;
            cs->decode();
            cs->routeHeader();
            CommandDriver<ChangePowerModeCmdInboundTransaction>::run(*cs, peer, nullptr);
            delete cs;
            if (peer) peer->rel_ref("bench");
        });
        bool ok = qvsim::changePowerMode(c, qvsim::routeWord(8, 12, ChangePowerModeCmd), 8, 0, hosts, reply);
        server.join();
        auto end = std::chrono::steady_clock::now();
        if (!ok || (int)reply.size() != kNodes) {
            fprintf(stderr, "run %d: no whole reply\n", r);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        commands = lines(dir + "/trundix.log");
        reports = d->reports;
    }
    std::sort(ms.begin(), ms.end());
    printf("258 suspend of %d nodes: %d runs, min %.1f ms, median %.1f ms, max %.1f ms; %d power command(s), %d "
           "259 report(s) per pass\n",
           kNodes, runs, ms.front(), ms[ms.size() / 2], ms.back(), commands, reports);
    delete d;
    std::filesystem::remove_all(dir);
    return 0;
}
