// RASModule: a daemon's RAS file. Records (RASMsg::toString lines) are queued
// by any thread and appended to the file by the module's writer thread, one
// whole line per write, flushed at once. The file is only ever appended to
// (O_APPEND, created 0644, never through a symbolic link, closed on exec),
// whatever open mode the module is given; modules of successive
// reconfigurations may write the same file. The module is ready
// (isEnvEnabled) once the file is open and the writer runs.
//
// The default module: setDefRASModule installs one and retires the one it
// replaces: its writer is stopped after the queue is written, and the module
// stays ready and allocated, so a thread still printing through it loses
// nothing (each later record is appended directly). Retired and default
// modules are never deleted; finalize() ends a module for good.
#ifndef QV_RASMODULE_H
#define QV_RASMODULE_H

#include <sys/types.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "IntervalTimer.h"
#include "QvString.h"
#include "RASMsg.h"
#include "Semaphore.h"
#include "UiList.h"

class RASModuleTimer;

class RASModule {
public:
    // `path` the RAS file; `max_queue_size` the records the queue holds before a
    // producer waits for the writer; `max_log_cnt` kept for the merge step (not
    // used to rotate: the file only grows); `loading_prog`/`interpreter_prog`
    // the merge program and its interpreter (recorded, not run here); `mode`
    // recorded only, the file is always opened for appending.
    RASModule(const char* path, int max_queue_size, int max_log_cnt, const char* loading_prog,
              const char* interpreter_prog, const char* mode);
    virtual ~RASModule();

    // Under _ras_flag_sem: shared "Check ENV", shared "Get Enable",
    // exclusive "Set Enable".
    bool isEnvEnabled();
    bool getEnable();
    void setEnable(bool on);

    // Formats `msg` and queues the record. -1 when the module is not ready, or
    // when `even_when_disabled` is false and the module is disabled; otherwise
    // the length of the record. The choice is the caller's for this one record:
    // the shared enable flag is never changed here. The caller keeps `msg`.
    int printZYLTMsg(RASMsg* msg, bool even_when_disabled = true);
    int printZYLTMsg(RASMsg& msg, bool even_when_disabled = true) { return printZYLTMsg(&msg, even_when_disabled); }

    // Takes `record` over and queues it for the writer (written at once when
    // the writer has stopped). 0, or -1 when the record could not be written.
    int queueMsg(string* record);

    // Writes every queued record, stops the writer and closes the file; the
    // module is no longer ready. A second call does nothing. 0, or -1 when the
    // module never became ready.
    int finalize();

    // Waits until every record queued so far is in the file.
    void flush();

    // Reopens the file when it was removed or renamed since it was opened (an
    // administrator or the merge step moved it away); the RAS timer's work.
    // 1 reopened, 0 nothing to do, -1 the file could not be reopened.
    int checkFile();

    const string& logPath() const { return _log_path; }
    int recordsWritten();  // records appended since the module began

    static RASModule* getDefRASModule();
    static void setDefRASModule(RASModule* module);

    // Members as the daemons know them.
    string _log_path;
    FILE* _fp;
    string _mode;
    string _loading_prog;
    string _interpreter_prog;
    RASModuleTimer* _ras_timer;
    int _max_queue_size;
    int _max_log_cnt;
    int _curr_queue_cnt;
    int _curr_log_cnt;
    bool _is_env_ready;
    bool _is_enable_init;
    int _enable_flag_init;
    bool _is_enable;
    int _enable_flag;
    time_t _start_time;
    time_t _end_time;
    UiList<string> _msg_queue;
    int writingThreadId;
    int loadingThreadId;

private:
    RASModule(const RASModule&) = delete;
    RASModule& operator=(const RASModule&) = delete;

    void writerLoop();
    int openFile();                          // under _ras_file_mtx
    int writeRecord(const string& record);  // under _ras_file_mtx
    void stopWriter();                       // drains the queue, then ends the writer

    std::mutex _ras_file_mtx;
    std::mutex _ras_msg_queue_mtx;
    std::mutex _ras_loading_mtx;
    std::mutex _ras_exit_mtx;
    std::condition_variable _ras_msg_queue_cnd;  // queue changed (records in, records out, stop)
    std::condition_variable _ras_exit_cnd;
    Semaphore _ras_flag_sem;
    std::mutex _ras_ref_lock;
    int _ras_ref_count;

    std::thread writer_;
    bool stopping_;     // under _ras_msg_queue_mtx
    bool writer_busy_;  // a record taken from the queue is being written
    bool writer_running_;  // under _ras_msg_queue_mtx
    bool finalized_;       // under _ras_exit_mtx
    dev_t file_dev_;       // identity of the open file, under _ras_file_mtx
    ino_t file_ino_;

    static RASModule* defaultRASModule;
};

// The RAS timer of a daemon (armed by its owner, 10000 ms in the daemons):
// each tick has the default module reopen its file when it was moved away.
class RASModuleTimer : public IntervalTimer {
public:
    RASModuleTimer() {}
    ~RASModuleTimer() override { destroy(); }
    void IntervalAction() override;
};

#endif
