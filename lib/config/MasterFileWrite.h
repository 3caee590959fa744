// Rewriting the master configuration file (qvrconfig -i, the configurator's
// segment key line). Every rewrite holds an fcntl write lock on the lock
// file beside the real file (".<name>-lock" in its directory, made 0600 when
// missing), so that two writers never lose each other's change.
//
// The new text goes to a temporary file in the directory of the real file
// (a symbolic link is followed and stays), which gets the mode given and the
// owner of the file it replaces, and is renamed over it. A file that is a
// mount point of its own (bound into a namespace) cannot be replaced: it is
// rewritten in place once the new text is complete on disk. Temporaries of
// a writer that died during its rewrite are removed.
#ifndef QV_MASTERFILEWRITE_H
#define QV_MASTERFILEWRITE_H

#include <sys/types.h>

#include <functional>
#include <string>

// Replaces the file `path` by `text` under the lock. 0, or -1 (errno set)
// with the file unchanged.
int master_file_write(const std::string& path, const std::string& text, mode_t mode);

// Removes, under the lock, the temporaries that writers of `path` which are
// gone left; for a run that may end without writing the file.
void master_file_tidy(const std::string& path);

// Reads `path`, gives its text to `edit` and writes the result back, all
// under the lock; the mode and owner are kept. 1 when the file cannot be
// read (it is left as it is), 0 when written (or when `edit` left the text
// as it was), -1 (errno set) when the write failed.
int master_file_edit(const std::string& path, const std::function<std::string(const std::string&)>& edit);

// The text with its first line that begins, after blanks, with
// "QuovConfigShmKey" removed (with its newline) and "QuovConfigShmKey = <key>"
// appended on a line of its own (a newline is added to a last line that
// lacks one).
std::string master_text_set_shmkey(const std::string& text, int key);

#endif
