// SpoolFile: one of the resource manager's spool files ("keys",
// "scheduler_registrations"), shared by every resource manager that uses the
// same spool directory. A cycle (load, change, save) runs between open() and
// close(): open() takes an fcntl write lock on the whole file, trying five
// times a second apart, and close() gives it back, so two daemons never
// interleave their cycles.
//
// The file holds one XDR record at offset 0: the int 233, then a context
// list in its fast-path form. A save rewrites the record in place (the file
// is never renamed, so the lock every daemon holds stays on the one file, and
// never truncated: a shorter record leaves an unread tail). A file is new
// only when it is empty once the lock is held; open() then writes a valid
// empty list. The file is opened without following a symbolic link.
#ifndef QV_RESMGR_SPOOLFILE_H
#define QV_RESMGR_SPOOLFILE_H

#include "ContextList.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "QvStream.h"
#include "QvString.h"

class SpoolFile {
public:
    // `who` prefixes the lock messages ("JobKeySetManager"), `what` names the
    // content in the load and save lines ("Job Key Sets").
    SpoolFile(const char* who, const char* what, const char* new_text)
        : who_(who), what_(what), new_text_(new_text) {}
    ~SpoolFile() { drop(); }

    // Opens and locks <dir>/<name>; true when the stream is available.
    // `isNew` tells whether the file was empty (and has just been given an
    // empty list).
    bool open(const string& dir, const string& name, bool* isNew = nullptr);
    void close();
    bool isOpen() const { return stream_ != nullptr; }
    const string& path() const { return path_; }

    // Attempts and the pause between them (tests shorten the pause).
    static int lockAttempts;
    static int lockPauseMs;

    // Reads the record into `list`; true only when the version and the whole
    // list decoded. `loadName`/`saveName` are the function names of the log lines.
    template <class T>
    bool load(ContextList<T>& list, const char* loadName);
    template <class T>
    bool save(ContextList<T>& list, const char* saveName);

private:
    void drop();
    const char* who_;
    const char* what_;
    const char* new_text_;
    string path_;
    FileDesc* fd_ = nullptr;
    QvStream* stream_ = nullptr;
};

template <class T>
bool SpoolFile::load(ContextList<T>& list, const char* loadName) {
    if (!stream_) return false;
    stream_->decode();
    stream_->rewind();
    dprintfx(D_FULLDEBUG, "Loading %s.\n", what_);
    int version = 0;
    if (!stream_->route(version)) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR routing version\n", who_, loadName);
        dprintfx(D_ALWAYS, "%s::%s() ERROR routing registrations\n", who_, loadName);
        return false;
    }
    // Every stored member is appended to the fresh list.
    stream_->setRefreshRoute(CLEAR_LIST);
    if (!list.routeFastPath(*stream_)) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR routing registrations\n", who_, loadName);
        return false;
    }
    return true;
}

template <class T>
bool SpoolFile::save(ContextList<T>& list, const char* saveName) {
    if (!stream_) return false;
    stream_->encode();
    stream_->rewind();
    dprintfx(D_FULLDEBUG, "Saving %s.\n", what_);
    int version = 233;
    bool ok = true;
    // The list is written with the refresh route CLEAR_LIST, with which a
    // later load appends every member.
    stream_->setRefreshRoute(CLEAR_LIST);
    if (!stream_->route(version)) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR routing version\n", who_, saveName);
        dprintfx(D_ALWAYS, "%s::%s() ERROR routing registrations\n", who_, saveName);
        ok = false;
    } else if (!list.routeFastPath(*stream_)) {
        dprintfx(D_ALWAYS, "%s::%s() ERROR routing registrations\n", who_, saveName);
        ok = false;
    }
    if (!stream_->endofrecord(TRUE)) ok = false;
    if (fd_->sync() != 0) ok = false;
    return ok;
}

#endif
