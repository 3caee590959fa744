// The file operations of the user proxy: the job command file, the file
// lists, sending and receiving files, local copies and deletions. Every
// file reaches its final name through a temporary file in the same
// directory and a rename, so a reader never sees half a file.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "Dprintf.h"
#include "FileDesc.h"
#include "Job.h"
#include "JobCommandFile.h"
#include "PathText.h"
#include "PipedNetFile.h"
#include "QvConfig.h"
#include "QvError.h"
#include "QvStream.h"
#include "QvUserProxy.h"
#include "RefHold.h"
#include "TransAction.h"

namespace {

const size_t kDirBuffer = 10240;
// directCopy reads and writes in blocks of this size, so a large file is not held in memory as a
// whole.
const int kCopyBlock = 4096;
const char* const WHO = "QvUserProxy";

// The text comes back as a std::string, so it outlives buf. Callers copy errno into a local first,
// because the calls made while a message is put together may change it.
std::string errText(int err) {
    char buf[128];
    return qv_linux_strerror_r(err, buf, sizeof buf);
}

// A descriptor that closes itself.
struct Fd {
    // -1 stands for no descriptor. reset goes back to it, so a second reset, or the destructor
    // after an early reset, closes nothing; by then the old number may belong to another open
    // file.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // A copy would close the same descriptor number twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

// Builds the name pattern for a temporary file next to the destination: /home/u/out and process
// 4711 give /home/u/4711.XXXXXX. The directory has to be the destination's own because rename
// cannot cross file systems. On false, out is untouched when the directory part could not be had,
// but filled when the pattern is too long; callers therefore test pattern.empty() to choose the
// name for their message.
bool QvUserProxy::tmpPattern(const char* destination, std::string& out) {
    std::vector<char> dir(kDirBuffer);
    if (dirname_qv(destination, dir.data(), dir.size()) != 0) return false;
    out = std::string(dir.data()) + "/" + std::to_string(::getpid()) + ".XXXXXX";
    // Strictly less, because the callers' name buffers have PATH_MAX bytes and one of them is for
    // the ending null.
    return out.size() < PATH_MAX;
}

// ---------------------------------------------------------------- -p

int QvUserProxy::receiveUsersJCF(const char* path, int fd) {
    // Returns 0 when the whole file came in, else 1. A negative fd ends the method before anything
    // is sent, so the schedd's first answer is then the flag 2 that parseUsersJCF writes after any
    // failure in here.
    dprintfx(D_FULLDEBUG, "%s: Creating/opening temp file %s.\n", myName(), path);
    if (fd < 0) return 1;
    // From here on the descriptor belongs to this object; parseUsersJCF does not use it again and
    // goes on by name.
    FileDesc file(fd);
    dprintfx(D_FULLDEBUG, "%s: Writing ready to receive flag %d to Schedd.\n", myName(), 1);
    if (!(sendInt(1) && endRecord())) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", myName(), path);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s: Calling receiveFile.\n", myName());
    int rc = 0;
    // Moves the input on to the record with the file's content before PipedNetFile reads from the
    // stream.
    input_stream->nextRecord();
    try {
        PipedNetFile piped(&file, string(path), input_stream, output_stream);
        piped.receiveFile();
    } catch (QvError& e) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", myName(), path, errno);
        string why;
        e.explain(why);
        dprintfx(D_ALWAYS, "%s", why.c_str());
        rc = 1;
    }
    // Closed before the return, because the parser is given the file by its name next.
    file.close();
    input_stream->nextRecord();
    return rc;
}

// Receives the job command file, parses and verifies it, and answers the schedd with one flag: 1
// when a job object follows, 2 when receiving, parsing or verifying failed, 3 when the number of
// steps differs. Returns 0 after flag 1 has gone out, -2 for a failed receive, the parser's own
// code for a failed parse, -1 for a failed verification or a wrong step count, and -3 when the
// flag could not be sent, whatever happened before.
int QvUserProxy::parseUsersJCF(string& message) {
    std::string pattern = "/tmp/qv_proxy_UJCF." + std::to_string(::getpid()) + ".XXXXXX";
    char name[PATH_MAX] = "";
    int fd = temp_files.create(pattern.c_str(), 0700, name);
    // Set only when the file exists, because the clean-up below takes a non-empty users_jcf as the
    // sign that there is something to remove.
    if (fd >= 0) users_jcf = name;
    int flag = 0;
    int result = 0;
    RefHold<Job> job;
    // Without a file the pattern serves as the name, for the log only.
    if (receiveUsersJCF(fd >= 0 ? name : pattern.c_str(), fd) != 0) {
        dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
        flag = 2;
        result = -2;
    } else {
        dprintfx(D_ALWAYS,
                 "(MUSTER) parseUsersJCF: Calling qvparseM with submit_cwd %s, jobid %d, schedd_host %s, "
                 "executable_name %s, remote_submission %d\n",
                 opts_.submit_cwd.c_str(), opts_.jobid, opts_.schedd_host.c_str(), opts_.executable_name.c_str(), 1);
        Job* parsed = nullptr;
        string error;
        const ConfigSettings* settings = &QvConfig::settings();
        int rc = qvparseM(users_jcf.c_str(), &parsed, 210, opts_.jobid, opts_.schedd_host.c_str(), settings, &error,
                          opts_.submit_cwd.c_str(), opts_.executable_name.c_str(), 1);
        // Adopted before rc is looked at, so that a job handed out together with an error is held
        // as well and not left as a bare pointer.
        job = RefHold<Job>::adopt(parsed, WHO);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: Error occurred during the parsing of the job.\n");
            dprintfx(D_ALWAYS, "%s", error.c_str());
            message += error;
            flag = 2;
            result = rc;
        } else if (qvparseV(job.get(), settings, &error) != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
            dprintfx(D_ALWAYS, "%s", error.c_str());
            message += error;
            flag = 2;
            result = -1;
        } else if (job->stepCount() != opts_.step_count) {
            dprintfx(D_ALWAYS,
                     "(MUSTER) parseUsersJCF: The step count %d of the new job object does not match the original "
                     "step count %d\n",
                     job->stepCount(), opts_.step_count);
            // With an expected count of 4 and a parsed job of 2 steps the flag is 3 and the result
            // -1. Unlike the two failures above, this one adds nothing to message.
            flag = 3;
            result = -1;
        } else {
            flag = 1;
        }
    }
    // The file goes before the flag is sent, because a failed send returns at once and would leave
    // it behind in /tmp.
    if (!users_jcf.empty()) {
        dprintfx(D_FULLDEBUG, "%s: Removing temporary JCF file %s\n", myName(), users_jcf.c_str());
        if (temp_files.remove(users_jcf.c_str()) != 0) {
            int err = errno;
            dprintfx(D_ALWAYS, "%s: Unlink of temporary JCF file %s failed.  Error is %d (%s)\n", myName(),
                     users_jcf.c_str(), err, errText(err).c_str());
        }
        users_jcf.clear();
    }
    dprintfx(D_FULLDEBUG, "%s: Writing ready to send job flag %d to Schedd.\n", myName(), flag);
    if (!(sendInt(flag) && endRecord())) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n", myName());
        return -3;
    }
    // Only flag 1 is followed by a job object. The route flag is set before the header is routed,
    // and the record is ended only when header and job have both gone out.
    if (flag == 1) {
        dprintfx(D_ALWAYS, "(MUSTER) Routing job object for job %s back to schedd\n", job->id().c_str());
        output_stream->setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactSchedd, opts_.filter_tx_code));
        int ok = output_stream->routeHeader() && job->routeFastPath(*output_stream);
        dprintfx(D_ALWAYS, "(MUSTER) Done routing job object for job %s back to schedd\n", job->id().c_str());
        if (ok) output_stream->endofrecord(TRUE);
    }
    return result;
}

// ---------------------------------------------------------------- lists

int QvUserProxy::getFileLists(string& message) {
    // Fills the lists that the later steps work from, driven by a table. The order of the rows is
    // the order in which the records are taken from the stream, so it cannot be changed on this
    // side alone. Returns 1, or 0 at the first list that cannot be read, with the reason added to
    // message.
    struct ListStep {
        int bit;
        Vector<string>* list;
        const char* log;
    };
    const ListStep steps[] = {
        {copy_file_read, &source_file_list, "Reading names of files to read.\n"},
        {copy_file_write, &dest_file_list, "Reading names of files to write.\n"},
        {delete_files, &delete_file_list, "Reading names of files to delete.\n"},
    };
    for (const ListStep& s : steps) {
        // A list whose bit is clear takes no record: with only the write and delete bits set, the
        // first record read goes to dest_file_list.
        if (!(up_flags & s.bit)) continue;
        dprintfx(D_FULLDEBUG, "%s", s.log);
        // Each list is a record of its own.
        input_stream->nextRecord();
        if (!s.list->route(*input_stream)) {
            string text;
            dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 38,
                         "%s2539-863 Cannot read vector of filenames from the Schedd.\n", prefix_.c_str());
            message += text;
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", "QvUserProxy::getFileLists", text.c_str());
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------- -r

int QvUserProxy::writeFilesToPipe(string& message) {
    // Sends the source files one by one, each after a flag of its own: 1 means that the content
    // follows, 0 that the file could not be opened. Returns 1 when all have gone out, 0 after a
    // failure, and -1 when PipedNetFile reports STREAM_GONE. The loop stops at the first result
    // other than 1.
    int result = 1;
    for (int i = 0; i < source_file_list.size() && result == 1; ++i) {
        const string& path = source_file_list[i];
        std::unique_ptr<FileDesc> file(FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        int flag = 1;
        if (!file || !file->isOpen()) {
            int err = errno;
            string text;
            dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 43,
                         "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n", prefix_.c_str(), path.c_str(),
                         (long)err, errText(err).c_str());
            message += text;
            // The 0 is still sent below, so that the schedd learns that no content follows for
            // this file.
            flag = 0;
        }
        dprintfx(D_FULLDEBUG, "Step 1: Writing ready to send flag to Schedd for file %s.\n", path.c_str());
        if (!(sendInt(flag) && endRecord())) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to send flag to Schedd for file %s.\n", myName(),
                     path.c_str());
            result = 0;
        } else if (flag == 1) {
            dprintfx(D_FULLDEBUG, "%s: Step 3: Writing file %s.\n", myName(), path.c_str());
            input_stream->nextRecord();
            try {
                PipedNetFile piped(file.get(), path, input_stream, output_stream);
                piped.sendFile();
            } catch (QvError& e) {
                e.explain(message);
                result = e.code() == PipedNetFile::STREAM_GONE ? -1 : 0;
            }
        } else {
            result = 0;
        }
    }
    return result;
}

// ---------------------------------------------------------------- -w

int QvUserProxy::readFilesFromPipe(string& message) {
    // Receives the files of dest_file_list in order: make a temporary file, send the ready flag,
    // receive into the temporary file, rename it, send an acknowledgement. The results 1, 0 and -1
    // mean the same as in writeFilesToPipe, and here too no further file is taken after a failure.
    int result = 1;
    int ack = 1;
    for (int i = 0; i < dest_file_list.size() && result == 1; ++i) {
        const string& dest = dest_file_list[i];
        std::string pattern;
        char name[PATH_MAX] = "";
        int fd = -1;
        // This value stays when tmpPattern gives no usable pattern, because create and its errno
        // are then not reached.
        int err = ENAMETOOLONG;
        if (tmpPattern(dest.c_str(), pattern)) {
            fd = temp_files.create(pattern.c_str(), 0700, name);
            err = errno;
        }
        int flag = 1;
        if (fd >= 0) {
            // tmp_name names a temporary file that has no final name yet. A rename that works
            // empties it, so the clean-up after the transfer removes the file only when the flag,
            // the receive or the rename failed.
            tmp_name = name;
            dprintfx(D_FULLDEBUG, "%s: Writing temp file %s for dest file %s.\n", myName(), name, dest.c_str());
            input_stream->nextRecord();
        } else {
            string text;
            dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 41,
                         "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                         prefix_.c_str(), pattern.empty() ? dest.c_str() : pattern.c_str(), dest.c_str(), (long)err,
                         errText(err).c_str());
            message += text;
            flag = 0;
            result = 0;
        }
        FileDesc file(fd);
        dprintfx(D_FULLDEBUG, "Step2: Writing ready to receive flag to Schedd for file %s.\n", dest.c_str());
        if (!(sendInt(flag) && endRecord())) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", myName(),
                     dest.c_str());
            result = 0;
        } else if (flag == 1) {
            try {
                PipedNetFile piped(&file, dest, input_stream, output_stream);
                piped.receiveFile();
                // Reached only after receiveFile has returned normally. An exception skips it, so
                // a half-received file does not take the place of dest.
                if (temp_files.renameTo(name, dest.c_str()) != 0) {
                    int rerr = errno;
                    string text;
                    dprintfToBuf(text, D_ALWAYS | D_NOHEADER,
                                 "%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n", myName(), name,
                                 dest.c_str(), rerr, errText(rerr).c_str());
                    message += text;
                    result = 0;
                    // A failed rename shows only after the content has been taken in, so the
                    // acknowledgement has to tell the schedd: 0, then the collected message in the
                    // same record.
                    ack = 0;
                } else {
                    tmp_name = string();
                }
            } catch (QvError& e) {
                e.explain(message);
                result = e.code() == PipedNetFile::STREAM_GONE ? -1 : 0;
            }
        }
        file.close();
        if (!tmp_name.empty()) {
            temp_files.remove(tmp_name.c_str());
            tmp_name = string();
        }
        dprintfx(D_FULLDEBUG, "Sending acknowledgement(%d).\n", ack);
        int ok = sendInt(ack);
        if (ack == 0 && ok) {
            dprintfx(D_FULLDEBUG, "Sending acknowledgement message (%s).\n", message.c_str());
            ok = sendString(message);
        } else if (ack == 0) {
            dprintfx(D_ALWAYS, "%s", message.c_str());
        }
        if (!(ok && endRecord())) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", myName());
    }
    return result;
}

// ---------------------------------------------------------------- -rw

void QvUserProxy::directCopy(const string& source, const string& destination, std::string& kept) {
    // Copies one file and throws QvError with FILE_FAILED when a step fails. On a normal return
    // kept is empty if the destination did not exist; otherwise it names the file with the
    // previous content, which the caller must remove or rename back. After a throw kept is empty.
    kept.clear();
    const char* src = source.c_str();
    const char* dst = destination.c_str();
    dprintfx(D_FULLDEBUG, "%s: Copying source file, %s, to destination file, %s.\n", myName(), src, dst);
    // Formats the message and throws. It does not return, and the code after each call relies on
    // that.
    auto raise = [](const char* format, auto... args) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER, format, args...);
        throw QvError(PipedNetFile::FILE_FAILED, text.c_str());
    };
    Fd in(::open(src, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
        int err = errno;
        raise("%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n", myName(), src, (long)err,
              errText(err).c_str());
    }
    // Keeps the permission, set-user-id and set-group-id bits; the file type and the sticky bit
    // fall away, so 0104755 gives 04755. The mode comes from the open descriptor, thus from the
    // very file that is read.
    mode_t bits = st.st_mode & (S_ISUID | S_ISGID | 0777);
    std::string pattern;
    char tmp[PATH_MAX] = "";
    int out_fd = -1;
    int err = ENAMETOOLONG;
    if (tmpPattern(dst, pattern)) {
        out_fd = temp_files.create(pattern.c_str(), bits, tmp);
        err = errno;
    }
    if (out_fd < 0) {
        in.reset();
        raise("%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n", myName(),
              pattern.empty() ? dst : pattern.c_str(), dst, (long)err, errText(err).c_str());
    }
    Fd out(out_fd);
    dprintfx(D_FULLDEBUG, "%s: Created temporary file, %s, for initial output.\n", myName(), tmp);
    // For failures once the temporary file exists: removes it, closes both files, then throws. The
    // arguments are evaluated before this body runs, and callers save errno first, so the message
    // tells of the original error and not of one from the clean-up.
    auto fail = [&](const char* format, auto... args) {
        temp_files.remove(tmp);
        out.reset();
        in.reset();
        raise(format, args...);
    };
    ::lseek(in.fd, 0, SEEK_SET);
    std::vector<char> buf(kCopyBlock);
    for (;;) {
        ssize_t r = ::read(in.fd, buf.data(), buf.size());
        if (r == 0) break;
        if (r < 0) {
            int e = errno;
            fail("%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n", myName(),
                 src, (int)r, (long)e, errText(e).c_str());
        }
        ssize_t w = ::write(out.fd, buf.data(), (size_t)r);
        // A short write is reported as a full disk. If 1000 of 4096 bytes go out, write has set no
        // errno, so the message gets rc 1000 and ENOSPC; the rest is not tried again.
        if (w != r) {
            int e = w < 0 ? errno : ENOSPC;
            fail("%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, errno = %5$ld "
                 "(%6$s).\n",
                 myName(), tmp, dst, (int)w, (long)e, errText(e).c_str());
        }
    }
    // Writing drops the set-user-id and set-group-id bits: put them back.
    if (::fchmod(out.fd, bits) != 0) {
        int e = errno;
        fail("%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, errno = %5$ld "
             "(%6$s).\n",
             myName(), tmp, dst, -1, (long)e, errText(e).c_str());
    }
    // A destination that exists keeps its content under a name of its own
    // until the whole copy has succeeded, so that a roll-back can give it
    // back.
    struct stat dst_st;
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is missing.
    if (::lstat(dst, &dst_st) == 0) {
        char aside[PATH_MAX] = "";
        if (temp_files.linkAside(dst, pattern.c_str(), aside) != 0) {
            int e = errno;
            fail("%1$s cannot keep the previous content of %2$s, errno = %3$ld (%4$s).\n", myName(), dst, (long)e,
                 errText(e).c_str());
        }
        kept = aside;
    }
    dprintfx(D_FULLDEBUG, "%s: Renaming temporary file, %s, to destination file, %s.\n", myName(), tmp, dst);
    if (temp_files.renameTo(tmp, dst) != 0) {
        int e = errno;
        // A failed rename leaves the destination as it was, so the file kept aside is not needed,
        // and kept goes back to empty as after any other throw.
        if (!kept.empty()) temp_files.remove(kept.c_str());
        kept.clear();
        fail("%1$s cannot rename %2$s to %3$s. errno = %4$d.\n", myName(), tmp, dst, e);
    }
}

// Copies source i to destination i and goes on after a failure, so message collects them all. A
// second pass then settles the copies by last_failed, the highest index that failed: copies before
// it are undone, copies after it stand. Of four files with a failure at index 2, files 0 and 1 go
// back to their old state, file 3 stays, and the result is 0.
int QvUserProxy::localFileCopy(string& message) {
    int n = source_file_list.size();
    // Refused before the first copy, since the pairs are formed by index alone.
    if (n != dest_file_list.size()) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 39,
                     "%s2539-864 The number of source files %d does not match the number of destination files %d.\n",
                     "", n, dest_file_list.size());
        message += text;
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", "QvUserProxy::localFileCopy", text.c_str());
        return 0;
    }
    if (n == 0) return 1;
    std::vector<bool> copied((size_t)n, false);
    std::vector<std::string> kept((size_t)n);
    int last_failed = -1;
    for (int i = 0; i < n; ++i) {
        // The names are compared as text. A file that is its own destination counts as done, but
        // its copied entry stays false, so the second pass neither restores nor removes it.
        if (source_file_list[i] == dest_file_list[i]) continue;
        try {
            directCopy(source_file_list[i], dest_file_list[i], kept[(size_t)i]);
            copied[(size_t)i] = true;
        } catch (QvError& e) {
            e.explain(message);
            last_failed = i;
        }
    }
    for (int i = 0; i < n; ++i) {
        const std::string& k = kept[(size_t)i];
        if (!copied[(size_t)i]) continue;
        // With no failure last_failed is -1 and each copy takes this branch. Below last_failed, a
        // destination that had content gets it back by a rename, and one that was new is unlinked.
        if (i > last_failed) {
            // The copy stands: its destination's old content goes.
            if (!k.empty()) temp_files.remove(k.c_str());
        } else if (!k.empty()) {
            // Back to the content it had before the copy.
            if (temp_files.renameTo(k.c_str(), dest_file_list[i].c_str()) != 0)
                dprintfx(D_ALWAYS, "%s: Unable to give %s its previous content back, errno = %d.\n", myName(),
                         dest_file_list[i].c_str(), errno);
        } else if (::unlink(dest_file_list[i].c_str()) != 0) {
            // Logged only: this branch is reached after a failed copy, so the result is 0 anyway.
            dprintfx(D_ALWAYS, "%s: Unable to remove %s again, errno = %d.\n", myName(), dest_file_list[i].c_str(),
                     errno);
        }
    }
    return last_failed < 0 ? 1 : 0;
}

// ---------------------------------------------------------------- -d

int QvUserProxy::deleteFiles(string& message) {
    // Tries each file even after a failure and adds one line to message for each that could not be
    // unlinked; a single one makes the result 0. A file that is already gone counts as a failure
    // too (ENOENT).
    int result = 1;
    for (int i = 0; i < delete_file_list.size(); ++i) {
        const string& path = delete_file_list[i];
        if (::unlink(path.c_str()) == 0) continue;
        int err = errno;
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 40,
                     "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n", "", path.c_str(), err,
                     errText(err).c_str());
        message += text;
        result = 0;
    }
    return result;
}
