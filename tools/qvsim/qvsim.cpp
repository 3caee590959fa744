// qvsim: a stand-in peer on the command line.
//   qvsim route ORIGIN DESTINATION CODE
//   qvsim send [-p] [-s SOURCE] [-V VERSION] [-r REPLIES] (-u PATH | HOST PORT) ROUTE [ITEM...]
//        ITEM: i:N (int), u:N (unsigned int), h:N (64-bit int), s:TEXT (string)
//   qvsim listen [-a ADDRESS] [-n COUNT] PORT
// Replies and received bodies are printed as 32-bit words in hexadecimal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QvSim.h"

namespace {

// Returns 2 so that callers can write `return usage();`. A bad command line thus ends with 2,
// while a failed connection, send, reply or listen ends with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: qvsim route ORIGIN DESTINATION CODE\n"
                 "       qvsim send [-p] [-s SOURCE] [-V VERSION] [-r REPLIES] (-u PATH | HOST PORT) ROUTE [i:N|u:N|h:N|s:TEXT]...\n"
                 "       qvsim listen [-a ADDRESS] [-n COUNT] PORT\n");
    return 2;
}

// Reads words until getUInt fails, so an empty body prints only its size and the colon. A body of
// the single item i:-1 prints "body 4 bytes: ffffffff".
void printWords(const char* label, const std::string& bytes) {
    std::printf("%s %zu bytes:", label, bytes.size());
    qvsim::XdrReader r(bytes);
    uint32_t w;
    while (r.getUInt(w)) std::printf(" %08x", w);
    std::printf("\n");
}

// The length test comes first because item[1] and the value after it are read unconditionally.
// "s:" is accepted as an empty string. Base 0 lets numbers be decimal, hex or octal: i:0x10 puts
// 16 and i:010 puts 8. Text that is no number puts 0.
bool addItem(qvsim::XdrWriter& w, const char* item) {
    if (std::strlen(item) < 2 || item[1] != ':') return false;
    const char* v = item + 2;
    switch (item[0]) {
    case 'i': w.putInt((int32_t)std::strtol(v, nullptr, 0)); return true;
    case 'u': w.putUInt((uint32_t)std::strtoul(v, nullptr, 0)); return true;
    case 'h': w.putHyper((int64_t)std::strtoll(v, nullptr, 0)); return true;
    case 's': w.putString(v); return true;
    default: return false;
    }
}

int cmdSend(int argc, char** argv) {
    std::string source, unixPath;
    int version = qvsim::PROTOCOL_VERSION, replies = 1;
    bool reserved = false;
    int i = 0;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        // -p takes no value, so it is handled before the check that another argument follows.
        if (!std::strcmp(argv[i], "-p")) {
            reserved = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (!std::strcmp(argv[i], "-s")) source = argv[++i];
        else if (!std::strcmp(argv[i], "-V")) version = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-r")) replies = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-u")) unixPath = argv[++i];
        else return usage();
    }
    qvsim::Connection c;
    // Both branches leave i at ROUTE. SOURCE and -p act only on the TCP branch; with -u they are
    // accepted and have no effect.
    if (unixPath.empty()) {
        if (argc - i < 3) return usage();
        if (!c.connectTcp(argv[i], std::atoi(argv[i + 1]), source, 10000, reserved)) {
            std::fprintf(stderr, "qvsim: %s\n", c.error().c_str());
            return 1;
        }
        i += 2;
    } else {
        if (argc - i < 1) return usage();
        if (!c.connectUnix(unixPath)) {
            std::fprintf(stderr, "qvsim: %s\n", c.error().c_str());
            return 1;
        }
    }
    // Base 0 takes the 0x form that `qvsim route` prints.
    uint32_t route = (uint32_t)std::strtoul(argv[i++], nullptr, 0);
    qvsim::XdrWriter body;
    // The whole body is built before the send, so a malformed item sends no transaction, though
    // the connection is already open.
    for (; i < argc; ++i)
        if (!addItem(body, argv[i])) return usage();
    if (!c.sendTransaction(route, body.bytes(), version)) {
        std::fprintf(stderr, "qvsim: %s\n", c.error().c_str());
        return 1;
    }
    // With -r 0 the loop is skipped, which suits commands that have no answer.
    for (int n = 0; n < replies; ++n) {
        std::string rec;
        if (!c.readRecord(rec)) {
            std::fprintf(stderr, "qvsim: no reply: %s\n", c.error().c_str());
            return 1;
        }
        printWords("reply", rec);
    }
    return 0;
}

int cmdListen(int argc, char** argv) {
    std::string address;
    // -1 means no limit.
    int count = -1;
    int i = 0;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (i + 1 >= argc) return usage();
        if (!std::strcmp(argv[i], "-a")) address = argv[++i];
        else if (!std::strcmp(argv[i], "-n")) count = std::atoi(argv[++i]);
        else return usage();
    }
    if (i >= argc) return usage();
    qvsim::Listener l;
    if (!l.listenTcp(address, std::atoi(argv[i]))) {
        std::perror("qvsim: listen");
        return 1;
    }
    std::printf("listening on port %d\n", l.port());
    // Output to a pipe is buffered; without the flush a waiting script would not see that the port
    // is open.
    std::fflush(stdout);
    // n counts transactions, not connections, so it advances in the inner loop: -n 2 is met by one
    // peer sending two or by two peers sending one each. -n 0 ends without accepting.
    for (int n = 0; count < 0 || n < count;) {
        qvsim::Connection c;
        std::string peer;
        if (!l.accept(c, &peer, -1)) continue;
        qvsim::Transaction t;
        // Peers are served one after another, and nothing is written back to them.
        while (c.readTransaction(t, 30000)) {
            std::printf("from %s route 0x%08x code %u version %d\n", peer.c_str(), t.route, t.code(), t.version);
            printWords("body", t.body);
            std::fflush(stdout);
            // Leaves the inner loop only; the outer condition then fails and ends the command.
            if (count >= 0 && ++n >= count) break;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "route" && argc == 5) {
        std::printf("0x%08X\n", qvsim::routeWord((unsigned)std::strtoul(argv[2], nullptr, 0),
                                                 (unsigned)std::strtoul(argv[3], nullptr, 0),
                                                 (unsigned)std::strtoul(argv[4], nullptr, 0)));
        return 0;
    }
    // Skips the program and command names, so both functions parse from index 0.
    if (cmd == "send") return cmdSend(argc - 2, argv + 2);
    if (cmd == "listen") return cmdListen(argc - 2, argv + 2);
    return usage();
}
