/*
 * Collects the histories of several schedds, one host after another, in a single new file. The
 * constructor opens the connection and takes the directory from the configuration, buildFileName()
 * must then create the file, sendTransaction() is called for each host, and finish() ends the
 * work. The member written holds the length of the complete histories so far, and a transfer that
 * breaks off is cut back to it.
 */
#include "AcctMrgCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "AdminPrivilege.h"
#include "AllCommands.h"
#include "ConfigKeywords.h"
#include "Datum.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "QvPaths.h"
#include "QvStream.h"
#include "QvrApi.h"
#include "ResourceManagerApiProcess.h"
#include "TransAction.h"

namespace {

// The file back to its length before the host's history.
void takeBack(int fd, off_t length) {
    (void)::ftruncate(fd, length);
    (void)::lseek(fd, length, SEEK_SET);
}

}  // namespace

AcctMrgCommand::AcctMrgCommand(const char* name, bool res)
    : theApiProcess(nullptr),
      myName(name),
      bytesXfer(0),
      transactionReturnCode(0),
      retry_max(1),
      reservation(res),
      connection(nullptr),
      file_fd(-1),
      written(0) {
    QvError* err = nullptr;
    if (qvr_init_resmgr(QVR_API_VERSION, &connection, &err) == QVR_API_OK)
        theApiProcess = ResourceManagerApiProcess::theApiProcess;
    delete err;
    if (settings()) directory = settings()->global_history;
}

// Only closes the file; flushing it, or removing it when empty, is left to finish(), which has to
// be called before.
AcctMrgCommand::~AcctMrgCommand() {
    if (file_fd >= 0) ::close(file_fd);
    QvError* err = nullptr;
    if (connection) qvr_free_resmgr(&connection, &err);
    delete err;
}

const ConfigSettings* AcctMrgCommand::settings() const {
    return theApiProcess && ResourceManagerApiProcess::theConfig ? theApiProcess->settings() : nullptr;
}

int AcctMrgCommand::verifyConfig() { return AdminPrivilege::localAdministratorCheck(settings()); }

// The name is exact only to the minute and O_EXCL refuses an existing file, so a second run of the
// same kind within that minute gets -1 with EEXIST.
int AcctMrgCommand::buildFileName() {
    time_t now = ::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &t);
    historyFile = directory + (reservation ? "/reservation_globalhist." : "/globalhist.") + stamp;
    file_fd = ::open(historyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return file_fd >= 0 ? 0 : -1;
}

// Setting file_fd to -1 makes a second call do nothing and a later fetch() return NOT_SENT.
void AcctMrgCommand::finish() {
    if (file_fd < 0) return;
    bool keep = written > 0 && ::fsync(file_fd) == 0;
    ::close(file_fd);
    file_fd = -1;
    if (!keep && written == 0) ::unlink(historyFile.c_str());
}

int AcctMrgCommand::sendTransaction(int, const string& host) {
    bytesXfer = 0;
    transactionReturnCode = NO_CONNECTION;
    // Only a failed connection is tried again, because no request has gone out then. A retry_max
    // below 1 still gives one attempt.
    for (int attempt = 0; attempt < (retry_max > 0 ? retry_max : 1); ++attempt) {
        transactionReturnCode = fetch(host);
        if (transactionReturnCode != NO_CONNECTION) break;
    }
    return transactionReturnCode;
}

int AcctMrgCommand::fetch(const string& host) {
    const ConfigSettings* s = settings();
    if (!s || file_fd < 0) return NOT_SENT;
    string why;
    FileDesc* fd = theApiProcess->connectDaemon(host, s->schedd_stream_port, "", why);
    if (!fd) {
        dprintfx(D_FULLDEBUG, "%s: Cannot connect to the schedd on %s: %s.\n", myName.c_str(), host.c_str(),
                 why.c_str());
        return NO_CONNECTION;
    }
    QvStream stream(fd, XDR_ENCODE, true);
    stream.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactSchedd, (unsigned)ScheddHistoryCmd));
    stream.encode();
    string user = AdminPrivilege::invokingUser();
    int kind = reservation ? 1 : 0;
    if (!stream.routeHeader() || !stream.route(user) || !stream.route(kind) || !stream.endofrecord(1)) return NOT_SENT;
    stream.decode();
    int result = 0;
    if (!stream.route(result)) return NOT_SENT;
    if (result != HISTORY_OK) {
        stream.skiprecord();
        // Only these three answers are passed on; an unknown code becomes RECEIVE_FAILED, so
        // callers see no value outside the enum.
        return result == EMPTY_HISTORY || result == NO_HISTORY || result == REFUSED ? result : RECEIVE_FAILED;
    }
    long long total = -1;
    if (!stream.route(total) || total < 0) return RECEIVE_FAILED;
    // Room for the whole history before a byte of it is written.
    struct statvfs vfs;
    if (::fstatvfs(file_fd, &vfs) == 0 && (unsigned long long)total > (unsigned long long)vfs.f_bavail * vfs.f_frsize)
        return NO_SPACE;
    const off_t start = (off_t)written;
    unsigned long long got = 0;
    while (got < (unsigned long long)total) {
        datum d;
        // A block may not be empty or exceed the announced total: with a total of 100 and 60
        // received, a block of 50 makes 110 and is rejected before it is written.
        if (!stream.route(d) || d.dsize <= 0 || got + (unsigned long long)d.dsize > (unsigned long long)total) {
            free(d.dptr);
            // What this host added is taken back.
            takeBack(file_fd, start);
            return RECEIVE_FAILED;
        }
        // The wrapper borrows file_fd for this one write; release() leaves the descriptor open for
        // the next block and the next host.
        FileDesc out(file_fd);
        ssize_t w = out.write(d.dptr, (size_t)d.dsize);
        out.release();
        free(d.dptr);
        if (w != (ssize_t)d.dsize) {
            takeBack(file_fd, start);
            return RECEIVE_FAILED;
        }
        got += (unsigned long long)d.dsize;
    }
    stream.skiprecord();
    // The length moves on only once the whole history is in the file, so the next host's start
    // lies behind complete data.
    written += got;
    bytesXfer = got;
    return HISTORY_OK;
}
