// ProxyTempFiles: the temporary files of the user proxy that exist right
// now, kept so that a SIGTERM (on the framework's signal thread) can remove
// every one of them whatever the main thread is doing. Creating a file and
// recording its name, and renaming or removing it and forgetting the name,
// each happen under one lock, so a file is never on disk unrecorded.
#ifndef QV_PROXYTEMPFILES_H
#define QV_PROXYTEMPFILES_H

#include <limits.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

class ProxyTempFiles {
public:
    // Creates a new file exclusively from `pattern`, whose last six
    // characters ("XXXXXX") are replaced by unpredictable ones (another name
    // is tried while the name exists), opened for reading and writing with
    // `mode`, and records it. The descriptor, or -1 with errno (no name
    // recorded); the name is left in `name` (PATH_MAX bytes).
    int create(const char* pattern, mode_t mode, char* name);
    // Links `existing` under a new exclusive name from `pattern` and records
    // the new name: 0, or -1 with errno.
    int linkAside(const char* existing, const char* pattern, char* name);
    // Renames the recorded file `name` to `to` and forgets it: 0, or -1
    // with errno (the name stays recorded).
    int renameTo(const char* name, const char* to);
    // Removes the recorded file and forgets it: 0, or -1 with errno.
    int remove(const char* name);
    // Forgets a name without touching the file.
    void forget(const char* name);
    // Removes every recorded file, then takes the lock for good: nothing is
    // created or renamed afterwards (the process is ending).
    void removeAllAndHold();

private:
    void drop(const char* name);  // under mutex_

    std::mutex mutex_;
    std::vector<std::string> names_;
};

#endif
