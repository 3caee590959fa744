// The schedd's side of the user proxy: the proxy on two pipes, a script
// played, everything received recorded (ScheddSim.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Credential.h"
#include "Element.h"
#include "FileDesc.h"
#include "Job.h"
#include "Node.h"
#include "QvStream.h"
#include "ScheddSim.h"
#include "Step.h"
#include "StepVars.h"
#include "Task.h"

namespace qvsim {

namespace {

const char* const WHO = "ProxySchedd";

// Returns the whole line, key included, or an empty string when the file cannot be opened or no
// line starts with `key`.
std::string firstLine(const std::string& path, const std::string& key) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, key.size(), key) == 0) return line;
    return "";
}

// Turns tabs into blanks, joins runs of blanks and trims both ends, so that "Uid:\t0\t0\t0\t0" is
// recorded as "Uid: 0 0 0 0" and can be compared as text.
std::string squeeze(std::string s) {
    for (char& c : s)
        if (c == '\t') c = ' ';
    std::string out;
    for (char c : s)
        if (!(c == ' ' && (out.empty() || out.back() == ' '))) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// What /proc says of the proxy: ids, groups, session and group leadership,
// the command-debug variable, the command line.
void inspect(int pid, std::vector<std::string>& got) {
    std::string dir = "/proc/" + std::to_string(pid);
    got.push_back(squeeze(firstLine(dir + "/status", "Uid:")));
    got.push_back(squeeze(firstLine(dir + "/status", "Gid:")));
    got.push_back(squeeze(firstLine(dir + "/status", "Groups:")));
    std::ifstream st(dir + "/stat");
    std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // The command name in /proc/PID/stat stands in parentheses and may itself hold blanks or
    // parentheses, so the fields are counted from the last one. For "42 (a b) S 1 42 42" the rest
    // begins at "S", which gives group 42 and session 42: a leader of both.
    size_t close = all.rfind(')');
    std::istringstream rest(close == std::string::npos ? "" : all.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, sid = 0;
    rest >> state >> ppid >> pgrp >> sid;
    got.push_back(std::string("leader ") + (pgrp == pid && sid == pid ? "yes" : "no"));
    std::ifstream env(dir + "/environ");
    std::string e, debug = "none";
    // Entries in environ and cmdline end with a NUL, not a newline. The 17 is the length of the
    // compared prefix, equals sign included, and must change with it.
    while (std::getline(env, e, '\0'))
        if (e.compare(0, 17, "QV_COMMAND_DEBUG=") == 0) debug = e;
    got.push_back("env " + debug);
    std::ifstream cmd(dir + "/cmdline");
    std::string a, line = "cmdline";
    while (std::getline(cmd, a, '\0')) line += " [" + a + "]";
    got.push_back(line);
}

// Moves to the next record first, so whatever was left unread in the previous one is passed over.
bool readInt(QvStream& in, int& v) {
    in.nextRecord();
    return in.route(v) != 0;
}

// Unlike readInt this stays in the current record, because a message follows its status int there.
// Trailing newlines are removed so that the text fits on one line of the record.
bool readString(QvStream& in, std::string& out) {
    string s;
    if (!in.route(s)) return false;
    out = s.c_str();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return true;
}

// A file body as docs/wire.md gives it, in 64 KiB chunks.
bool writeBody(QvStream& out, int fd) {
    // The size is found by seeking, so `fd` must be seekable. A file of 70000 bytes goes out as
    // the size 70000, a chunk of 65536, a chunk of 4464 and a zero length that ends the body.
    long size = (long)lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    bool ok = out.route(size) != 0;
    std::vector<char> buf(65536);
    long sent = 0;
    while (ok && sent < size) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        int len = (int)r;
        ok = out.route(len) && out.route_opaque(buf.data(), (unsigned)len);
        sent += r;
    }
    int end = 0;
    return ok && out.route(end) && out.endofrecord(TRUE);
}

// Sends the body of `path`; with `cut` >= 0 only the first `cut` bytes of
// the record reach the pipe, in the middle of a fragment, so that the
// proxy waits inside the body (the caller then closes the pipe or ends the
// proxy).
bool sendBody(QvStream& out, const std::string& path, long cut) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok;
    if (cut < 0) {
        ok = writeBody(out, fd);
    } else {
        // To cut the record at an exact byte, it is first encoded whole in memory and a prefix is
        // then written straight to the descriptor, past the stream `out`.
        datum d;
        {
            QvStream mem(&d, XDR_ENCODE);
            ok = writeBody(mem, fd);
        }
        // At least the last byte is held back, however large `cut` is: for a record of 100 bytes,
        // 40 sends 40 and 100 sends 99. A cut of 0 leaves nothing to send and returns false.
        long n = cut < (long)d.dsize ? cut : (long)d.dsize - 1;
        ok = ok && n > 0 && write(out.get_fd(), d.dptr, (size_t)n) == (ssize_t)n;
        // The encoded buffer belongs to this function once `mem` is gone, and comes from malloc.
        free(d.dptr);
    }
    close(fd);
    return ok;
}

// Receives a body into `store` (when not empty): its size, or -1.
long receiveBody(QvStream& in, const std::string& store) {
    long size = 0;
    if (!in.route(size) || size < 0) return -1;
    int fd = store.empty() ? -1 : open(store.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(65536);
    long got = 0;
    bool ok = true;
    for (;;) {
        int len = 0;
        // A chunk may not be larger than the buffer it is read into; this limit and the size of
        // `buf` must stay equal.
        if (!in.route(len) || len < 0 || len > 65536) {
            ok = false;
            break;
        }
        if (len == 0) break;
        if (!in.route_opaque(buf.data(), (unsigned)len)) {
            ok = false;
            break;
        }
        // A failed write makes the result -1, but the loop reads on to the zero length, so the
        // stream is left at the end of the body.
        if (fd >= 0 && write(fd, buf.data(), (size_t)len) != len) ok = false;
        got += len;
    }
    if (fd >= 0) close(fd);
    // The chunk lengths must add up to the size announced at the start.
    return ok && got == size ? size : -1;
}

// Each list is a record of its own; an empty list is still sent.
bool sendList(QvStream& out, const std::vector<std::string>& names) {
    Vector<string> v;
    for (const std::string& n : names) v.insert(string(n.c_str()));
    return v.route(out) && out.endofrecord(TRUE);
}

// Puts the whole job on one line: the route flag, the job's id and step count, the owner if there
// is a credential, then each step with the executables and arguments of its tasks.
std::string describeJob(Job* job, unsigned route) {
    char word[16];
    snprintf(word, sizeof word, "0x%08X", route);
    std::string line =
        std::string("job route ") + word + " id " + job->id().c_str() + " steps " + std::to_string(job->stepCount());
    Credential* c = job->credential();
    if (c) line += std::string(" owner ") + c->userName().c_str() + " " + std::to_string(c->uid());
    Job::StepCursor cur;
    for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
        line += std::string(" | ") + js->id().c_str() + " " + js->name().c_str() + " class " +
                js->stepVars().jobClass().c_str() + " iwd " + js->stepVars().iwd().c_str();
        // A job step that is not a Step has no nodes to walk: the cast gives null, the loop below
        // is skipped and only the step's own fields are printed.
        Step* s = dynamic_cast<Step*>(js);
        Step::NodeCursor nc;
        Node::TaskCursor tc;
        for (Node* n = s ? s->getFirstNode(nc) : nullptr; n; n = s->getNextNode(nc))
            for (Task* t = n->getFirstTask(tc); t; t = n->getNextTask(tc))
                line += std::string(" exe ") + t->executable().c_str() + " args [" + t->execArgs().c_str() + "]";
    }
    return line;
}

// Counts the names in /tmp that carry this pid, or gives -1 when /tmp cannot be opened. The dot
// after the pid keeps 12 from matching the files of 123.
int countJcfFiles(int pid) {
    std::string prefix = "qv_proxy_UJCF." + std::to_string(pid) + ".";
    int n = 0;
    DIR* d = opendir("/tmp");
    if (!d) return -1;
    while (struct dirent* e = readdir(d))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ++n;
    closedir(d);
    return n;
}

}  // namespace

std::string ProxyRecord::text() const {
    std::string t;
    for (const std::string& g : got) t += g + "\n";
    return t;
}

namespace {

// The exit status of `pid` once it has ended, waiting up to `seconds`;
// -1 when it is still running.
int waitEnd(pid_t pid, int seconds) {
    // Polls every 10 ms, so 120 seconds are 12000 tries. Once a status is returned the child is
    // reaped and must not be waited for again.
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // An end by signal is given as a shell does: SIGTERM, 15, becomes 143.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -1;
        usleep(10 * 1000);
    }
    return -1;
}

}  // namespace

// Starts the proxy with its input and output on two pipes and plays the script in a fixed order:
// the credential, the ready int, the JCF and the job, the file lists, the bodies, the final
// status. Each answer is added to `got` as a line of text, and an input that ends too early as
// "eof". Every way out after the fork goes through `finish`, which closes the proxy's input,
// drains its output and collects its exit status.
ProxyRecord ProxySchedd::run(const ProxyScript& sc) {
    ProxyRecord rec;
    bool reaped = false;
    int to_proxy[2], from_proxy[2];
    if (pipe2(to_proxy, O_CLOEXEC) != 0 || pipe2(from_proxy, O_CLOEXEC) != 0) {
        rec.got.push_back("cannot make pipes");
        return rec;
    }
    // execve wants arrays of writable pointers ended by a null, so the strings are copied and the
    // arrays point into the copies, which must not change afterwards. All this is built before the
    // fork, so the child has nothing to allocate.
    std::vector<std::string> args = sc.argv;
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = sc.env;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const std::string errors_to = sc.errors_to;
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 do not carry close-on-exec, while the pipe descriptors do. The
        // proxy thus starts without the far ends of its own pipes; holding the write end of its
        // input, it would never see that input end.
        dup2(to_proxy[0], 0);
        dup2(from_proxy[1], 1);
        if (!errors_to.empty()) {
            int e = open(errors_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (e >= 0) dup2(e, 2);
        }
        // The signal mask survives execve, so signals blocked in this process would stay blocked
        // in the proxy, SIGTERM among them.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The first argument is also the path that is run; PATH is not searched.
        execve(argv[0], argv.data(), envp.data());
        // A failed execve shows as status 127. _exit leaves without running the exit handlers or
        // flushing the stdio buffers copied from the parent.
        _exit(127);
    }
    // The proxy's ends must be closed here too: while this process held the write end of
    // `from_proxy`, reading would never reach the end after the proxy is gone.
    close(to_proxy[0]);
    close(from_proxy[1]);
    rec.pid = pid;
    // Writing to a proxy that has ended then fails with an error instead of killing this process.
    // The setting is for the whole process and stays after run returns.
    signal(SIGPIPE, SIG_IGN);
    {
        FileDesc out_fd(to_proxy[1]);
        FileDesc in_fd(from_proxy[0]);
        QvStream out(&out_fd, XDR_ENCODE);
        QvStream in(&in_fd, XDR_DECODE);
        auto done = [&] { return; };
        (void)done;
        // A goto may not jump over an initialized variable into its scope, so what is used on the
        // way to `finish` is declared before the first jump, and later variables sit in blocks of
        // their own.
        int v = 0;
        std::string text;
        bool ok = true;
        // Nothing is sent here without `init`. When both are set, `foreign` wins: a Job goes out
        // in the credential's place.
        if (sc.init && (sc.credential || sc.foreign)) {
            if (sc.foreign) {
                Job* j = Job::make();
                j->get_ref(WHO);
                j->id("foreign.1");
                Element* e = j;
                ok = out.route(e) && out.endofrecord(TRUE);
                j->rel_ref(WHO);
            } else {
                Credential* c = new Credential(sc.user.c_str(), sc.uid, sc.group.c_str(), sc.gid);
                c->get_ref(WHO);
                Element* e = c;
                ok = out.route(e) && out.endofrecord(TRUE);
                c->rel_ref(WHO);
            }
        }
        if (!ok || !readInt(in, v)) {
            rec.got.push_back("eof");
            goto finish;
        }
        rec.got.push_back("ready " + std::to_string(v));
        // Any value but 1 is a refusal, with its message in the same record, and ends the play.
        if (v != 1) {
            if (readString(in, text)) rec.got.push_back("message " + text);
            goto finish;
        }
        // The ready int proves that the proxy program itself is running, so /proc no longer shows
        // the forked copy of this process.
        if (sc.inspect) inspect(pid, rec.got);
        if (sc.parse) {
            if (!readInt(in, v)) {
                rec.got.push_back("eof");
                goto finish;
            }
            // A first int of 1 asks for the JCF, and the result is then the next int; any other
            // value is already the result. So 1, 1 is recorded as "jcf-ready 1" and "flag 1", and
            // a lone 0 as "flag 0".
            int flag = v;
            if (v == 1) {
                rec.got.push_back("jcf-ready 1");
                if (!sendBody(out, sc.jcf, -1) || !readInt(in, flag)) {
                    rec.got.push_back("eof");
                    goto finish;
                }
            }
            rec.got.push_back("flag " + std::to_string(flag));
            // Counted once the result is in, while the proxy has not yet been collected, so its
            // pid cannot have passed to another process.
            rec.got.push_back("jcf-left " + std::to_string(countJcfFiles(pid)));
            if (flag == 1) {
                // The job comes in a record of its own, and only after a flag of 1.
                in.nextRecord();
                Job* job = Job::make();
                job->get_ref(WHO);
                if (in.routeHeader() && job->routeFastPath(in))
                    rec.got.push_back(describeJob(job, in.routeFlag()));
                else
                    rec.got.push_back("job undecodable");
                job->rel_ref(WHO);
            }
        }
        if (sc.mode.empty()) goto finish;
        {
            bool r = sc.mode == "-r" || sc.mode == "-rw";
            bool w = sc.mode == "-w" || sc.mode == "-rw";
            bool d = sc.mode == "-d";
            bool first = true;
            auto list = [&](const std::vector<std::string>& names) {
                // With bad lists, the first list is replaced by a bare -5 where a count belongs;
                // lists after it are sent as they are.
                if (sc.bad_lists && first) {
                    first = false;
                    int bad = -5;
                    return out.route(bad) && out.endofrecord(TRUE);
                }
                first = false;
                return sendList(out, names);
            };
            // The order is sources, dests, deletes. A list that cannot be sent stops the ones
            // after it.
            if ((r && !list(sc.sources)) || (w && !list(sc.dests)) || (d && !list(sc.deletes))) {
                rec.got.push_back("lists not sent");
                goto finish;
            }
            // Bodies pass through these pipes only in the plain -r and -w modes. For -rw, -d and
            // bad lists the next thing read is the final status.
            if (r && !w && !sc.bad_lists) {
                for (size_t i = 0; i < sc.sources.size(); ++i) {
                    if (!readInt(in, v)) {
                        rec.got.push_back("eof");
                        goto finish;
                    }
                    rec.got.push_back("ready-to-send " + std::to_string(v));
                    if (v != 1) break;
                    // The body is in the record after the ready int, and receiveBody does not move
                    // on by itself.
                    in.nextRecord();
                    // Stored bodies are named by their place in the list, the first one "0".
                    // Without a directory the body is only measured.
                    std::string store = sc.receive_dir.empty() ? "" : sc.receive_dir + "/" + std::to_string(i);
                    long n = receiveBody(in, store);
                    if (n < 0) {
                        rec.got.push_back("body failed");
                        break;
                    }
                    rec.got.push_back("body " + std::to_string(n));
                }
            }
            if (w && !r && !sc.bad_lists) {
                for (size_t i = 0; i < sc.dests.size(); ++i) {
                    if (!readInt(in, v)) {
                        rec.got.push_back("eof");
                        goto finish;
                    }
                    rec.got.push_back("ready-to-receive " + std::to_string(v));
                    bool whole = true;
                    if (v == 1) {
                        // Only the first body can be cut; the others go out whole. A dest that has
                        // no body in the script gets an empty one from /dev/null.
                        long cut = i == 0 ? sc.cut_at : -1;
                        sendBody(out, i < sc.bodies.size() ? sc.bodies[i] : "/dev/null", cut);
                        if (cut >= 0) {
                            whole = false;
                            if (sc.term) {
                                // The proxy is inside the body (its temporary file made):
                                // it ends on the signal, not on the end of its input.
                                kill(pid, SIGTERM);
                                // After a timeout the status is -1 and `reaped` stays false, so
                                // the wait at the end of run still collects the proxy.
                                rec.status = waitEnd(pid, 120);
                                if (rec.status >= 0) reaped = true;
                                goto finish;
                            }
                            // The proxy now meets the end of its input inside the body. Its
                            // answers come on the other pipe, so the ack can still be read.
                            out_fd.close();
                        }
                    }
                    int ack = 0;
                    if (!readInt(in, ack)) {
                        rec.got.push_back("eof");
                        goto finish;
                    }
                    rec.got.push_back("ack " + std::to_string(ack));
                    if (ack == 0 && readString(in, text)) rec.got.push_back("ack-message " + text);
                    // After a refusal, a cut body or an ack other than 1 no more files are
                    // offered, but the final status is still read.
                    if (v != 1 || !whole || ack != 1) break;
                }
            }
            if (!readInt(in, v)) {
                rec.got.push_back("eof");
                goto finish;
            }
            rec.got.push_back("final " + std::to_string(v));
            if (v == 0 && readString(in, text)) rec.got.push_back("message " + text);
        }
    finish:
        // Closing comes before the draining: a proxy waiting for more input would otherwise never
        // end, and neither would the loop below.
        out_fd.close();
        // Whatever else arrives until the proxy ends: the first int of
        // each record.
        int extra = 0;
        while (in.nextRecord() && in.route(extra)) rec.got.push_back("more " + std::to_string(extra));
    }
    // waitEnd has already collected the child, and a second waitpid would fail and lose the status
    // it stored.
    if (reaped) return rec;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    rec.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return rec;
}

// Reads one directive per line into `sc`, which is added to and not cleared first. Lists such as
// `arg`, `source` and `body` grow with each line; for single values the last line wins. On false
// `why` holds the reason and `sc` keeps what was read before it.
bool ProxySchedd::readScript(const std::string& path, ProxyScript& sc, std::string& why) {
    std::ifstream f(path);
    if (!f) {
        why = "cannot read " + path;
        return false;
    }
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
        // Blank and comment lines are counted too, so the numbers in messages match the file.
        ++n;
        if (line.empty() || line[0] == '#') continue;
        // Only the first blank separates, so "arg -x y" gives the single argument "-x y". A key
        // alone has an empty value, which for `arg` still adds an argument.
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "arg")
            sc.argv.push_back(value);
        else if (key == "env")
            sc.env.push_back(value);
        else if (key == "init")
            sc.init = true;
        else if (key == "credential") {
            std::istringstream is(value);
            sc.credential = true;
            // All four fields must be present and the ids must fit their types; text after the
            // fourth is not looked at.
            if (!(is >> sc.user >> sc.uid >> sc.group >> sc.gid)) {
                why = "line " + std::to_string(n) + ": credential USER UID GROUP GID";
                return false;
            }
        } else if (key == "foreign")
            sc.foreign = true;
        else if (key == "inspect")
            sc.inspect = true;
        else if (key == "parse") {
            sc.parse = true;
            sc.jcf = value;
        } else if (key == "mode")
            sc.mode = value;
        else if (key == "source")
            sc.sources.push_back(value);
        else if (key == "dest")
            sc.dests.push_back(value);
        else if (key == "delete")
            sc.deletes.push_back(value);
        else if (key == "badlists")
            sc.bad_lists = true;
        else if (key == "body")
            sc.bodies.push_back(value);
        else if (key == "cut")
            sc.cut_at = atol(value.c_str());
        else if (key == "term")
            sc.term = true;
        else if (key == "receive")
            sc.receive_dir = value;
        else if (key == "errors")
            sc.errors_to = value;
        else {
            // Unknown directives are errors, so a misspelt one cannot quietly change what is
            // played.
            why = "line " + std::to_string(n) + ": unknown directive " + key;
            return false;
        }
    }
    return true;
}

}  // namespace qvsim
