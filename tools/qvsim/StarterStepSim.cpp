// The step side of the stand-in starter (qvsim_starter -s): answers the
// query of a step's user and environment (242) on the step's Unix-domain
// socket, as a starter does for the programs run inside its step.
//
//   qvsim_starter -s <step> -c <comm> -u <user> [-e NAME=VALUE]... [-d <n>] [-l <log>]
//
// It listens on <comm>/.<step>_child_sun (open to everyone, as the socket
// of a step whose programs run as its user), closes the first <n>
// connections without an answer, and answers every later 242 with the user
// and the -e strings (none: zero strings). With -l it appends a line per
// connection to <log> (whether the caller ended it with an empty record). It ends on SIGTERM or SIGINT with 0, removing the
// socket.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QvSim.h"

int serveStepEnvironment(int argc, char** argv) {
    std::string step, comm, user, log;
    std::vector<std::string> env;
    int drop = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        std::string v = argv[i + 1];
        if (a == "-s")
            step = v;
        else if (a == "-c")
            comm = v;
        else if (a == "-u")
            user = v;
        else if (a == "-e")
            env.push_back(v);
        else if (a == "-d")
            drop = std::atoi(v.c_str());
        else if (a == "-l")
            log = v;
        else {
            std::fprintf(stderr, "usage: %s -s STEP -c COMM -u USER [-e NAME=VALUE]... [-d N] [-l LOG]\n", argv[0]);
            return 2;
        }
    }
    if (step.empty() || comm.empty() || user.empty()) {
        std::fprintf(stderr, "%s: -s, -c and -u are required\n", argv[0]);
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::string path = comm + "/." + step + "_child_sun";
    ::unlink(path.c_str());
    qvsim::Listener listener;
    if (!listener.listenUnix(path) || ::chmod(path.c_str(), 0777) != 0) {
        std::fprintf(stderr, "%s: cannot listen on %s\n", argv[0], path.c_str());
        return 1;
    }
    auto note = [&log](const std::string& line) {
        if (!log.empty()) std::ofstream(log, std::ios::app) << line << "\n" << std::flush;
    };
    note("listening on " + path);
    std::atomic<bool> running(true);
    std::thread server([&] {
        int seen = 0;
        while (running) {
            qvsim::Connection c;
            if (!listener.accept(c, nullptr, 200)) continue;
            if (++seen <= drop) {
                note("connection " + std::to_string(seen) + " dropped");
                continue;
            }
            qvsim::Transaction t;
            if (!c.readTransaction(t, 30000)) {
                note("connection " + std::to_string(seen) + " sent no transaction");
                continue;
            }
            qvsim::XdrWriter w;
            w.putString(user).putUInt((uint32_t)env.size());
            for (const std::string& e : env) w.putString(e);
            bool sent = t.code() == 242 && c.sendRecord(w.bytes());
            // The caller ends the connection with an empty record.
            std::string rest;
            bool ended = sent && c.readRecord(rest, 30000) && rest.empty();
            note("connection " + std::to_string(seen) + " transaction " + std::to_string(t.code()) +
                 (sent ? " answered" : " not answered") + (ended ? ", ended by an empty record" : ""));
        }
    });
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    running = false;
    server.join();
    ::unlink(path.c_str());
    return 0;
}
