/*
 * Producers queue records under _ras_msg_queue_mtx; one writer thread takes them off in order and
 * appends them to the file under _ras_file_mtx. The queue mutex is released before the file mutex
 * is taken, so a slow disk does not block a producer that still has room. One condition variable
 * serves producers, writer and flush() alike, so each wait has a predicate and each queue change
 * wakes all waiters. Once the writer has ended, queueMsg writes records itself, which keeps a
 * replaced default module usable.
 */
#include "RASModule.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Dprintf.h"
#include "LockHold.h"

RASModule* RASModule::defaultRASModule = 0;

namespace {
std::mutex default_mtx;                  // the default module and the retired list
std::vector<RASModule*>* retired = 0;    // kept reachable: never deleted
}  // namespace

// When the file cannot be opened or the thread cannot start, the object still exists but
// _is_env_ready stays false: printZYLTMsg then returns -1 and so does the first finalize().
RASModule::RASModule(const char* path, int max_queue_size, int max_log_cnt, const char* loading_prog,
                     const char* interpreter_prog, const char* mode)
    : _log_path(path ? path : ""),
      _fp(0),
      _mode(mode ? mode : "a"),
      _loading_prog(loading_prog ? loading_prog : ""),
      _interpreter_prog(interpreter_prog ? interpreter_prog : ""),
      _ras_timer(0),
      _max_queue_size(max_queue_size),
      _max_log_cnt(max_log_cnt),
      _curr_queue_cnt(0),
      _curr_log_cnt(0),
      _is_env_ready(false),
      _is_enable_init(false),
      _enable_flag_init(0),
      _is_enable(false),
      _enable_flag(0),
      _start_time(time(0)),
      _end_time(0),
      writingThreadId(-1),
      loadingThreadId(-1),
      _ras_flag_sem(1, 0),
      _ras_ref_count(0),
      stopping_(false),
      writer_busy_(false),
      writer_running_(false),
      finalized_(false),
      file_dev_(0),
      file_ino_(0) {
    int rc;
    {
        std::lock_guard<std::mutex> g(_ras_file_mtx);
        rc = _log_path.empty() ? -1 : openFile();
    }
    if (rc < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s: Cannot open the RAS file \"%s\", errno = %d (%s). RAS records are not written.\n",
                 dprintf_command(), _log_path.c_str(), err, std::strerror(err));
        return;
    }

    // The writer must never take a signal meant for the framework's signal
    // thread: it starts with every signal blocked.
    sigset_t all, old;
    // A new thread inherits the mask of its creator, so the mask is changed around the creation
    // and then put back for the caller.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        // Set before the thread exists; once it runs, writerLoop is the one to clear the flag.
        writer_running_ = true;
        writer_ = std::thread(&RASModule::writerLoop, this);
    } catch (...) {
        writer_running_ = false;
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, 0);
    if (!started) {
        dprintfx(D_ALWAYS, "%s: Cannot start the RAS writer thread for \"%s\".\n", dprintf_command(),
                 _log_path.c_str());
        std::lock_guard<std::mutex> g(_ras_file_mtx);
        std::fclose(_fp);
        _fp = 0;
        return;
    }

    // Readiness comes last, so isEnvEnabled() cannot report true before both file and writer
    // exist.
    WRITE_LOCK_HOLD(hold, _ras_flag_sem, "Set ENV");
    _is_env_ready = true;
}

RASModule::~RASModule() { finalize(); }

// Sets _fp and the file identity only on success; checkFile relies on a failed call leaving them
// alone.
int RASModule::openFile() {
    int fd = ::open(_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    FILE* fp = fdopen(fd, "a");
    if (!fp) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    struct stat st;
    // The identity is read from the descriptor, not the path, so it belongs to the file really
    // opened even if the path is renamed meanwhile.
    if (fstat(fd, &st) == 0) {
        file_dev_ = st.st_dev;
        file_ino_ = st.st_ino;
    }
    _fp = fp;
    return 0;
}

int RASModule::writeRecord(const string& record) {
    bool temporary = false;
    if (!_fp) {
        if (openFile() < 0) {
            int err = errno;
            dprintfx(D_ALWAYS, "%s: Cannot open the RAS file \"%s\", errno = %d (%s). A RAS record is lost.\n",
                     dprintf_command(), _log_path.c_str(), err, std::strerror(err));
            return -1;
        }
        // With the writer stopped the file is opened for this one record and closed again below.
        temporary = true;
    }
    int rc = 0;
    // A short write may show up only when the buffer is flushed, so both results decide whether
    // the record counts as written.
    if (std::fwrite(record.c_str(), 1, (size_t)record.length(), _fp) != (size_t)record.length() ||
        std::fflush(_fp) != 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s: Cannot write to the RAS file \"%s\", errno = %d (%s).\n", dprintf_command(),
                 _log_path.c_str(), err, std::strerror(err));
        std::clearerr(_fp);
        rc = -1;
    } else {
        ++_curr_log_cnt;
    }
    if (temporary) {
        std::fclose(_fp);
        _fp = 0;
    }
    return rc;
}

void RASModule::writerLoop() {
    writingThreadId = (int)syscall(SYS_gettid);
    std::unique_lock<std::mutex> lk(_ras_msg_queue_mtx);
    for (;;) {
        // The wait gives up the queue mutex and holds it again when it returns.
        _ras_msg_queue_cnd.wait(lk, [this] { return _msg_queue.size() > 0 || stopping_; });
        // Stopping alone does not end the loop: with three records queued at the stop, all three
        // are written first.
        if (_msg_queue.size() == 0) break;  // stopping, and everything is written
        string* record = _msg_queue.delete_first();
        --_curr_queue_cnt;
        // Set in the same locked stretch as the removal; otherwise flush() could find the queue
        // empty while this record is not yet in the file.
        writer_busy_ = true;
        _ras_msg_queue_cnd.notify_all();  // room for a waiting producer
        lk.unlock();
        {
            std::lock_guard<std::mutex> g(_ras_file_mtx);
            writeRecord(*record);
        }
        delete record;
        lk.lock();
        writer_busy_ = false;
        _ras_msg_queue_cnd.notify_all();
    }
    writer_running_ = false;
    _ras_msg_queue_cnd.notify_all();
}

bool RASModule::isEnvEnabled() {
    READ_LOCK_HOLD(hold, _ras_flag_sem, "Check ENV");
    return _is_env_ready;
}

bool RASModule::getEnable() {
    READ_LOCK_HOLD(hold, _ras_flag_sem, "Get Enable");
    return _is_env_ready ? _is_enable : false;
}

void RASModule::setEnable(bool on) {
    WRITE_LOCK_HOLD(hold, _ras_flag_sem, "Set Enable");
    _is_enable = on;
}

// toString() runs before the enable check, so a message refused because the module is disabled has
// its logged time stamped all the same.
int RASModule::printZYLTMsg(RASMsg* msg, bool even_when_disabled) {
    if (!isEnvEnabled()) return -1;
    if (!msg) return -1;
    const string& text = msg->toString();
    if (!even_when_disabled && !getEnable()) return -1;
    // The length is taken from the message's own text, because queueMsg owns the copy and may have
    // freed it by the time it returns.
    int length = text.length();
    if (queueMsg(new string(text)) < 0) return -1;
    return length;
}

int RASModule::queueMsg(string* record) {
    if (!record) return -1;
    std::unique_lock<std::mutex> lk(_ras_msg_queue_mtx);
    if (_max_queue_size > 0) {
        // With a limit of 2 and two records waiting, the producer sleeps until the writer takes
        // one and the count drops to 1. A limit of zero or less means no limit. The end of the
        // writer also wakes it, since nobody would make room any more.
        _ras_msg_queue_cnd.wait(lk, [this] { return !writer_running_ || _curr_queue_cnt < _max_queue_size; });
    }
    // The writer clears its flag only with an empty queue, so a record written directly here
    // cannot overtake a queued one.
    if (!writer_running_) {
        // No writer (retired module): append the record at once.
        lk.unlock();
        int rc;
        {
            std::lock_guard<std::mutex> g(_ras_file_mtx);
            rc = writeRecord(*record);
        }
        delete record;
        return rc;
    }
    _msg_queue.insert_last(record);
    ++_curr_queue_cnt;
    _ras_msg_queue_cnd.notify_all();
    return 0;
}

// Waits for a moment when nothing is queued or being written, so records added during the wait can
// prolong it. Without a writer it returns at once.
void RASModule::flush() {
    std::unique_lock<std::mutex> lk(_ras_msg_queue_mtx);
    _ras_msg_queue_cnd.wait(lk, [this] { return !writer_running_ || (_msg_queue.size() == 0 && !writer_busy_); });
}

// Leaves _is_env_ready alone: that is what separates retiring a module from finalize().
void RASModule::stopWriter() {
    {
        std::lock_guard<std::mutex> g(_ras_msg_queue_mtx);
        stopping_ = true;
        _ras_msg_queue_cnd.notify_all();
    }
    if (writer_.joinable()) {
        // A thread cannot join itself.
        if (writer_.get_id() == std::this_thread::get_id())
            writer_.detach();
        else
            writer_.join();
    }
    std::lock_guard<std::mutex> g(_ras_file_mtx);
    if (_fp) {
        std::fclose(_fp);
        _fp = 0;
    }
}

int RASModule::finalize() {
    std::lock_guard<std::mutex> g(_ras_exit_mtx);
    if (finalized_) return 0;
    finalized_ = true;
    bool was_ready;
    {
        // Readiness is withdrawn before the writer stops, so later printZYLTMsg calls are refused
        // instead of being written directly.
        WRITE_LOCK_HOLD(hold, _ras_flag_sem, "Set ENV");
        was_ready = _is_env_ready;
        _is_env_ready = false;
    }
    stopWriter();
    _end_time = time(0);
    _ras_exit_cnd.notify_all();
    return was_ready ? 0 : -1;
}

int RASModule::checkFile() {
    std::lock_guard<std::mutex> g(_ras_file_mtx);
    // A stopped module has no open file to compare; writeRecord opens the path afresh for each
    // record.
    if (!_fp) return 0;
    struct stat st;
    // A missing path or a different device and inode pair both mean the open stream no longer
    // belongs to this path.
    if (::stat(_log_path.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_) return 0;
    FILE* old = _fp;
    _fp = 0;
    if (openFile() < 0) {
        _fp = old;  // keep writing where we were rather than lose records
        return -1;
    }
    std::fclose(old);
    return 1;
}

int RASModule::recordsWritten() {
    std::lock_guard<std::mutex> g(_ras_file_mtx);
    return _curr_log_cnt;
}

RASModule* RASModule::getDefRASModule() {
    std::lock_guard<std::mutex> g(default_mtx);
    return defaultRASModule;
}

void RASModule::setDefRASModule(RASModule* module) {
    RASModule* old;
    {
        std::lock_guard<std::mutex> g(default_mtx);
        old = defaultRASModule;
        // Installing the current default again must do nothing, or the module in use would be
        // retired and lose its writer.
        if (old == module) return;
        defaultRASModule = module;
        if (old) {
            if (!retired) retired = new std::vector<RASModule*>;
            retired->push_back(old);
        }
    }
    // Done after default_mtx is released, because draining the queue can take long and
    // getDefRASModule() needs that mutex.
    if (old) old->stopWriter();
}

void RASModuleTimer::IntervalAction() {
    RASModule* m = RASModule::getDefRASModule();
    if (m && m->isEnvEnabled() && m->checkFile() > 0)
        dprintfx(D_FULLDEBUG, "%s: The RAS file \"%s\" was moved away; a new one is begun.\n", dprintf_command(),
                 m->logPath().c_str());
}
