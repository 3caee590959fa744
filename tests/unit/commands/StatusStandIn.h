// A stand-in resource manager for the tests of the client interface and of
// qvrstatus: it listens on a loopback TCP port (and, when asked, on a
// Unix-domain socket), reads each query transaction (connection header and
// QueryParms), and answers with canned objects followed by the ending
// integer, the way docs/queries.md describes the answer. It also writes the
// configuration files a client reads (master file, configuration file and
// administration file) into a temporary directory.
#ifndef QV_TEST_STATUS_STANDIN_H
#define QV_TEST_STATUS_STANDIN_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllCommands.h"
#include "ConfigText.h"
#include "FileDesc.h"
#include "QueryMachineRouter.h"
#include "QueryParms.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "TestSupport.h"
#include "TransAction.h"
#include "ValueElement.h"

namespace standin {

// One request as the stand-in read it.
struct Request {
    unsigned route = 0;
    int version = 0;
    int code = 0;
    int flag = 0;
    std::vector<std::string> hosts;
    std::vector<int> attributes;  // the attribute ids asked for (none: every attribute)
};

// How the stand-in answers one command code.
struct Answer {
    std::vector<Element*> objects;  // routed in order (not owned)
    bool machine_router = false;    // machines and groups go through a QueryMachineRouter
    int ending = 0;                 // the ending integer
    bool close_without_answer = false;
    // Raw words written after the objects instead of the ending integer (a broken answer).
    std::vector<int> raw_tail;
};

class ResourceManager {
public:
    ResourceManager() : port_(qvtest::freePort()) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((unsigned short)port_);
        if (::bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
    }
    ~ResourceManager() { stop(); }

    int port() const { return port_; }
    bool listening() const { return listen_fd_ >= 0; }

    // Also listens on a Unix-domain socket at `path`.
    bool listenUnix(const std::string& path) {
        unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(unix_fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(unix_fd_, 16) != 0) {
            ::close(unix_fd_);
            unix_fd_ = -1;
            return false;
        }
        unix_path_ = path;
        return true;
    }

    void answer(int code, const Answer& a) {
        std::lock_guard<std::mutex> g(mtx_);
        answers_[code] = a;
    }
    // The answer to a machine query whose host list is exactly ["others"].
    void answerOthers(const Answer& a) {
        std::lock_guard<std::mutex> g(mtx_);
        others_ = a;
        have_others_ = true;
    }

    void start() {
        running_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    void stop() {
        if (running_.exchange(false) && thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (unix_fd_ >= 0) ::close(unix_fd_);
        listen_fd_ = unix_fd_ = -1;
        if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
        unix_path_.clear();
    }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(mtx_);
        return requests_;
    }
    std::vector<std::string> transports() {
        std::lock_guard<std::mutex> g(mtx_);
        return transports_;
    }

private:
    void serve() {
        while (running_) {
            struct pollfd p[2];
            int n = 0;
            if (listen_fd_ >= 0) p[n++] = {listen_fd_, POLLIN, 0};
            if (unix_fd_ >= 0) p[n++] = {unix_fd_, POLLIN, 0};
            if (::poll(p, n, 50) <= 0) continue;
            for (int i = 0; i < n; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                int fd = ::accept(p[i].fd, nullptr, nullptr);
                if (fd < 0) continue;
                {
                    std::lock_guard<std::mutex> g(mtx_);
                    transports_.push_back(p[i].fd == unix_fd_ ? "unix" : "tcp");
                }
                handle(fd);
            }
        }
    }

    void handle(int fd) {
        QvStream s(new FileDesc(fd), XDR_DECODE, true);
        s.decode();
        Request r;
        if (!s.routeHeader()) return;
        r.route = s.routeFlag();
        r.version = s.peerVersion();
        r.code = routeCommand(r.route);
        QueryParms parms;
        Element* e = &parms;
        if (!Element::route_decode(s, e)) return;
        r.flag = parms.flag;
        for (int i = 0; i < parms.host_list.size(); ++i) r.hosts.push_back(parms.host_list[i].c_str());
        for (int i = 0; i < parms.enum_vector.size(); ++i) r.attributes.push_back(parms.enum_vector[i]);
        Answer a;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(mtx_);
            requests_.push_back(r);
            if (have_others_ && r.code == QueryMachinesCmd && r.hosts.size() == 1 && r.hosts[0] == "others") {
                a = others_;
                found = true;
            } else if (answers_.count(r.code)) {
                a = answers_[r.code];
                found = true;
            }
        }
        if (found && a.close_without_answer) return;
        unsigned reply_route = makeRouteWord(QV_XactResd, QV_XactAPI, (unsigned)r.code);
        s.setRouteFlag(reply_route);
        s.encode();
        // Machines carry only the attributes the request names, as the
        // resource manager sends them.
        QvMachine::AttributeSelection selection(&parms.enum_vector);
        QvMachine::SelectionHold selecting(&selection);
        // A machine query naming hosts is answered with those machines only,
        // as the resource manager answers it.
        auto wanted = [&r](Element* o) {
            QvMachine* m = dynamic_cast<QvMachine*>(o);
            // "others" asks for the machines of no group: the answer set for it is sent whole.
            if (!m || r.code != QueryMachinesCmd || r.hosts.empty() || r.hosts[0] == "others") return true;
            for (const std::string& h : r.hosts)
                if (h == m->getName().c_str()) return true;
            return false;
        };
        if (found) {
            if (a.machine_router) {
                QueryMachineRouter router;
                for (Element* o : a.objects) {
                    if (QvMachineGroup* g = dynamic_cast<QvMachineGroup*>(o))
                        router.addMachineGroup(g);
                    else if (QvMachine* m = dynamic_cast<QvMachine*>(o))
                        if (wanted(m)) router.addMachine(m);
                }
                if (!router.route_machines(s)) return;
            } else {
                for (Element* o : a.objects)
                    if (wanted(o) && !s.route(static_cast<Element* const&>(o))) return;
            }
        }
        if (!a.raw_tail.empty()) {
            for (int w : a.raw_tail) s.route(w);
        } else {
            Element* ending = Element::allocate_int(found ? a.ending : 0);
            s.route(static_cast<Element* const&>(ending));
            ending->deallocate();
        }
        s.endofrecord(1);
        s.setRouteFlag(0);
    }

    int port_;
    int listen_fd_ = -1;
    int unix_fd_ = -1;
    std::string unix_path_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mtx_;
    std::map<int, Answer> answers_;
    Answer others_;
    bool have_others_ = false;
    std::vector<Request> requests_;
    std::vector<std::string> transports_;
};

// The configuration a client reads. `resource_managers` is the
// RESOURCE_MGR_LIST; every name in it and in `machines` gets a machine stanza.
struct Config {
    std::vector<std::string> resource_managers{"localhost"};
    std::vector<std::string> machines;
    int port = 0;      // 0: a port of the test's own where nothing listens
    std::string comm;  // the temporary directory when empty
    std::string extra_admin;

    // Writes the three files; returns the master configuration file's path.
    std::string write(const qvtest::TempDir& dir) const {
        std::string admin = dir.file("admin");
        std::string config = dir.file("Quov_config");
        std::string master = dir.file("Quov.cfg");
        std::string list;
        for (const std::string& r : resource_managers) list += (list.empty() ? "" : " ") + r;
        qvtest::writeFile(master, "QuovConfig = " + config + "\n");
        qvtest::ConfigText()
            .set("ADMIN_FILE", admin)
            .set("RESOURCE_MGR_LIST", list)
            .set("RESOURCE_MGR_PORT", port > 0 ? port : qvtest::freePort())
            .set("COMM", comm.empty() ? dir.path() : comm)
            // Every directory of the configuration is the test's own.
            .set("LOG", dir.path())
            .set("SPOOL", dir.path())
            .set("EXECUTE", dir.path())
            .set("RAS_DIR", dir.path())
            .write(config);
        qvtest::ConfigText a;
        a.stanza("cluster1", "cluster");
        std::vector<std::string> names = resource_managers;
        for (const std::string& m : machines) names.push_back(m);
        std::vector<std::string> done;
        for (const std::string& m : names) {
            bool dup = false;
            for (const std::string& d : done) dup = dup || d == m;
            if (dup) continue;
            done.push_back(m);
            a.stanza(m, "machine");
        }
        a.add(extra_admin).write(admin);
        return master;
    }
};

// A machine as a startd and schedd would have reported it.
inline QvMachine* machine(const std::string& name, const std::string& arch, const std::string& opsys,
                          const std::string& startd = "Idle", int running = 0) {
    QvMachine* m = new QvMachine(string(name.c_str()));
    m->get_ref("standin");
    m->set_architecture(string(arch.c_str()));
    m->set_opsys(string(opsys.c_str()));
    m->set_startd_state(string(startd.c_str()));
    m->set_startd_running(running);
    m->set_startd_runs_here(1);
    m->set_schedd_runs_here(1);
    m->set_schedd_state(0);
    m->setFlags(QVM_HEARD_FROM);
    m->stampCurrent();
    return m;
}

inline QvRegion* region(const std::string& name, const std::vector<std::string>& managers,
                        const std::string& active) {
    QvRegion* r = new QvRegion(string(name.c_str()));
    r->get_ref("standin");
    Vector<string> l(0, 5);
    for (const std::string& m : managers) l.insert(string(m.c_str()));
    r->set_region_mgr_list(l);
    r->set_activeRegMgr(string(active.c_str()));
    r->stampCurrent();
    return r;
}

inline void release(std::vector<Element*>& objects) {
    for (Element* e : objects)
        if (Context* c = dynamic_cast<Context*>(e)) c->rel_ref("standin");
    objects.clear();
}

}  // namespace standin

#endif
