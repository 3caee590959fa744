// qvr_move_spool: moves the job records of a spool directory to another
// schedd (QvrAdminApi.h, docs/wire.md "Spool job records").
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AdminPrivilege.h"
#include "AllCommands.h"
#include "ClusterMachineNames.h"
#include "ConfigKeywords.h"
#include "FileDesc.h"
#include "Job.h"
#include "QvStream.h"
#include "QvrAdminApi.h"
#include "ResourceManagerApiProcess.h"
#include "TransAction.h"

namespace {

// The caller owns the new object. The newline that ends the text is added here, so callers leave
// it out.
QvError* message(int code, const std::string& text) { return new QvError(code, (text + "\n").c_str()); }

// Deletes what `*err` holds, so `*err` must be null or an error made with new. A null `err` drops
// the text; the code comes back either way, for use in a return statement.
int fail(QvError** err, int code, const std::string& text) {
    if (err) {
        delete *err;
        *err = message(code, text);
    }
    return code;
}

// The job of a record file, or null.
Job* readJob(const std::string& path) {
    // O_NOFOLLOW makes the open fail for a symbolic link, so a link named like a record counts as
    // unreadable.
    FileDesc* fd = FileDesc::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) return nullptr;
    QvStream s(fd, XDR_DECODE, true);
    Element* e = nullptr;
    if (!s.route(e) || !e) return nullptr;
    Job* j = dynamic_cast<Job*>(e);
    // An element of another type is released here, since the caller sees only null and could not
    // do it.
    if (!j) Element::release_decoded(e);
    return j;
}

// The resource manager's answer to the move of `id` (156), -1 without one.
int askResourceManager(ResourceManagerApiProcess* p, const string& id, const string& from, const string& to) {
    const Vector<string>& candidates = p->resourceManagers();
    // Candidates are asked in list order, and a failure to connect, send or read moves on to the
    // next. The first answer read is final, even a refusal: if the first candidate is down and the
    // second answers 0, the result is 0.
    for (int i = 0; i < candidates.size(); ++i) {
        string why;
        FileDesc* fd = p->connectResourceManager(candidates[i], why);
        if (!fd) continue;
        QvStream s(fd, XDR_ENCODE, true);
        s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, (unsigned)MoveSpoolJobsCmd));
        string a = id, b = from, c = to;
        if (!s.routeHeader() || !s.route(a) || !s.route(b) || !s.route(c) || !s.endofrecord(1)) continue;
        s.decode();
        int ack = -1;
        if (!s.route(ack)) continue;
        return ack;
    }
    return -1;
}

// The target schedd's answer to the transfer of `job` (267), -100 without one.
int transfer(ResourceManagerApiProcess* p, Job* job, const string& host, int port) {
    string why;
    // The empty path rules out the Unix-domain socket in connectDaemon, so the target is reached
    // through `port` even when it is this machine.
    FileDesc* fd = p->connectDaemon(host, port, "", why);
    if (!fd) return -100;
    QvStream s(fd, XDR_ENCODE, true);
    s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactSchedd, (unsigned)SpoolJobTransferCmd));
    string user = AdminPrivilege::invokingUser();
    string from = p->myHostName();
    string id = job->id();
    if (!s.routeHeader() || !s.route(user) || !s.route(from) || !s.route(id) || !s.route(static_cast<Element&>(*job)) ||
        !s.endofrecord(1))
        return -100;
    s.decode();
    int answer = -100;
    if (!s.route(answer)) return -100;
    return answer;
}

}  // namespace

// Each readable record goes through ask, transfer and unlink in that order. The file is removed
// only after the target answered 0, so a refusal or a lost connection leaves the record in the
// spool. One failed record does not stop the later ones.
int qvr_move_spool(QvrConnection* connection, qvr_move_spool_param** params, qvr_move_spool_callback callback,
                   QvError** err) {
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theApiProcess;
    if (!connection || !p || !params || !params[0] || !params[0]->schedd_host || !params[0]->schedd_host[0] ||
        !params[0]->spool_directory)
        return fail(err, QVR_API_ERROR, "qvrmovespool: No schedd host or spool directory is given.");
    const ConfigSettings* s = p->settings();
    if (!s) return fail(err, QVR_API_ERROR, "qvrmovespool: 2512-023 Could not obtain configuration data.");
    const string target = formFullHostname(string(params[0]->schedd_host[0]));
    const std::string dir = params[0]->spool_directory;
    std::vector<std::string> files;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(err, QVR_API_ERROR, "qvrmovespool: The spool directory " + dir + " cannot be read.");
    // The names are collected and the directory closed before any file is unlinked, so removals
    // cannot disturb the scan; the sort then makes the order repeatable.
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // A name needs something before the suffix: `a.job` has 5 characters and passes, `.job`
        // has 4 and does not.
        if (n.size() > 4 && n[0] != '.' && n.compare(n.size() - 4, 4, ".job") == 0) files.push_back(n);
    }
    ::closedir(d);
    std::sort(files.begin(), files.end());
    int rc = QVR_API_OK;
    for (const std::string& f : files) {
        const std::string path = dir + "/" + f;
        Job* job = readJob(path);
        if (!job) {
            // Without a decoded job the id comes from the file name: `x.7.job` is reported as
            // `x.7`.
            std::string id = f.substr(0, f.size() - 4);
            QvError* m = message(QVR_API_ERROR, "qvrmovespool: The job record " + path + " cannot be read.");
            if (callback) callback(const_cast<char*>(id.c_str()), -1, m);
            delete m;
            rc = QVR_API_ERROR;
            continue;
        }
        std::string id = job->id().c_str();
        // A record that names no schedd is taken to belong to this machine.
        string from = job->scheddHost().empty() ? p->myHostName() : job->scheddHost();
        int ack = askResourceManager(p, job->id(), from, target);
        int result;
        QvError* m;
        if (ack == 1) {
            int answer = transfer(p, job, target, s->schedd_stream_port);
            if (answer == 0 && ::unlink(path.c_str()) == 0) {
                result = 0;
                m = message(QVR_API_OK, "qvrmovespool: Job " + id + " was moved to " + target.c_str() + ".");
            } else {
                // -101 marks a job that the target took (answer 0) while its file could not be
                // removed here; -100 means that no answer was read.
                result = answer == -100 ? -100 : (answer == 0 ? -101 : answer);
                m = message(QVR_API_ERROR, "qvrmovespool: The schedd on " + std::string(target.c_str()) +
                                               (answer == -100 ? " cannot be reached" : " did not take the job") +
                                               " (answer " + std::to_string(answer) + ").");
            }
        } else {
            result = ack < 0 ? -1 : ack;
            m = message(ack < 0 ? QVR_API_COMM_ERROR : QVR_API_ERROR,
                        ack < 0 ? "qvrmovespool: No resource manager answered for job " + id + "."
                                : "qvrmovespool: The resource manager does not allow the move of job " + id +
                                      " (answer " + std::to_string(ack) + ").");
        }
        // `id` and `m` end with this turn of the loop, so a callback must copy what it wants to
        // keep.
        if (callback) callback(const_cast<char*>(id.c_str()), result, m);
        delete m;
        Element::release_decoded(job);
    }
    return rc;
}
