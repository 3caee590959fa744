// File-system monitor of the master: the free space and free inodes of the
// file systems holding the directories the daemons write to (log, save-log,
// spool, execute, history, reservation history). Each measure has three
// thresholds (terminate, suspend, notify), each a lower value that fires the
// low action and an upper value above which the file system is healthy again
// (the high action). One monitor per file system and measure, however many
// watched directories share it; FileSystemIntervalTimer checks them all at
// its interval.
//
// The actions reach the master through FsMonitorActions, which the master
// implements (MasterFsActions); a threshold without one only logs.
#ifndef QV_MASTER_FILE_SYSTEM_MONITOR_H
#define QV_MASTER_FILE_SYSTEM_MONITOR_H

#include <sys/vfs.h>

#include <cstdint>

#include "IntervalTimer.h"
#include "QvString.h"
#include "UiList.h"
#include "Vector.h"

// What the thresholds may do to the master.
class FsMonitorActions {
public:
    virtual ~FsMonitorActions() {}
    virtual void mailAdmin(const string& subject, const string& text) = 0;
    virtual void sendDrain(int to_whom) = 0;   // 1 schedd, 4 startd
    virtual void sendResume(int to_whom) = 0;  // 1 schedd, 4 startd
    virtual int enableLogs(int on) = 0;        // returns the previous state
    virtual void enableSavelogs(int on) = 0;
    virtual void enableAccounting(int on) = 0;
    virtual void enableReservationAccounting(int on) = 0;
    virtual void shutdown() = 0;
};

// A value as a scaled decimal number with a unit label ("1.5 GB", "900 B").
string scaledNumber(int64_t value, const char* unit);

enum Direction_t { GOING_UP = 0, GOING_DOWN = 1 };

class Threshhold {
public:
    Threshhold(const char* name, const char* unit, int64_t lower, int64_t upper, FsMonitorActions* master);
    virtual ~Threshhold() {}

    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(string&) {}
    virtual void highAction(string&) {}

    // The check with hysteresis: below the lower value the low action runs
    // once, then only a rise above the upper value (the high action) re-arms it.
    void check(int64_t value, string& msg);
    void tellAdministrator(const string& subject, const string& text);

    string _name;
    string _unit;
    int64_t _current_value;
    int64_t _lower_threshhold;
    int64_t _upper_threshhold;
    FsMonitorActions* _master;
    int64_t _prev_value;
    Direction_t _direction;

protected:
    // msg, "\n", name, what, value, "\nit is currently at ", current value.
    string describe(const string& msg, const char* what, int64_t value) const;
};

class NotifyThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& msg) override;
    void highAction(string& msg) override;
};

class SuspendThreshhold : public Threshhold {
public:
    enum { LOGS = 0x01, SAVELOGS = 0x02, SCHEDD = 0x04, STARTD = 0x08, HISTORY = 0x10, RES_HISTORY = 0x20 };
    using Threshhold::Threshhold;
    void setLogs(int v) override { setBit(LOGS, v); }
    void setSavelogs(int v) override { setBit(SAVELOGS, v); }
    void setSchedd(int v) override { setBit(SCHEDD, v); }
    void setStartd(int v) override { setBit(STARTD, v); }
    void setHistory(int v) override { setBit(HISTORY, v); }
    void setReservationHistory(int v) override { setBit(RES_HISTORY, v); }
    void lowAction(string& msg) override;
    void highAction(string& msg) override;
    unsigned flags() const { return flags_; }

private:
    void setBit(unsigned bit, int v) { flags_ = (v & 1) ? (flags_ | bit) : (flags_ & ~bit); }
    unsigned flags_ = 0;
};

class TerminateThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& msg) override;
};

class FileSystemMonitor {
public:
    // statfs as the monitors call it; tests may point it elsewhere.
    static int (*statfs_fn)(const char* path, struct statfs* buf);

    explicit FileSystemMonitor(const string& dir);
    virtual ~FileSystemMonitor();
    virtual void check() = 0;

    void addDir(const string& dir);
    void addThreshhold(Threshhold* t);
    // statfs of the first directory into _fs_info; 0 on failure.
    int refresh();
    void setLogs(int v);
    void setSavelogs(int v);
    void setSchedd(int v);
    void setStartd(int v);
    void setHistory(int v);
    void setReservationHistory(int v);

    Vector<string> _directories;
    UiList<Threshhold> _threshholds;
    string _msg;
    struct statfs _fs_info;
    int _fs_info_ok;

    // Every monitor that exists.
    static UiList<FileSystemMonitor> _monitors;

protected:
    // Builds _msg at the first successful check; checks the thresholds.
    void checkValue(int64_t value, const char* fmt, const char* who);
    // The monitor of dir's file system from list, or a new one appended to it.
    template <class M>
    static FileSystemMonitor* findOrCreate(const string& dir, UiList<FileSystemMonitor>& list, const char* who,
                                           bool inodes);
};

class FileSystemSizeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    static FileSystemMonitor* create(string& dir, UiList<FileSystemMonitor>& list);
    void check() override;
};

class FileSystemInodeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    static FileSystemMonitor* create(string& dir, UiList<FileSystemMonitor>& list);
    void check() override;
};

class FileSystemIntervalTimer : public IntervalTimer {
public:
    // Checks every monitor once at once, then every `minutes`. The timer
    // takes the monitors of the list: they are deleted with it.
    FileSystemIntervalTimer(UiList<FileSystemMonitor>& list, int minutes);
    ~FileSystemIntervalTimer() override;
    void work();
    void IntervalAction() override { work(); }
    // Stops the timer, waits for a running check and deletes the timer.
    void destroy();
    // Thread entry: destroys the timer it is given.
    static void destroy(void* timer);

    int _interval;
    FileSystemMonitor** _monitors;
    int _monitor_count;
};

#endif
