/*
 * Measures free bytes and free inodes with statfs and turns a fall or a recovery into log lines,
 * mail and calls on the master. FileSystemIntervalTimer::work() calls check() on its monitors;
 * check() refreshes _fs_info and hands the value to checkValue(), which passes it with the cached
 * _msg to each threshold. A threshold compares the value with the previous one and runs
 * lowAction() or highAction() on a crossing. Monitors come from create(), which shares one among
 * directories of the same file system, then get thresholds and flags, and last go to the timer,
 * which owns them from then on.
 */
#include "FileSystemMonitor.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "Dprintf.h"
#include "Thread.h"

namespace {
// A function-local static is built at its first use, so the mutex exists even for a monitor
// created while other static objects are still being set up. It guards
// FileSystemMonitor::_monitors.
std::mutex& monitorsMutex() {
    static std::mutex m;
    return m;
}
const unsigned long kReiserMagic = 0x52654973;

// The words are copied out with memcpy because the members of f_fsid have no portable names. i
// must be 0 or 1.
unsigned fsidWord(const struct statfs& s, int i) {
    unsigned w[2];
    memcpy(w, &s.f_fsid, sizeof w);
    return w[i];
}
}  // namespace

// Divides by 1000 until the magnitude is below 1000 or the last prefix is reached: 1500 with unit
// "B" gives "1.500 KB", 900 gives "900 B", and 900 with a null unit gives "900". The largest
// int64_t comes out as about 9.223 E, so the index stays inside the table.
string scaledNumber(int64_t value, const char* unit) {
    static const char* const prefixes[] = {"", "K", "M", "G", "T", "P", "E"};
    char buf[64];
    double v = (double)value;
    int i = 0;
    while ((v >= 1000.0 || v <= -1000.0) && i < 6) {
        v /= 1000.0;
        ++i;
    }
    const char* u = unit ? unit : "";
    if (i == 0)
        snprintf(buf, sizeof buf, "%lld%s%s", (long long)value, *u ? " " : "", u);
    else
        snprintf(buf, sizeof buf, "%.3f %s%s", v, prefixes[i], u);
    return string(buf);
}

// ---------------------------------------------------------------- thresholds

Threshhold::Threshhold(const char* name, const char* unit, int64_t lower, int64_t upper, FsMonitorActions* master)
    : _name(name), _unit(unit), _current_value(0), _lower_threshhold(lower), _upper_threshhold(upper),
      _master(master), _prev_value(lower + 1), _direction(GOING_DOWN) {}

// With lower 100 and upper 200 the constructor sets the previous value to 101, so a first value of
// 90 already counts as a fall and runs lowAction(). Then 150 does nothing, 210 runs highAction(),
// and 95 runs lowAction() again. A value equal to a limit is not a crossing.
void Threshhold::check(int64_t value, string& msg) {
    // Stored before the comparison because describe() prints it from inside the actions.
    _current_value = value;
    if (_direction == GOING_DOWN) {
        if (_prev_value >= _lower_threshhold && value < _lower_threshhold) {
            lowAction(msg);
            _direction = GOING_UP;
        }
    } else if (_prev_value <= _upper_threshhold && value > _upper_threshhold) {
        highAction(msg);
        _direction = GOING_DOWN;
    }
    _prev_value = value;
}

void Threshhold::tellAdministrator(const string& subject, const string& text) {
    if (_master) _master->mailAdmin(subject, text);
}

string Threshhold::describe(const string& msg, const char* what, int64_t value) const {
    string t = msg;
    t += "\n";
    t += _name;
    t += what;
    t += scaledNumber(value, _unit.c_str());
    t += "\nit is currently at ";
    t += scaledNumber(_current_value, _unit.c_str());
    return t;
}

void NotifyThreshhold::lowAction(string& msg) {
    string subject = _name + " Low";
    string text = describe(msg, " has fallen below the specified lower Notify threshhold of ", _lower_threshhold);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(subject, text);
}

void NotifyThreshhold::highAction(string& msg) {
    string text =
        describe(msg, " has recovered and is now above specified upper Notify threshhold of ", _upper_threshhold);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator("Filesystem Space recovered", text);
}

// Text and calls both follow the bits in flags_; with no bit set the action still logs and mails.
void SuspendThreshhold::lowAction(string& msg) {
    string text = describe(msg, " has fallen below the specified lower Suspend threshhold of ", _lower_threshhold);
    if (flags_ & LOGS) text += "\nQuovane logs are being stopped";
    if (flags_ & SAVELOGS) text += "\nQuovane savelogs are being stopped";
    if (flags_ & SCHEDD) {
        text += "\nSchedd is being drained";
        if (_master) _master->sendDrain(1);
    }
    if (flags_ & STARTD) {
        text += "\nStartd is being drained";
        if (_master) _master->sendDrain(4);
    }
    if (flags_ & HISTORY) text += "\nAccounting is being turned off";
    if (flags_ & RES_HISTORY) text += "\nReservation accounting is being turned off";
    // Logged before enableLogs(0) below, so that this action does not silence its own reason.
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator("Quovane suspended", text);
    if (!_master) return;
    if (flags_ & LOGS) _master->enableLogs(0);
    if (flags_ & SAVELOGS) _master->enableSavelogs(0);
    if (flags_ & HISTORY) _master->enableAccounting(0);
    if (flags_ & RES_HISTORY) _master->enableReservationAccounting(0);
}

// Reverses lowAction() flag by flag, with sendResume() going to the same targets that sendDrain()
// addressed.
void SuspendThreshhold::highAction(string& msg) {
    string text = describe(msg, " has risen above the upper Suspend threshhold of ", _upper_threshhold);
    if (flags_ & LOGS) text += "\nQuovane logs are being resumed";
    if (flags_ & SAVELOGS) text += "\nQuovane savelogs are being resumed";
    if (flags_ & SCHEDD) {
        text += "\nSchedd is being resumed";
        if (_master) _master->sendResume(1);
    }
    if (flags_ & STARTD) {
        text += "\nStartd is being resumed";
        if (_master) _master->sendResume(4);
    }
    if (flags_ & HISTORY) text += "\nAccounting is being turned on";
    if (flags_ & RES_HISTORY) text += "\nReservation accounting is being turned on";
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator("Quovane resumed", text);
    if (!_master) return;
    if (flags_ & LOGS) _master->enableLogs(1);
    if (flags_ & SAVELOGS) _master->enableSavelogs(1);
    if (flags_ & HISTORY) _master->enableAccounting(1);
    if (flags_ & RES_HISTORY) _master->enableReservationAccounting(1);
}

// This class keeps the empty highAction() of the base, so a recovery merely re-arms the threshold.
void TerminateThreshhold::lowAction(string& msg) {
    string text = "Quovane is being terminated because ";
    text += describe(msg, " has fallen below the specified lower Terminate threshhold of ", _lower_threshhold);
    // The reason must reach the log even when logging was suspended.
    int previous = _master ? _master->enableLogs(1) : 1;
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    if (_master) _master->enableLogs(previous);
    tellAdministrator("Quovane terminated", text);
    // Comes last so that the log line and the mail are issued before the shutdown is requested.
    if (_master) _master->shutdown();
}

// ---------------------------------------------------------------- monitors

int (*FileSystemMonitor::statfs_fn)(const char*, struct statfs*) = ::statfs;
UiList<FileSystemMonitor> FileSystemMonitor::_monitors;

// A failed statfs does not stop construction: it is recorded in _fs_info_ok, and check() asks
// again. The call is needed this early because findOrCreate() compares the f_fsid of monitors
// already in its list.
FileSystemMonitor::FileSystemMonitor(const string& dir) : _fs_info_ok(0) {
    _directories[0] = dir;
    memset(&_fs_info, 0, sizeof _fs_info);
    {
        std::lock_guard<std::mutex> g(monitorsMutex());
        _monitors.insert_last(this);
    }
    _fs_info_ok = statfs_fn(dir.c_str(), &_fs_info) == 0;
}

FileSystemMonitor::~FileSystemMonitor() {
    {
        std::lock_guard<std::mutex> g(monitorsMutex());
        _monitors.delete_elem(this);
    }
    // The monitor owns its thresholds, so the same threshold must not be added to two monitors.
    for (Threshhold* t : _threshholds) delete t;
    _threshholds.destroy();
}

// The first directory stays at index 0, the one refresh() asks about. A directory added after the
// first successful check does not show up in _msg, which is built once.
void FileSystemMonitor::addDir(const string& dir) {
    for (int i = 0; i < _directories.size(); ++i)
        if (_directories[i] == dir) return;
    _directories[_directories.size()] = dir;
}

void FileSystemMonitor::addThreshhold(Threshhold* t) { _threshholds.insert_last(t); }

// One directory can stand for the rest because findOrCreate() adds only those with the same file
// system id. On failure the callers take the reason from errno, so they must read it before any
// other call.
int FileSystemMonitor::refresh() {
    _fs_info_ok = statfs_fn(_directories[0].c_str(), &_fs_info) == 0;
    return _fs_info_ok;
}

// The setters are empty in Threshhold and overridden in SuspendThreshhold, so a caller need not
// know which kinds are attached. Only thresholds already added receive the value.
#define QV_FS_PASS_ON(NAME) \
    void FileSystemMonitor::NAME(int v) { \
        for (Threshhold* t : _threshholds) t->NAME(v); \
    }
QV_FS_PASS_ON(setLogs)
QV_FS_PASS_ON(setSavelogs)
QV_FS_PASS_ON(setSchedd)
QV_FS_PASS_ON(setStartd)
QV_FS_PASS_ON(setHistory)
QV_FS_PASS_ON(setReservationHistory)
#undef QV_FS_PASS_ON

void FileSystemMonitor::checkValue(int64_t value, const char* fmt, const char* who) {
    if (_msg.empty()) {
        char id[64];
        snprintf(id, sizeof id, "%x %x", fsidWord(_fs_info, 0), fsidWord(_fs_info, 1));
        string m = "Filesystem ID = ";
        m += id;
        m += "\nDirectory(ies) =";
        for (int i = 0; i < _directories.size(); ++i) {
            if (i > 0) m += ", ";
            m += _directories[i];
        }
        _msg = m;
    }
    // fmt must take three strings in this order: caller, message, number. The unit is left empty
    // because the format supplies it.
    dprintfx(D_FULLDEBUG, fmt, who, _msg.c_str(), scaledNumber(value, "").c_str());
    for (Threshhold* t : _threshholds) t->check(value, _msg);
}

// Matching looks at the file system id and not at the type of monitor, so size and inode monitors
// need separate lists. A null result means that dir is not monitored and the list is unchanged.
template <class M>
FileSystemMonitor* FileSystemMonitor::findOrCreate(const string& dir, UiList<FileSystemMonitor>& list, const char* who,
                                                   bool inodes) {
    struct statfs s;
    if (statfs_fn(dir.c_str(), &s) != 0) {
        // Copied at once, since later calls may change errno before strerror() needs it.
        int e = errno;
        dprintfx(D_ALWAYS, inodes ? "%s: statfs failed trying to locate a FileSystemInodeMonitor for %s.\nError was %s\n"
                                  : "%s: statfs failed trying to locate a FileSystemSizeMonitor for %s.\nError was %s\n",
                 who, dir.c_str(), strerror(e));
        return nullptr;
    }
    if (inodes && (unsigned long)s.f_type == kReiserMagic) {
        dprintfx(D_ALWAYS,
                 "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not "
                 "limit the number of inodes.\n",
                 dir.c_str());
        return nullptr;
    }
    if (inodes)
        dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", who, dir.c_str(), fsidWord(s, 0),
                 fsidWord(s, 1), (unsigned)s.f_type);
    else
        dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x\n", who, dir.c_str(), fsidWord(s, 0), fsidWord(s, 1));
    // If /var/log and /var/spool share a file system, the second call ends here: it adds its
    // directory to the first monitor and returns that one.
    for (FileSystemMonitor* m : list) {
        if (memcmp(&m->_fs_info.f_fsid, &s.f_fsid, sizeof s.f_fsid) == 0) {
            m->addDir(dir);
            return m;
        }
    }
    dprintfx(D_FULLDEBUG, inodes ? "%s: creating new FileSystemInodeMonitor\n" : "%s: creating new FileSystemSizeMonitor\n",
             who);
    FileSystemMonitor* m = new M(dir);
    list.insert_last(m);
    return m;
}

FileSystemMonitor* FileSystemSizeMonitor::create(string& dir, UiList<FileSystemMonitor>& list) {
    return findOrCreate<FileSystemSizeMonitor>(dir, list, __PRETTY_FUNCTION__, false);
}

FileSystemMonitor* FileSystemInodeMonitor::create(string& dir, UiList<FileSystemMonitor>& list) {
    return findOrCreate<FileSystemInodeMonitor>(dir, list, __PRETTY_FUNCTION__, true);
}

void FileSystemSizeMonitor::check() {
    // A failed reading skips the thresholds, so their previous value and direction carry over to
    // the next successful check.
    if (!refresh()) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 __PRETTY_FUNCTION__, _directories[0].c_str(), strerror(e));
        return;
    }
    // Both factors are widened before multiplying: 2,000,000 free blocks of 4096 bytes make
    // 8,192,000,000, which would not fit in 32 bits.
    int64_t value = (int64_t)_fs_info.f_bfree * (int64_t)_fs_info.f_bsize;
    checkValue(value, "%s: FileSystemMonitor for %s is %s bytes\n", __PRETTY_FUNCTION__);
}

void FileSystemInodeMonitor::check() {
    if (!refresh()) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 __PRETTY_FUNCTION__, _directories[0].c_str(), strerror(e));
        return;
    }
    checkValue((int64_t)_fs_info.f_ffree, "%s: FileSystemMonitor for %s is %s\n", __PRETTY_FUNCTION__);
}

// ---------------------------------------------------------------- timer

FileSystemIntervalTimer::FileSystemIntervalTimer(UiList<FileSystemMonitor>& list, int minutes)
    : _interval(minutes * 60000), _monitors(nullptr), _monitor_count(0) {
    // The pointers are copied, so monitors added to the list later are not checked by this timer.
    // An empty list still gets an array of one unused slot.
    _monitor_count = list.size();
    _monitors = new FileSystemMonitor*[_monitor_count > 0 ? _monitor_count : 1];
    int i = 0;
    for (FileSystemMonitor* m : list) _monitors[i++] = m;
    work();
    update_interval(_interval);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    // Must come before the deletes, because work() walks the same array.
    IntervalTimer::destroy();
    // The timer is the monitors' last user: they go with it.
    for (int i = 0; i < _monitor_count; ++i) delete _monitors[i];
    delete[] _monitors;
}

// Control is given up during the checks, since statfs can block on a slow mount. It is taken back
// only if this call gave it up.
void FileSystemIntervalTimer::work() {
    int gave = Thread::loseControl();
    for (int i = 0; i < _monitor_count; ++i) _monitors[i]->check();
    if (gave) Thread::gainControl();
}

// Ends in delete this, so the timer must come from new and must not be touched afterwards.
void FileSystemIntervalTimer::destroy() {
    update_interval(0);
    wait_till_inactive();
    delete this;
}

// The pointer must have been passed as a FileSystemIntervalTimer*, because a cast from void* makes
// no adjustment for a base class.
void FileSystemIntervalTimer::destroy(void* timer) { static_cast<FileSystemIntervalTimer*>(timer)->destroy(); }
