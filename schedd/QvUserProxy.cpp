/*
 * Runs one request on a user's files in two stages of the same program. initialize reads the
 * options, config opens the streams on descriptors 0 and 1, and startThreads does the work. With
 * -i it calls becomeUser, which decodes a credential, takes on the user's identity and executes
 * the program again with -f; with -f it sends a ready flag, parses or handles files as up_flags
 * says, and sends a final acknowledgement. Both stages share the same two descriptors, so the
 * first must not read beyond its own record. Every normal end goes through exit, which removes the
 * temporary files first.
 */
#include "QvUserProxy.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ConfigKeywords.h"
#include "Credential.h"
#include "Dprintf.h"
#include "Element.h"
#include "MasterFileLoad.h"
#include "PathText.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvConfig.h"
#include "QvStream.h"
#include "QvType.h"
#include "SetPenv.h"
#include "Thread.h"
#include "VersionLine.h"

QvUserProxy* QvUserProxy::theQvUserProxy = nullptr;

namespace {

const DebugFlags D_ARGS = 0x800000000ULL;
const DebugFlags D_PROXY_TRACE = 0x800020000ULL;
// The limit of 1048576 bytes covers the whole credential record, fragment headers included.
const unsigned kMaxCredentialRecord = 1u << 20;

bool wholeDecimal(const std::string& w, int& out) {
    // Nine digits at most keep the value at or below 999999999, which fits a 32-bit int, so atoi
    // cannot overflow. Signs are refused too, so the result is not negative.
    if (w.empty() || w.size() > 9) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    out = atoi(w.c_str());
    return true;
}

// A message line without its end, to go inside another message.
string chomp(const string& s) {
    std::string t = s.c_str();
    while (!t.empty() && t[t.size() - 1] == '\n') t.erase(t.size() - 1);
    return string(t.c_str());
}

std::vector<std::string> blankWords(const char* text) {
    std::vector<std::string> words;
    std::string cur;
    for (const char* p = text; *p; ++p) {
        // A run of blanks yields no empty word, so an empty value inside the text lowers the word
        // count instead of holding its place.
        if (*p == ' ') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

// The rules of the mode letters; false for a usage error.
bool modeWord(const std::string& w, int& flags) {
    if (w.size() < 2 || w[0] != '-') return false;
    // The flags gathered so far decide what is still allowed. "-r" and "-w" as two words are
    // refused in either order, so both bits together come from "-rw"; "-d" goes with neither.
    switch (w[1]) {
    case 'r':
        if (flags & delete_files) return false;
        if (w == "-rw") {
            flags |= copy_file_read | copy_file_write;
            dprintfx(D_FULLDEBUG, "setting copy_file_read and copy_file_write\n");
            return true;
        }
        if (w.size() == 3) return false;
        flags |= copy_file_read;
        return !(flags & copy_file_write);
    case 'w':
        if (flags & (delete_files | copy_file_read)) return false;
        flags |= copy_file_write;
        dprintfx(D_FULLDEBUG, "setting copy_file_write\n");
        return true;
    case 'd':
        if (flags & (copy_file_write | copy_file_read)) return false;
        flags |= delete_files;
        return true;
    default: return false;
    }
}

}  // namespace

// errorCode starts at 1 because the send methods and their results into it: one failure turns it
// to 0 and it stays 0.
QvUserProxy::QvUserProxy() : errorCode(1), up_flags(0), exit_status(0) { theQvUserProxy = this; }

QvUserProxy::~QvUserProxy() {
    removeTmpFile();
    source_file_list.clear();
    dest_file_list.clear();
    delete_file_list.clear();
    // Cleared only if it still points here, so that the end of an older object does not wipe the
    // pointer to a newer one.
    if (theQvUserProxy == this) theQvUserProxy = nullptr;
}

// ---------------------------------------------------------------- options

int QvUserProxy::parseOptions(int argc, char** argv, ProxyOptions& o) {
    o = ProxyOptions();
    if (argc < 2) return EXIT_USAGE;
    for (int i = 1; i < argc && argv[i]; ++i) {
        dprintfx(D_ARGS, "%s: argv[%d] = %s.\n", "qvuserproxy", i, argv[i]);
        std::string a = argv[i];
        if (a.empty() || a[0] != '-') continue;
        // A lone "-" gives the NUL letter and so ends in the default case as a usage error.
        char letter = a.size() > 1 ? a[1] : '\0';
        switch (letter) {
        case 'i':
            if (o.up_flags & copy_file_function) return EXIT_USAGE;
            o.up_flags |= copy_file_init;
            break;
        case 'f':
            if (o.up_flags & copy_file_init) return EXIT_USAGE;
            o.up_flags |= copy_file_function;
            break;
        case 'r':
        case 'w':
        case 'd':
            if (!modeWord(a, o.up_flags)) return EXIT_USAGE;
            break;
        case 'p': {
            if (o.up_flags & (delete_files | copy_file_read)) return EXIT_USAGE;
            // The text is taken from argv[2] and not from argv[i], so the "-p" word has to be the
            // second argument, with all its values inside that one string.
            if (argc < 3 || !argv[2]) return EXIT_USAGE;
            dprintfx(D_FULLDEBUG, "Received argv[2] %s\n", argv[2]);
            // "-p", six values and an optional mode word, joined by blanks.
            std::vector<std::string> w = blankWords(argv[2]);
            // For example "-p /home/u 7 hostA 2 app 0 -w" splits into 8 words: directory /home/u,
            // job 7, host hostA, 2 steps, executable app, code 0 and the mode word "-w". Without
            // the mode word there are 7.
            if (w.size() < 7 || w.size() > 8 || w[0] != "-p") return EXIT_USAGE;
            if (!wholeDecimal(w[2], o.jobid) || !wholeDecimal(w[4], o.step_count) ||
                !wholeDecimal(w[6], o.filter_tx_code))
                return EXIT_USAGE;
            o.submit_cwd = w[1];
            o.schedd_host = w[3];
            o.executable_name = w[5];
            o.up_flags |= parse;
            // The trailing mode word is checked against the flags already set, by the same rules
            // as a mode given as its own argument.
            if (w.size() == 8 && !modeWord(w[7], o.up_flags)) return EXIT_USAGE;
            dprintfx(D_FULLDEBUG, "Received %s %s %d %s %d %s %d %s\n", w[0].c_str(), o.submit_cwd.c_str(), o.jobid,
                     o.schedd_host.c_str(), o.step_count, o.executable_name.c_str(), o.filter_tx_code,
                     w.size() == 8 ? w[7].c_str() : "");
            break;
        }
        // Returns at once, so arguments after -v are not looked at and neither -i nor -f is
        // needed.
        case 'v': o.version = true; return 0;
        default: return EXIT_USAGE;
        }
    }
    // A run is one of the two instances.
    if (!(o.up_flags & (copy_file_init | copy_file_function))) return EXIT_USAGE;
    return 0;
}

// The reverse of parseOptions for the mode and the -p values. The instance flag is left out
// because becomeUser passes "-f" as a separate argument.
std::string QvUserProxy::optionsText(const ProxyOptions& o) {
    std::string text;
    if (o.up_flags & parse) {
        text = "-p " + o.submit_cwd + " " + std::to_string(o.jobid) + " " + o.schedd_host + " " +
               std::to_string(o.step_count) + " " + o.executable_name + " " + std::to_string(o.filter_tx_code);
    }
    const char* mode = nullptr;
    // Both bits have to be tested before the single ones, or a copy in both directions would come
    // out as "-r".
    if ((o.up_flags & copy_file_read) && (o.up_flags & copy_file_write))
        mode = "-rw";
    else if (o.up_flags & copy_file_read)
        mode = "-r";
    else if (o.up_flags & copy_file_write)
        mode = "-w";
    else if (o.up_flags & delete_files)
        mode = "-d";
    if (mode) {
        if (!text.empty()) text += " ";
        text += mode;
    }
    return text;
}

// ---------------------------------------------------------------- start

int QvUserProxy::initialize(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        const char* slash = strrchr(argv[0], '/');
        program_name_ = slash ? slash + 1 : argv[0];
    }
    prefix_ = program_name_ + ": ";
    ::setsid();
    // Every file is created with exactly the bits asked for.
    ::umask(0);
    int rc = parseOptions(argc, argv, opts_);
    if (rc != 0) {
        usage();
        return rc;
    }
    if (opts_.version) {
        // The line goes to standard output.
        Printer::setDefPrinter(new QvPrinter(new PrinterToStdout(stdout, "stdout", 1), D_ALWAYS));
        printVersionLine(myName());
        // This is the class's own exit, which returns without effect if it has run before; hence
        // the return after it, here and in startThreads.
        exit(EXIT_DONE);
        return EXIT_DONE;
    }
    // The later steps test up_flags, while opts_ is kept whole so that optionsText can rebuild the
    // command line for the second stage.
    up_flags = opts_.up_flags;
    return 0;
}

int QvUserProxy::config() {
    bool root_instance = (up_flags & copy_file_init) != 0;
    Printer::setDefPrinter(new QvPrinter(root_instance ? " qvuserproxy(-i) " : " qvuserproxy(-f) "));
    stdio = initStdIO(0, 1);
    // Borrowed pointers: stdio owns the streams and has to outlive their use.
    input_stream = stdio.input.get();
    output_stream = stdio.output.get();
    // The common parameters: where the programs are and the helpers' debug words.
    QvConfig config;
    string master;
    // Without a configuration in force, bin_dir_ and command_debug_ keep their earlier values and
    // the run goes on.
    if (MasterFileLoad::run(config, myName(), &master) == MasterFileLoad::IN_FORCE) {
        const ConfigSettings& s = QvConfig::settings();
        bin_dir_ = s.bin.c_str();
        command_debug_ = s.command_debug.c_str();
    } else {
        dprintfx(D_FULLDEBUG, "%s: No configuration is in force.\n", myName());
    }
    debug_flags = command_debug_.c_str();
    return 0;
}

void QvUserProxy::set_sigs() {
    // SIGTERM reaches handleSigterm on the framework's signal thread.
    registerSignal(SIGTERM);
    // With SIGPIPE ignored, a write to a pipe whose reader has gone returns an error instead of
    // killing the process, so the send methods can report it and exit can still remove the
    // temporary files.
    Thread::ignore_signal(SIGPIPE);
}

void QvUserProxy::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", program_name_.c_str());
    dprintfx(D_ALWAYS | D_NOHEADER, "This binary should only ever be invoked by the Quov_schedd daemon.\n");
}

// ---------------------------------------------------------------- protocol

int QvUserProxy::sendInt(int v) {
    // A missing stream counts as a failed send, so callers need no check of their own before
    // config has run.
    int ok = output_stream && output_stream->route(v) ? 1 : 0;
    errorCode &= ok;
    return ok;
}

int QvUserProxy::sendString(string& s) {
    int ok = output_stream && output_stream->route(s) ? 1 : 0;
    errorCode &= ok;
    return ok;
}

int QvUserProxy::endRecord() {
    int ok = output_stream && output_stream->endofrecord(TRUE) ? 1 : 0;
    errorCode &= ok;
    return ok;
}

void QvUserProxy::sendFinal(int ack, string& message) {
    dprintfx(D_FULLDEBUG, "Sending acknowledgement(%d).\n", ack);
    int ok = sendInt(ack);
    // An acknowledgement of 0 is followed by the message in the same record; 1 travels alone. For
    // other values, or when the 0 itself could not be sent, the message goes to the log instead.
    if (ack == 0 && ok) {
        dprintfx(D_FULLDEBUG, "Sending acknowledgement message (%s).\n", message.c_str());
        ok = sendString(message);
    } else if (ack != 1) {
        dprintfx(D_PROXY_TRACE, "%s", message.c_str());
    }
    if (!(ok && endRecord())) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", myName());
}

void QvUserProxy::startThreads() {
    string message;
    if (up_flags & copy_file_init) {
        // becomeUser comes back only on failure, since success replaces the process image. The
        // reader of the pipe therefore sees either 0 and a message from this stage, or the 1 that
        // the second stage sends below.
        becomeUser(message);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", "QvUserProxy::startThreads", message.c_str());
        if (!(sendInt(0) && sendString(message) && endRecord()))
            dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n", myName());
        exit(EXIT_NOT_USER);
        return;
    }
    dprintfx(D_ALWAYS, "(MUSTER) %s: Writing ready flag to Schedd.\n", "QvUserProxy::startThreads");
    if (!(sendInt(1) && endRecord())) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n", myName());
        exit(EXIT_READY_NOT_SENT);
        return;
    }
    int code = EXIT_DONE;
    if (up_flags & parse) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Calling parseUsersJCF.\n", "QvUserProxy::startThreads");
        int rc = parseUsersJCF(message);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: parseUsersJCF failed, rc = %d.\n", "QvUserProxy::startThreads", rc);
            // An exit status holds eight bits, so an rc of -1 becomes 255. The run ends here
            // without reading file lists or calling sendFinal.
            exit(rc & 0xFF);
            return;
        }
    }
    if (up_flags & (copy_file_read | copy_file_write | delete_files)) {
        dprintfx(D_FULLDEBUG, "Calling getFileLists\n");
        // Stays 0 when the lists cannot be read, so sendFinal then passes on the message that
        // getFileLists left.
        int ack = 0;
        if (!getFileLists(message)) {
            // The schedd learns of it from the final acknowledgement and the
            // exit code.
            code = EXIT_LISTS;
        } else if ((up_flags & copy_file_read) && (up_flags & copy_file_write)) {
            // The case with both bits comes first, because the single-bit tests after it would
            // match it as well. In each branch an ack below 1 counts as failure and picks the exit
            // code of that operation.
            ack = localFileCopy(message);
            if (ack < 1) code = EXIT_COPY;
        } else if (up_flags & copy_file_read) {
            ack = writeFilesToPipe(message);
            if (ack < 1) code = EXIT_READ;
        } else if (up_flags & copy_file_write) {
            ack = readFilesFromPipe(message);
            if (ack < 1) code = EXIT_WRITE;
        } else {
            ack = deleteFiles(message);
            if (ack < 1) code = EXIT_DELETE;
        }
        sendFinal(ack, message);
    }
    dprintfx(D_FULLDEBUG, "Calling exit\n");
    exit(code);
}

// ---------------------------------------------------------------- the switch to the user

bool QvUserProxy::readCredentialRecord(std::string& record) {
    // Plain read calls, with no buffering, take exactly the bytes asked for. End of file before n
    // bytes is a failure, and an interrupted call is repeated.
    auto readAll = [](char* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::read(0, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    };
    record.clear();
    for (;;) {
        unsigned char h[4];
        if (!readAll(reinterpret_cast<char*>(h), 4)) return false;
        // Each fragment starts with a big-endian word: the top bit marks the last fragment and the
        // other 31 bits give its length. The bytes 80 00 00 10 thus announce a last fragment of 16
        // bytes.
        unsigned word = (unsigned)h[0] << 24 | (unsigned)h[1] << 16 | (unsigned)h[2] << 8 | h[3];
        unsigned len = word & 0x7FFFFFFFu;
        // Checked before the resize, so a huge length in a header cannot cause a huge allocation.
        if (record.size() + len + 4 > kMaxCredentialRecord) return false;
        // The header is kept in front of its data, since the record is handed to the decoding
        // stream in its framed form.
        record.append(reinterpret_cast<char*>(h), 4);
        size_t at = record.size();
        record.resize(at + len);
        if (len && !readAll(&record[at], len)) return false;
        if (word & 0x80000000u) return true;
    }
}

void QvUserProxy::becomeUser(string& message) {
    dprintfx(D_FULLDEBUG, "Reading user credential from stdin.\n");
    std::string record;
    Element* e = nullptr;
    if (readCredentialRecord(record)) {
        datum d;
        // The stream is given a pointer into record, which must stay unchanged while decoding
        // runs.
        d.dptr = &record[0];
        d.dsize = (int)record.size();
        QvStream mem(&d, XDR_DECODE);
        if (!Element::route_decode(mem, e)) e = nullptr;
    }
    // The subtype is tested before the cast. cred and e are the same object, so it is released
    // once, through e.
    Credential* cred = e && e->sub_type() == QV_CredentialType ? static_cast<Credential*>(e) : nullptr;
    if (!cred) {
        Element::release_decoded(e);
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 45,
                     "%s2539-870 Cannot read the user credentials from the Schedd.\n", prefix_.c_str());
        return;
    }
    // Releases the decoded element on every return below; cred must not be used beyond this scope.
    struct Release {
        Element* e;
        ~Release() { Element::release_decoded(e); }
    } release{e};
    string prog(program_name_.c_str());
    string text;
    int rc = cred->setUserEuid();
    if (rc != 0) {
        cred->errorMsg(rc, prog, text);
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 46,
                     "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", prefix_.c_str(),
                     myHostName().c_str(), chomp(text).c_str());
        return;
    }
    string second;
    rc = cred->setCredentials(second);
    if (rc != 0) {
        // setCredentials may leave extra text in second, which is joined to the error text. chomp
        // then strips the line end so that the whole fits inside one message line.
        cred->errorMsg(rc, prog, text);
        if (!second.empty()) text += second;
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 47,
                     "%s2539-872 Cannot set the user credentials. %s\n", prefix_.c_str(), chomp(text).c_str());
        return;
    }
    string notice;
    cred->mailMsg(prog, notice);
    // A notice is just logged; it does not stop the switch.
    if (!notice.empty()) dprintfx(D_ALWAYS, "%s", notice.c_str());

    // env stores bare pointers, so debug_entry has to live until the qvsetpenv call, and the list
    // needs its closing null.
    std::string debug_entry = "QV_COMMAND_DEBUG=" + command_debug_;
    std::vector<const char*> env;
    env.push_back("USRENVIRON:");
    if (!command_debug_.empty()) env.push_back(debug_entry.c_str());
    env.push_back(nullptr);

    ::setpgid(0, ::getpid());

    // Linux demands privilege for changing supplementary groups, so this has to come before any
    // step that gives root up for good.
    rc = cred->setGroups();
    if (rc != 0) {
        cred->errorMsg(rc, prog, text);
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 48,
                     "%s2539-873 Cannot set the groups for the specified user on %s. %s\n", prefix_.c_str(),
                     myHostName().c_str(), chomp(text).c_str());
        return;
    }
    rc = cred->setProcessCredentials(Credential::SET_LOGIN);
    if (rc != 0) {
        cred->errorMsg(rc, prog, text);
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 49,
                     "%s2539-874 Cannot set the process credentials for the specified user on %s. %s\n",
                     prefix_.c_str(), myHostName().c_str(), chomp(text).c_str());
        return;
    }

    std::string path = bin_dir_ + "/" + "qvuserproxy";
    // The options travel as one argument in argv[2], the place where parseOptions looks for the
    // "-p" text.
    std::string options = optionsText(opts_);
    std::string dash_f = "-f";
    char* argv[] = {&path[0], &dash_f[0], &options[0], nullptr};
    dprintfx(D_FULLDEBUG, "%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, argv[2] = %s.\n", myName(), argv[0],
             argv[1], argv[2]);
    // Text still in stdio buffers would be lost when the exec replaces the process image.
    std::fflush(nullptr);
    qvsetpenv(cred->userName().c_str(), cred->account(), QV_SETPENV_IDS | QV_SETPENV_EXEC, env.data(), argv);
    // Reached only if the exec failed. errno is saved first because the calls that build the
    // message may change it.
    int err = errno;
    char buf[128];
    qv_linux_strerror_r(err, buf, sizeof buf);
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_CATALOG, 58, 50,
                 "%s2539-875 The exec of %s failed, errno = %ld (%s).\n", prefix_.c_str(), path.c_str(), (long)err,
                 buf);
    dprintfx(D_ALWAYS, "%s: %s\n", myName(), message.c_str());
}

// ---------------------------------------------------------------- the end

void QvUserProxy::removeTmpFile() {
    // Each name is emptied after its removal, so a second call, from the destructor after exit for
    // instance, finds nothing to do.
    if (!tmp_name.empty()) {
        temp_files.remove(tmp_name.c_str());
        tmp_name = string();
    }
    if (!users_jcf.empty()) {
        temp_files.remove(users_jcf.c_str());
        users_jcf.clear();
    }
}

void QvUserProxy::exit(int code) {
    // The first call wins: a later one returns without changing the exit code or removing
    // anything.
    if (exit_status) return;
    exit_status = 1;
    removeTmpFile();
    QvSingleNetProcess::exit(code);
}

void QvUserProxy::handleSigterm() {
    dprintfx(D_PROXY_TRACE, "Received SIGTERM, exiting...\n");
    // Whatever the main thread is doing, every temporary file goes, and
    // none is made or renamed after this.
    temp_files.removeAllAndHold();
    // _exit flushes no stdio buffers and runs no destructors, hence the explicit flush.
    // removeTmpFile must not be called from here, as its remove would ask for the lock this thread
    // now holds.
    std::fflush(nullptr);
    ::_exit(EXIT_SIGTERM);
}
