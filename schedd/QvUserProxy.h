// QvUserProxy: the process object of qvuserproxy, the helper through which
// a schedd (root) works on files with the rights of a job's owner. The
// schedd starts it with "-i" on two pipes (standard input and output,
// record streams); the root instance reads the owner's credential, becomes
// that user and replaces itself by the user instance ("-f") of the same
// program, which does the one request and reports (docs/wire.md, "User
// proxy").
//
// Sources: QvUserProxy.cpp (options, start, the switch to the user, the
// protocol, the end), UserProxyFiles.cpp (the file operations).
#ifndef QV_QVUSERPROXY_H
#define QV_QVUSERPROXY_H

#include <memory>
#include <string>

#include "NetProcess.h"
#include "ProxyTempFiles.h"
#include "QvString.h"
#include "StdIO.h"
#include "Vector.h"

class QvStream;
class FileDesc;

// The mode bits of a run (up_flags).
enum copyfile_flag_bits {
    copy_file_init = 1,      // -i: root instance
    copy_file_function = 2,  // -f: user instance
    copy_file_read = 4,      // -r: the schedd reads files of the user
    copy_file_write = 8,     // -w: the schedd writes files as the user
    delete_files = 16,       // -d: delete files of the user
    parse = 32               // -p: parse a job command file as the user
};

// What the command line asks for.
struct ProxyOptions {
    int up_flags = 0;
    std::string submit_cwd, schedd_host, executable_name;
    int jobid = 0, step_count = 0, filter_tx_code = 0;
    bool version = false;  // -v: print the version line and end with 0
};

class QvUserProxy : public QvSingleNetProcess {
public:
    // Exit codes.
    enum {
        EXIT_DONE = 0,
        EXIT_NOT_USER = 1,
        EXIT_USAGE = 2,
        EXIT_READY_NOT_SENT = 4,
        EXIT_LISTS = 8,
        EXIT_COPY = 10,
        EXIT_READ = 12,
        EXIT_WRITE = 14,
        EXIT_SIGTERM = 15,
        EXIT_DELETE = 16
    };

    QvUserProxy();
    ~QvUserProxy() override;

    static QvUserProxy* theQvUserProxy;

    // The options of argv: 0, or EXIT_USAGE (what is wrong logged). Every
    // argument not beginning with "-" is ignored; one of -i and -f is
    // required; -p takes the second argument as "-p" and six values (no
    // value holds a blank) and an optional mode word (-w, -rw, -r, -d).
    static int parseOptions(int argc, char** argv, ProxyOptions& out);
    // The options text of the user instance's command line for `o`.
    static std::string optionsText(const ProxyOptions& o);

    void startThreads() override;
    void exit(int code) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override { return "qvuserproxy"; }
    void handleSigterm() override;

    // Removes the temporary files of the run (also at an early exit).
    void removeTmpFile();

private:
    // ---- the switch to the user (root instance); returns only on failure
    void becomeUser(string& message);
    // One whole record read from descriptor 0 without reading past it, so
    // that what the schedd sent after it stays for the user instance.
    bool readCredentialRecord(std::string& record);

    // ---- the protocol
    int sendInt(int v);  // 1 when sent (errorCode keeps the and of all)
    int sendString(string& s);
    int endRecord();
    void sendFinal(int ack, string& message);

    // ---- the operations (UserProxyFiles.cpp)
    int parseUsersJCF(string& message);
    int receiveUsersJCF(const char* path, int fd);
    int getFileLists(string& message);
    int writeFilesToPipe(string& message);
    int readFilesFromPipe(string& message);
    int localFileCopy(string& message);
    int deleteFiles(string& message);
    // Copies source to destination through a temporary file; an existing
    // destination is linked aside under `kept` first (empty when it did not
    // exist). Raises QvError.
    void directCopy(const string& source, const string& destination, std::string& kept);
    // The temporary-name pattern "<dir of dest>/<pid>.XXXXXX" in `out`:
    // false when the directory part does not fit.
    bool tmpPattern(const char* destination, std::string& out);

    ProxyOptions opts_;
    std::string program_name_ = "qvuserproxy";
    std::string prefix_;  // "qvuserproxy: "

public:
    // The fields of the design.
    int errorCode;
    int up_flags;
    string tmp_name;
    std::string users_jcf;
    int exit_status;
    Vector<string> source_file_list;
    Vector<string> dest_file_list;
    Vector<string> delete_file_list;
    StdIOStreams stdio;
    QvStream* input_stream = nullptr;
    QvStream* output_stream = nullptr;
    ProxyTempFiles temp_files;

private:
    std::string bin_dir_;
    std::string command_debug_;
};

#endif
