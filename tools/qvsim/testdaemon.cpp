// qv_testdaemon: a small daemon on the framework, for the tests of the
// framework itself. Options:
//   -p PORT     stream listener        -d PORT     datagram listener
//   -u PATH     Unix-domain listener   -l FILE     log file
//   -m NAME=ADDRESS                    a machine of the cluster (repeatable)
//   -A          machine authentication on
//   -r FILE     written once the listeners are open
//   -S          register no signal (the framework's defaults apply)
// Commands: 228 answers with what the framework told it of the peer; 229 is
// always refused by its filter; datagram 206 is logged. SIGTERM ends the
// daemon with 0, SIGHUP reconfigures (logged).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CommandDriver.h"
#include "Dprintf.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvStream.h"
#include "TransAction.h"

namespace {

class TestMachine : public Machine {
public:
    void heardFrom() override { ++heard; }
    std::atomic<int> heard{0};
    static Machine* allocate() { return new TestMachine; }
};

// 228: request int marker; reply string peer, int stream version, int the
// peer's last known version, unsigned route word, string peer user, int the
// peer's received transactions, int how often it was heard from, int marker.
class EchoTransaction : public InboundColTransAction {
public:
    EchoTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override {
        int marker = 0;
        if (!stream->route(marker)) {
            ok_flag = 0;
            return;
        }
        dprintfx(D_ALWAYS, "EchoTransaction ran for %s, marker %d\n", machine->getName().c_str(), marker);
        string name = machine->getName();
        string user = peerUser();
        int version = remoteVersion();
        int known = machine->getLastKnownVersion();
        unsigned int word = routeFlag();
        int in = machine->getTransActionCounter().getData(TOTAL_IN_TRANSACTIONS);
        TestMachine* tm = dynamic_cast<TestMachine*>(machine);
        int heard = tm ? tm->heard.load() : -1;
        stream->encode();
        if (!stream->route(name) || !stream->route(version) || !stream->route(known) || !stream->route(word) ||
            !stream->route(user) || !stream->route(in) || !stream->route(heard) || !stream->route(marker) ||
            !stream->endofrecord(1))
            ok_flag = 0;
    }
};

class RefusedTransaction : public InboundTransAction {
public:
    RefusedTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override { return 1; }
    void do_command() override { dprintfx(D_ALWAYS, "RefusedTransaction ran\n"); }
};

class DatagramTransaction : public InboundTransAction {
public:
    DatagramTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int value = 0;
        stream->route(value);
        dprintfx(D_ALWAYS, "DatagramTransaction from %s, version %d, value %d\n", machine->getName().c_str(),
                 remoteVersion(), value);
    }
};

class TestDaemon : public QvNetProcess {
public:
    int initialize(int argc, char** argv) override {
        int rc = QvNetProcess::initialize(argc, argv);
        if (rc) return rc;
        for (int i = 1; i < argc; ++i) {
            const char* a = argv[i];
            const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
            if (!std::strcmp(a, "-A")) {
                setMachineAuthentication(1);
                continue;
            }
            if (!std::strcmp(a, "-S")) {
                own_signals = 0;
                continue;
            }
            if (!v) continue;
            if (!std::strcmp(a, "-p")) stream_port = std::atoi(v);
            else if (!std::strcmp(a, "-d")) dgram_port = std::atoi(v);
            else if (!std::strcmp(a, "-u")) unix_path = v;
            else if (!std::strcmp(a, "-l")) log_file_name = v;
            else if (!std::strcmp(a, "-r")) ready_file = v;
            else if (!std::strcmp(a, "-m")) machines.push_back(v);
            else continue;
            ++i;
        }
        debug_flags = "D_ALWAYS D_FULLDEBUG D_REFCOUNT 0x8";
        static const CommandRow kCommands[] = {
            {ForwardStartdInfoTransaction, &CommandDriver<EchoTransaction>::run, ROLE_ANY_USER, TAKE_CONTROL},
            {DumplocksCmd, &CommandDriver<RefusedTransaction>::run, ROLE_ANY_USER, TAKE_CONTROL},
            {SendHeartbeatStatusCmd, &CommandDriver<DatagramTransaction>::run, ROLE_ANY_USER, TAKE_CONTROL},
        };
        registerCommands(kCommands);
        return 0;
    }
    int init_params() override {
        for (const string& spec : machines) {
            string name, address;
            spec.token(name, address, "=");
            Machine* m = Machine::find_or_add(name, 1);
            if (!address.empty()) m->addAddress(address);
            m->rel_ref(__PRETTY_FUNCTION__);
        }
        return 0;
    }
    void set_sigs() override {
        if (!own_signals) return;
        registerSignal(SIGTERM);
        registerSignal(SIGHUP);
    }
    void startThreads() override {
        startListeners();
        if (!ready_file.empty()) {
            FILE* f = std::fopen(ready_file.c_str(), "w");
            if (f) {
                std::fprintf(f, "ready\n");
                std::fclose(f);
            }
        }
    }
    int netprocessStreamPort() override { return stream_port; }
    int netprocessDgramPort() override { return dgram_port; }
    const char* netprocessUnixPath() override { return unix_path.empty() ? nullptr : unix_path.c_str(); }
    const char* myName() override { return "qv_testdaemon"; }
    int transactionOrigin() override { return QV_XactResd; }
    void handleSigterm() override {
        dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
        shutdown();
        exit(0);
    }
    void handleSighup() override {
        dprintfx(D_ALWAYS, "Killed by SIGHUP\n");
        // Reconfiguration takes the configuration lock for writing.
        WRITE_LOCK(config_lock, "Configuration");
        ++reconfigs;
        dprintfx(D_ALWAYS, "Reconfiguration %d done\n", reconfigs);
        RELEASE_LOCK(config_lock, "Configuration");
    }

    int stream_port = 0;
    int dgram_port = 0;
    string unix_path;
    string ready_file;
    std::vector<string> machines;
    int reconfigs = 0;
    int own_signals = 1;
};

}  // namespace

int main(int argc, char** argv) {
    set_dprintf_command("qv_testdaemon");
    Machine::registerAlloc(&TestMachine::allocate);
    TestDaemon* d = new TestDaemon;
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
