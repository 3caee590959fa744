/*
 * Runs a command that fills, changes or displays a configuration database. Two passes over the
 * command line produce a Request, which is reduced to one operation code and its items.
 * Initialisation carries an Init object through its steps; it keeps the master file's earlier text
 * and mode, so that a refusal or a later failure can put the file back. Initialisation and the
 * other operations both end in qvr_config_master, with DBLibrary released just before. The paths
 * of the temporary topology files are static, because the exit and signal handlers need them too.
 */
#include "QvrConfigCmd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Catalog.h"
#include "CommandKit.h"
#include "ConfigKeywords.h"
#include "ConfigTextConv.h"
#include "DBConnectionPool.h"
#include "DBLibrary.h"
#include "DBRow.h"
#include "DBSelection.h"
#include "Dprintf.h"
#include "MasterConfigData.h"
#include "PasswdLookup.h"
#include "Pexhold.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvError.h"
#include "QvGetOpt.h"
#include "QvPaths.h"
#include "QvTextUtil.h"
#include "QvrConfigApi.h"
#include "RefHold.h"
#include "TxObject.h"
#include "VersionLine.h"

#include "MasterFileWrite.h"

namespace {

char program_name[] = "qvrconfig";
const char* const MyName = program_name;

// ---------------------------------------------------------------- messages

const char* const kUsage =
    "%1$s: Usage: qvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] {-d "
    "keywords ... | [-N] -c keyword=value ...} | -s {-d stanza[=value[:substanza]] | [-N] -c "
    "stanza=value[:substanza] keyword1=value1... | [-N] -a stanza=value[:substanza] | [-N] -r "
    "stanza=value[:substanza] | [-N] -a -f stanza_file}\n";

// The synopsis repeats kUsage, so a change to the options has to be made in both texts.
const char* const kHelp =
    "%1$s: Usage: qvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] {-d "
    "keywords ... | [-N] -c keyword=value ...} | -s {-d stanza[=value[:substanza]] | [-N] -c "
    "stanza=value[:substanza] keyword1=value1... | [-N] -a stanza=value[:substanza] | [-N] -r "
    "stanza=value[:substanza] | [-N] -a -f stanza_file}\n\n"
    "            Options:\n\n"
    "            -?  Provides a short usage message.\n\n"
    "            -H  Provides extended help information.\n\n"
    "            -v  Outputs the name of the command, release number, service level,\n"
    "            service level date, and operating system used to build the command.\n\n"
    "            -q  Quiet mode for initialization database procedure.\n\n"
    "            -i  Initializes the configuration database.\n\n"
    "            -f config_file_list\n\n"
    "            Is a blank-delimited list of configuration files which are used\n"
    "            to initialize the database\n\n"
    "            -t topology_file\n\n"
    "            Specifies an Pravik Cluster Configuration file.\n\n"
    "            -h hostlist\n\n"
    "            Is a blank-delimited list of machines.\n\n"
    "            -d keywords\n\n"
    "            Displays the value set for the specified keywords for the machines set in the\n"
    "            -h option. If no machine is specified, the value of the default\n"
    "            machine is displayed.\n\n"
    "            -N  Specifies do not reconfigure Quovane after the update is made to the database.\n\n"
    "            -c keyword=value\n\n"
    "            Changes the value of the keyword to the new value provided. The change applies\n"
    "            to machines specified by the -h option. If no machine is specified, the change\n"
    "            applies to the default machine.\n\n"
    "            -s  Stanza mode for database procedure.\n\n"
    "            -a stanza=value[:substanza]\n\n"
    "            Adds a new stanza or substanza to the database\n\n"
    "            -r stanza=value[:substanza]\n\n"
    "            Removes a existing stanza or substanza from the database\n\n"
    "            -a -f stanza_file\n\n"
    "            Add the new stanzas which are contained in the stanza_file to the database\n\n";

using cmdkit::toErrors;

// The short usage: on standard output when asked for (-?, --help, status
// 0), on standard error after a usage error.
[[noreturn]] void usage(int status) {
    if (status != 0) toErrors();
    else cmdkit::toOutput();
    dprintfx(0x83, 63, 21, kUsage, MyName);
    exit(status);
}

// Ends in usage, so callers need no code after it.
[[noreturn]] void unknownOption(const std::string& word) {
    toErrors();
    dprintfx(3, "%1$s: Unknown option %2$s.\n", MyName, word.c_str());
    usage(255);
}

// The options each option does not go with, when one came before it.
const cmdkit::OptionConflict kConflicts[] = {{'i', "dcsra", "-i", "-c, -d, -s, -a, -r"},
                                             {'s', "ti", "-s", "-i, -t"},
                                             {'t', "dcsra", "-t", "-c, -d, -s, -a, -r"},
                                             {'f', "dcr", "-f", "-c, -d, -r"},
                                             {'d', "ifcra", "-d", "-c, -i, -f, -a, -r"},
                                             {'c', "ifdra", "-c", "-d, -i, -f, -a, -r"},
                                             {'a', "cidr", "-a", "-c, -i, -d, -r"},
                                             {'r', "ifcda", "-r", "-c, -i, -f, -d, -a"},
                                             {0, nullptr, nullptr, nullptr}};

// Passed to the option check as its callback. It ends the command, so readOptions does not go on
// to handle an option that was refused. The row supplies both texts of the message, and the second
// argument is not needed.
[[noreturn]] void conflict(const cmdkit::OptionConflict& row, int) {
    toErrors();
    dprintfx(0x83, 1, 32, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, row.shown, row.named);
    usage(1);
}

// Exits without undoing a changed master file, so a caller that may have changed it rolls back
// first, as loadFiles does.
[[noreturn]] void out_of_memory() {
    dprintfx(0x83, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
    exit(255);
}

void trace_to_log(const char* text) { dprintfx(D_DATABASE, "%s\n", text); }

// ---------------------------------------------------------------- lists

char** copy_list(char** list) {
    // A null list is treated as an empty one. The result is therefore never null, and callers may
    // look at its first entry without a test.
    int n = 0;
    while (list && list[n]) ++n;
    // calloc clears the extra slot, which becomes the null that ends the list.
    char** out = static_cast<char**>(calloc((size_t)n + 1, sizeof(char*)));
    if (!out) out_of_memory();
    for (int i = 0; i < n; ++i)
        if (!(out[i] = strdup(list[i]))) out_of_memory();
    return out;
}

int count_of(char** list) {
    // Null counts as no words, which lets operationOf and itemsOf ask about an option that was not
    // given.
    int n = 0;
    while (list && list[n]) ++n;
    return n;
}

// ---------------------------------------------------------------- the run

// Temporary files of a topology conversion, removed at exit and on a signal.
char topology_config[4096];
// An empty first character means that there is no file to remove. Code that fills or clears either
// path has to keep to this, since both removal routines test nothing else.
char topology_admin[4096];

void remove_temp_files() {
    if (topology_config[0]) unlink(topology_config);
    if (topology_admin[0]) unlink(topology_admin);
    // Clearing the paths makes a second call do nothing. That call does come: loadFiles removes
    // the files, and the atexit handler runs again at the end.
    topology_config[0] = topology_admin[0] = '\0';
}

extern "C" void sigHandler(int) {
    // Only what is safe in a signal handler: unlink and _exit.
    if (topology_config[0]) unlink(topology_config);
    if (topology_admin[0]) unlink(topology_admin);
    // _exit does not run the atexit handlers, so the files have to be removed here and not through
    // remove_temp_files. The status is 1 for each of the caught signals.
    _exit(1);
}

std::string read_file(const std::string& path, bool& ok) {
    ok = false;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return std::string();
    std::string t;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) t.append(buf, n);
    // A file that cannot be opened leaves ok false. After a read error ok is false as well, but
    // the text read up to then is still returned. An empty file gives an empty text with ok true.
    ok = !ferror(f);
    fclose(f);
    return t;
}

// Lines of a text (the last one without its newline when it has none).
std::vector<std::string> lines_of(const std::string& text) {
    // The text a, newline, newline, b gives three lines, the middle one empty; an empty text gives
    // none. Callers write a newline after each line, so a text they rebuild ends in one even if
    // the source did not.
    std::vector<std::string> v;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            v.push_back(text.substr(start));
            break;
        }
        v.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return v;
}

std::string lower(std::string s) {
    // tolower is defined for unsigned char values and EOF only, so a byte above 127 must not reach
    // it as a negative char.
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// A line that is not a comment or blank.
bool setting_line(const std::string& l) { return !ckcommentln(l.c_str()) && !blankline(l.c_str()) && l[0] != '#'; }

// ---------------------------------------------------------------- initialisation

struct Init {
    std::string master;
    // Found once, before any change, and used afterwards to choose between writing a new file and
    // editing the old one.
    bool master_existed = false;
    // Set only after this run has written a new file; it makes rollback delete the file instead of
    // restoring it.
    bool master_created = false;
    // The mode for a new file. When a file exists, readMasterFile replaces this with the file's
    // own mode, so a rewrite or a rollback keeps it.
    mode_t g_master_mode = 0644;
    std::string saved;      // the file's bytes before this run changed it
    // Tells whether saved has been filled. Until then there is nothing to put back, and rollback
    // passes an empty text.
    bool saved_set = false;
    std::string dsn, user, password;
    // Kept because the line itself is commented out in the file before configurationFiles needs
    // the value.
    std::string quov_config;  // the QuovConfig value found
    bool quiet = false;

    // The way out once the master file may have been changed. It serves refusals too, which end
    // with status 0.
    [[noreturn]] void rollbackAndExit(int status) {
        rollback();
        remove_temp_files();
        exit(status);
    }
    // A file this run created is removed and an existing one gets its saved text back.
    // file_rollback also prints that the database was not initialized, so this reports as well as
    // restores.
    void rollback() {
        if (master_created) {
            file_rollback(master, std::string(), g_master_mode, true);
        } else {
            file_rollback(master, saved_set ? saved : std::string(), g_master_mode, false);
        }
    }
    // Writes the text with the kept mode and prints the message itself on failure, so callers only
    // choose the exit status.
    int rewrite(const std::string& text) {
        if (master_file_write(master, text, g_master_mode) != 0) {
            dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName, master.c_str());
            return -1;
        }
        return 0;
    }
};

// Asks `question` (already printed) unless quiet.
bool confirmed() { return read_answer() == 1; }

// 2. The toolkit's record.
void readToolkitRecord() {
    dprintfx(D_DATABASE, "DEBUG - Extract DSN from file %s ...\n", QV_PEXHOLD_PATH);
    // The record is read only if an earlier call has not done so. The return code is merely
    // traced; what counts later is whether a data source name was found.
    int prc = pexholdData.read ? 0 : get_pexholdData();
    dprintfx(D_DATABASE, "DEBUG - Ran get_pexholdData; returned %d.\n", prc);
    if (pexholdData.dsn.empty())
        dprintfx(D_DATABASE, "DEBUG - No DSN found in pexhold file.\n");
    else
        dprintfx(D_DATABASE, "DEBUG - %s is configured in pexhold file.\n", pexholdData.dsn.c_str());
}

// What the master configuration file says before this run changes it.
struct MasterState {
    // Also false when the keyword is there but empty or set to none.
    bool has_db = false;
    bool has_config = false;
    std::string current_db;
};

// 3. The master configuration file.
MasterState readMasterFile(Init& in) {
    struct stat sb;
    // The answer is kept for the whole run, since pointMasterAtSource may create the file later.
    in.master_existed = access(in.master.c_str(), F_OK) == 0;
    // A run killed during its rewrite left a temporary; this run may have
    // nothing to write, so it is removed here.
    if (in.master_existed) master_file_tidy(in.master);
    dprintfx(D_DATABASE, "DEBUG - The Quovane master configuration file %s.\n",
             in.master_existed ? "exists" : "does not exist");
    if (in.master_existed) {
        if (stat(in.master.c_str(), &sb) != 0) {
            dprintfx(0x83, 1, 23, "%1$s: 2512-030 Cannot stat file %2$s.\n", MyName, in.master.c_str());
            exit(1);
        }
        // Keeps the permission bits and drops the file type, which st_mode also holds: 0100640
        // becomes 0640.
        in.g_master_mode = sb.st_mode & 07777;
    }
    MasterState state;
    string value;
    if (in.master_existed) {
        dprintfx(D_DATABASE, "DEBUG - Checking if QuovDB is configured in %s ...\n", in.master.c_str());
        state.has_db = get_config_value(in.master.c_str(), "QuovDB", value) && !value.empty() &&
                       strcasecmp(value.c_str(), "none") != 0;
        dprintfx(D_DATABASE, state.has_db ? "DEBUG - QuovDB is configured.\n"
                                          : "DEBUG - QuovDB is not configured or configured to none.\n");
    }
    // The value is copied only when it names a database, so current_db is empty for a value of
    // none.
    if (state.has_db) state.current_db = value.c_str();
    string cfgval;
    if (in.master_existed && get_config_value(in.master.c_str(), "QuovConfig", cfgval) && !cfgval.empty()) {
        state.has_config = true;
        in.quov_config = cfgval.c_str();
    }
    return state;
}

// 4 to 6: the master configuration file names the data source, the
// toolkit's or its own.
void pointMasterAtSource(Init& in, const MasterState& state) {
    // There are three courses: without a toolkit data source the file's own is used, without a
    // file one is written, and otherwise the file is edited to agree with the toolkit. Each of
    // them sets in.dsn, which checkDatabase needs.
    const bool has_db = state.has_db, has_config = state.has_config;
    const std::string& current_db = state.current_db;
    bool ok = true;
    if (pexholdData.dsn.empty()) {
        // 4. The data source the master configuration file names.
        if (!has_db) {
            dprintfx(0x83, 61, 11,
                     "%1$s: 2544-011 No Data Source Name (DSN) was provided to identify the database which will "
                     "contain Quovane database tables.\n",
                     MyName);
            exit(1);
        }
        in.dsn = current_db;
        // The name found in the file is stored in the toolkit's record as well, so that later
        // readers of that record see it. The user and password stay empty on this path.
        pexholdData.dsn = current_db.c_str();
        if (has_config) {
            in.saved = read_file(in.master, ok);
            // The text is saved before the rewrite; from here on a rollback can restore it.
            in.saved_set = true;
            if (in.rewrite(master_text_comment_quovconfig(in.saved)) != 0) exit(1);
            dprintfx(D_DATABASE, "DEBUG - configure QuovConfig = %s is commented in %s.\n", in.quov_config.c_str(),
                     in.master.c_str());
        }
    } else {
        in.dsn = pexholdData.dsn.c_str();
        in.user = pexholdData.user.c_str();
        in.password = pexholdData.pass.c_str();
        if (!in.master_existed) {
            // 5. A new master configuration file.
            dprintfx(D_DATABASE, "DEBUG - Creating /etc/Quov.cfg ...\n");
            // A new file holds only the user, the group and the data source; for a source named
            // conf the last line is QuovDB = conf.
            std::string text = "QuovUserid = quov\nQuovGroupid = quov\nQuovDB = " + in.dsn + "\n";
            if (in.rewrite(text) != 0) exit(1);
            // Set after the write has succeeded, so rollback does not delete a file that this run
            // failed to create.
            in.master_created = true;
            dprintfx(D_DATABASE, "DEBUG - /etc/Quov.cfg is created.\n");
        } else {
            // 6. The master configuration file points at the data source.
            in.saved = read_file(in.master, ok);
            in.saved_set = true;
            std::string text = in.saved;
            dprintfx(D_DATABASE, "DEBUG - extract configure value of QuovDB from %s ...\n", in.master.c_str());
            if (!has_db) {
                dprintfx(D_DATABASE, "DEBUG - QuovDB is not configured, and will be configured to %s in %s.\n",
                         in.dsn.c_str(), in.master.c_str());
                // With no active QuovDB setting the new line goes at the end. A line that sets it
                // to none is commented out on the way.
                text = master_text_set_quovdb(text, in.dsn);
            } else if (strcasecmp(current_db.c_str(), in.dsn.c_str()) != 0) {
                dprintfx(D_DATABASE, "DEBUG - QuovDB is configured to %s, and will be changed to %s.\n",
                         current_db.c_str(), in.dsn.c_str());
                // With olddb in the file and newdb in the toolkit's record, the old line is
                // commented out and QuovDB = newdb is added. The comparison ignores case, so names
                // that differ only in case leave the line as it is.
                text = master_text_set_quovdb(text, in.dsn);
            } else {
                dprintfx(D_DATABASE, "DEBUG - QuovDB is configured to %s, and match with the configuration in %s.\n",
                         current_db.c_str(), in.master.c_str());
            }
            if (has_config) {
                text = master_text_comment_quovconfig(text);
                dprintfx(D_DATABASE, "DEBUG - configure QuovConfig = %s is commented in %s.\n",
                         in.quov_config.c_str(), in.master.c_str());
            }
            // A file that already agrees is not written again. In that case text is still the
            // saved copy, untouched by the line routines.
            if (text != in.saved && in.rewrite(text) != 0) exit(1);
        }
    }
}

// 7 and 8: the database answers, and replacing its configuration data is
// agreed to.
void checkDatabase(Init& in) {
    // This pool serves the check alone and is terminated on every way out of the function; the
    // loading itself is done by qvr_config_master.
    DBConnectionPool::init(in.dsn, in.user, in.password, in.user, 1, 1, nullptr, nullptr);
    // Overwrites the characters of the password once the pool has been started with it. Nothing
    // after this point may rely on in.password.
    std::fill(in.password.begin(), in.password.end(), '\0');
    DBConnectionPool* pool = DBConnectionPool::Instance();
    // Having no pool and having a pool without a usable connection are the same failure; the
    // pool's own error text goes to the trace only.
    if (!pool || pool->availableCount() < 1) {
        if (pool) dprintfx(D_DATABASE, "%s: %s\n", MyName, pool->lastError().c_str());
        dprintfx(0x83, 61, 1, "%1$s: 2544-001 Cannot connect to the database defined by the DSN stanza %2$s.\n",
                 MyName, in.dsn.c_str());
        DBConnectionPool::terminate();
        in.rollbackAndExit(255);
    }
    {
        // The braces end tx before the pool it draws from is terminated below.
        TxObject tx(pool);
        if (!tx.connection()) {
            dprintfx(0x83, 61, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n",
                     MyName);
            DBConnectionPool::terminate();
            in.rollbackAndExit(255);
        }
        tx.setAutoCommit(false);
        // 8. Does the database hold configuration data already?
        TQV_Cluster row;
        row.setColumnSet(1);
        // Only the result 0 counts as data being there. Any other result leads to the message that
        // the tables are being created.
        if (tx.query(row, DBSelection(), false) == 0) {
            if (in.quiet) {
                dprintfx(0x83, 63, 6,
                         "The database specified, %1$s, already contains Quovane configuration data.\nAll configuration "
                         "data in the Quovane tables is replaced.\n",
                         in.dsn.c_str());
            } else {
                dprintfx(0x83, 63, 5,
                         "The database specified, %1$s, already contains Quovane configuration data.\nDo you want to "
                         "replace the Quovane configuration data? (y/n): ",
                         in.dsn.c_str());
                if (!confirmed()) {
                    // On a refusal the transaction is undone and the pool closed before the master
                    // file is put back; the command then ends with status 0.
                    tx.rollback();
                    DBConnectionPool::terminate();
                    in.rollbackAndExit(0);
                }
            }
        } else {
            dprintfx(0x83, 63, 4, "Quovane tables are being created in the %1$s database.\n", in.dsn.c_str());
        }
    }
    DBConnectionPool::terminate();
}

// 9. The configuration files: those named, else those of the master
// configuration file, else the product user's, else the sample.
std::vector<std::string> configurationFiles(const Init& in, char** files) {
    // Each source is looked at only when those before it gave nothing, so files named with -f
    // replace the configured ones and are not added to them.
    std::vector<std::string> list;
    for (int i = 0; files && files[i]; ++i) list.push_back(files[i]);
    // Uses the value that readMasterFile kept, because by now the line may be commented out in the
    // file.
    if (list.empty() && !in.quov_config.empty()) {
        Vector<string> v(0, 5);
        parse_config_list(in.quov_config.c_str(), v);
        for (int i = 0; i < v.size(); ++i) list.push_back(v[i].c_str());
    }
    if (list.empty()) {
        struct passwd pw;
        std::vector<char> buf;
        if (getpwnam_qv("quov", &pw, buf, 128) == 0 && pw.pw_dir) {
            std::string f = std::string(pw.pw_dir) + "/Quov_config";
            // The file is taken only if it exists. Otherwise the list stays empty and the sample
            // gets its turn.
            if (access(f.c_str(), F_OK) == 0) list.push_back(f);
        }
    }
    // The sample must exist as well; if it does not, the list is returned empty and confirmFiles
    // may end the command.
    if (list.empty() && access(QV_SAMPLE_CONFIG_FILE, F_OK) == 0) list.push_back(QV_SAMPLE_CONFIG_FILE);
    return list;
}

// 10. The topology file, converted into temporary configuration files.
void addTopology(Init& in, const char* topology, std::vector<std::string>& list, std::string& shown) {
    if (!topology) return;
    // mkstemp replaces the X characters in place, so the pattern has to sit in a writable buffer,
    // and that buffer then holds the real path for the removal routines.
    strcpy(topology_config, "/tmp/Quov_config.XXXXXX");
    strcpy(topology_admin, "/tmp/Quov_admin.XXXXXX");
    int fc = mkstemp(topology_config);
    // After a failure the buffer would hold a path that this run does not own, so it is cleared to
    // keep the removal routines away from it.
    if (fc < 0) topology_config[0] = '\0';
    // The second file is tried only when the first was made; fa stays -1 otherwise and the error
    // branch covers both cases.
    int fa = fc >= 0 ? mkstemp(topology_admin) : -1;
    if (fa < 0) topology_admin[0] = '\0';
    // Only the names are needed from here on: the files stay on disk and are passed to
    // gen_tmp_configs by path.
    if (fc >= 0) close(fc);
    if (fa >= 0) close(fa);
    if (fc < 0 || fa < 0) {
        dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName,
                 fc < 0 ? "/tmp/Quov_config.XXXXXX" : "/tmp/Quov_admin.XXXXXX");
        in.rollbackAndExit(1);
    }
    // Covers the later ways out through exit, among them a refusal in confirmFiles; the signal
    // handler covers the others.
    atexit(remove_temp_files);
    // Only a result above zero adds the file to the list. Otherwise the topology is left out and
    // the run goes on with the other files.
    if (gen_tmp_configs(topology, topology_config, topology_admin) > 0) {
        list.push_back(topology_config);
        // The user is shown the name given with -t and not the temporary path that is really read.
        shown += (shown.empty() ? "" : "\n") + std::string(topology);
    }
}

// 11 and 12: something to read, and the files agreed to.
void confirmFiles(Init& in, const std::vector<std::string>& list, const std::string& shown) {
    // Having nothing to load is an ending with status 0, but the master file may have been changed
    // already, so it is put back.
    if (list.empty()) {
        dprintfx(0x83, 61, 12, "%1$s: 2544-012 No configuration files are found for initializing the database.\n",
                 MyName);
        in.rollbackAndExit(0);
    }

    if (in.quiet) {
        dprintfx(0x83, 63, 8,
                 "Initializing configuration data in the Quovane tables from the following file or files:\n%1$s\n",
                 shown.c_str());
    } else {
        dprintfx(0x83, 63, 7,
                 "Initializing configuration data in the Quovane tables from the following file or files:\n%1$s\n"
                 "Continue? (y/n): ",
                 shown.c_str());
        // A refusal restores the master file and removes the temporary files before the command
        // ends with status 0.
        if (!confirmed()) in.rollbackAndExit(0);
    }
}

// 13 and 14: the files loaded; the master configuration file is put back
// when they are not.
int loadFiles(Init& in, const std::vector<std::string>& list) {
    std::vector<std::string> items(list.begin(), list.end());
    // The array has at least 129 slots and always one more than there are files: 3 files give 129
    // slots and 200 give 201. calloc leaves the unused slots null, which ends the list.
    char** item_list = static_cast<char**>(calloc(129 > items.size() + 1 ? 129 : items.size() + 1, sizeof(char*)));
    if (!item_list) {
        // out_of_memory does not return and does not restore the master file, so the rollback has
        // to come first.
        in.rollback();
        out_of_memory();
    }
    for (size_t i = 0; i < items.size(); ++i)
        if (!(item_list[i] = strdup(items[i].c_str()))) {
            in.rollback();
            out_of_memory();
        }
    DBLibrary::release();
    QvError* err = nullptr;
    // The closing 1 is what changeDatabase passes for -N, so an initialisation asks for no
    // reconfiguration after the update.
    int rc = qvr_config_master(in.master.c_str(), 410, R_CONFIG_I, item_list, nullptr, nullptr, &err, 1);
    qvr_config_free_list(item_list);

    // 14. After the call.
    if (rc == 0) {
        // Sets the mode recorded at the start again, so the file ends with it even if the call
        // above has rewritten the file.
        chmod(in.master.c_str(), in.g_master_mode);
        dprintfx(0x83, 63, 1, "%1$s: The database initialization has completed.\n", MyName);
    } else {
        if (err) err->explain(1);
        // The error is explained before the rollback prints its own message, so the cause comes
        // first.
        in.rollback();
    }
    delete err;
    // The temporary files have been read by now and are removed on success and on failure alike.
    remove_temp_files();
    return rc;
}

int initialise(Init& in, char** files, const char* topology) {
    // Both the effective user and the effective group must be 0. The test comes before the first
    // read or write, so nothing needs undoing here.
    if (geteuid() != 0 || getegid() != 0) {
        dprintfx(0x83, 34, 31, "%1$s: 2539-615 The %2$s command must be run as root.\n", MyName, "-i");
        exit(255);
    }
    readToolkitRecord();
    // The order of the steps is fixed: the state is read before the file is edited, the edit
    // settles the data source that checkDatabase connects to, and the file list uses the
    // QuovConfig value read at the start. A step that fails or is refused ends the command itself,
    // so only loadFiles returns a result.
    const MasterState state = readMasterFile(in);
    pointMasterAtSource(in, state);
    checkDatabase(in);
    std::vector<std::string> list = configurationFiles(in, files);
    std::string shown;
    // Puts one name on each line. It is built before addTopology runs, which adds the topology
    // file's given name to shown and the temporary path to the list.
    for (const std::string& f : list) shown += (shown.empty() ? "" : "\n") + f;
    addTopology(in, topology, list, shown);
    confirmFiles(in, list, shown);
    return loadFiles(in, list);
}

void report_failure(int rc, QvError* err) {
    // The error object speaks first. Several cases below print their own text only when there is
    // none, so the same cause is not reported twice, while the database cases add their line
    // either way.
    if (err) err->explain(1);
    switch (rc) {
    case QVR_CONFIG_NO_QUOVDB:
        if (!err)
            dprintfx(0x83, 61, 17,
                     "%1$s: 2544-017 A value for the keyword QuovDB is not specified in the master configuration "
                     "file.\n",
                     MyName);
        break;
    case QVR_CONFIG_NO_ODBC:
        if (!err)
            dprintfx(3, "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and "
                        "retry.\n",
                     MyName, "libodbc.so");
        break;
    case QVR_CONFIG_COMMIT_FAILED:
    case QVR_CONFIG_DB_FAILED:
        dprintfx(0x83, 63, 3, "%1$s: A database operation was not successful.\n", MyName);
        break;
    case QVR_CONFIG_CHECK_FAILED:
        if (!err)
            dprintfx(0x83, 61, 13,
                     "%1$s: 2544-013 Configuration errors were found when checking the configuration data.\n", MyName);
        break;
    default:
        // Codes from -14 to -1 are traced as they are and others as unknown; neither prints
        // anything for the user beyond the error object's text.
        if (rc >= -14 && rc <= -1)
            dprintfx(D_DATABASE, "Ret %d from qvr_config.\n", rc);
        else
            dprintfx(D_DATABASE, "Unknown return code %d from qvr_config.\n", rc);
        break;
    }
}

}  // namespace

// ---------------------------------------------------------------- exposed routines

std::string qvrconfig_master_path() {
    return std::string(MasterConfigData::fileToRead().c_str());
}

// Comments out the setting lines that contain quovdb in any case and adds the new setting at the
// end. QuovDB = old with the source new gives #QuovDB = old followed by QuovDB = new. Lines that
// are comments already are copied unchanged, so repeated runs do not pile up the marks.
std::string master_text_set_quovdb(const std::string& text, const std::string& dsn) {
    std::string out;
    for (const std::string& l : lines_of(text)) {
        if (setting_line(l) && lower(l).find("quovdb") != std::string::npos)
            out += "#" + l + "\n";
        else
            out += l + "\n";
    }
    return out + "QuovDB = " + dsn + "\n";
}

std::string master_text_comment_quovconfig(const std::string& text) {
    std::string out;
    for (const std::string& l : lines_of(text)) {
        std::string lo = lower(l);
        // The longer keyword quovconfigshmkey contains the shorter one, so it is excluded by name;
        // without this test its line would be commented out too.
        if (setting_line(l) && lo.find("quovconfig") != std::string::npos &&
            lo.find("quovconfigshmkey") == std::string::npos)
            out += "#" + l + "\n";
        else
            out += l + "\n";
    }
    return out;
}

// Removes a created file, rewrites one that has saved text, and leaves the file alone when that
// text is empty. The message at the end is printed in each of these cases, because it tells of the
// database and not of the file.
void file_rollback(const std::string& path, const std::string& saved, mode_t mode, bool created) {
    if (!path.empty()) {
        if (created) {
            unlink(path.c_str());
            dprintfx(D_DATABASE, "DEBUG - %s is roll-back.\n", path.c_str());
        } else if (!saved.empty()) {
            if (master_file_write(path, saved, mode) == 0) {
                dprintfx(D_DATABASE, "DEBUG - %s is roll-back.\n", path.c_str());
                // Sets the mode once more after the write, so the restored file carries it
                // exactly.
                chmod(path.c_str(), mode);
            }
        }
    }
    dprintfx(0x83, 63, 2, "%1$s: The database was not initialized.\n", MyName);
}

int read_answer() {
    for (;;) {
        // Two bytes make fgets return a single character and its terminator. Only the first
        // character of the answer counts, so yes is read as y.
        char buf[2];
        if (!fgets(buf, sizeof buf, stdin)) return 0;  // the end of input is taken as "n"
        char c = buf[0];
        // Drops the rest of the line, so that the es of yes does not answer the next question.
        // When the first character is the newline, the line is used up already and reading on
        // would swallow the next answer.
        if (c != '\n') {
            int ch;
            while ((ch = getchar()) != EOF && ch != '\n') {
            }
        }
        if (c == 'y' || c == 'Y') return 1;
        if (c == 'n' || c == 'N') return 0;
        // Input that ends after some other character also counts as no; without this test the
        // question would be printed once more for nothing.
        if (feof(stdin)) return 0;
        dprintfx(0x83, 63, 9, "Enter y or n: ");
    }
}

void print_config_results(int op, char** result) {
    switch (op) {
    case R_CONFIG_D:
        for (int i = 0; result && result[i]; ++i) {
            dprintfx(D_DATABASE, "DEBUG - result[%d]: %s.\n", i, result[i]);
            // The entries have the form host:key=value. The host default stands for the default
            // machine and is not printed as a host.
            std::string item = result[i];
            // Splits at the first equals sign, so a value may contain more of them. An entry
            // without one is passed over.
            size_t eq = item.find('=');
            if (eq == std::string::npos) continue;
            std::string hk = item.substr(0, eq), value = item.substr(eq + 1);
            size_t colon = hk.find(':');
            std::string host = hk.substr(0, colon);
            std::string key = colon == std::string::npos ? std::string() : hk.substr(colon + 1);
            bool is_default = strcasecmp(host.c_str(), "default") == 0;
            // The text NULL, in capitals, marks a keyword without any value; the wording then
            // depends on whether the default or a named host was asked for.
            if (value == "NULL") {
                if (is_default)
                    dprintfx(0x83, 63, 14, "No configured default value has been set for %1$s.\n", key.c_str());
                else
                    dprintfx(0x83, 63, 15, "No configured value has been set for %1$s on %2$s.\n", key.c_str(),
                             host.c_str());
            } else if (is_default) {
                dprintfx(0x83, 63, 17, "%1$s = %2$s\n", key.c_str(), value.c_str());
            } else if (!value.empty() && value[0] == '#') {
                dprintfx(0x83, 63, 15, "No configured value has been set for %1$s on %2$s.\n", key.c_str(),
                         host.c_str());
                // A value that starts with # is inherited and carries its source: #grp1#5 means
                // that the value 5 comes from the machine group grp1, and #default#5 that it is
                // the default. The search starts at 1 to pass over the leading mark.
                size_t h = value.find('#', 1);
                std::string source = value.substr(1, h == std::string::npos ? std::string::npos : h - 1);
                std::string v = h == std::string::npos ? std::string() : value.substr(h + 1);
                if (source == "default")
                    dprintfx(0x83, 63, 18, "The configured default value: %1$s is used.\n", v.c_str());
                else
                    dprintfx(0x83, 63, 20, "The configured value from machine group %1$s %2$s is used.\n",
                             source.c_str(), v.c_str());
            } else {
                // A value set on the host itself: nodeA:key=7 is printed as nodeA:key = 7.
                dprintfx(0x83, 63, 16, "%1$s:%2$s = %3$s\n", host.c_str(), key.c_str(), value.c_str());
            }
        }
        break;
    case R_CONFIG_STANZA_D:
        for (int i = 0; result && result[i]; ++i) dprintfx(0x83, 63, 25, "%1$s\n", result[i]);
        break;
    case R_CONFIG_STANZA_C:
    case R_CONFIG_STANZA_A:
    case R_CONFIG_STANZA_R:
    case R_CONFIG_STANZA_F:
        // These operations bring back nothing to print, so one message confirms them all; a
        // keyword change through R_CONFIG_C prints nothing here.
        dprintfx(0x83, 63, 23, "%1$s: The database operation has completed.\n", MyName);
        break;
    default:
        break;
    }
}

namespace {

// The options of an operation (the second pass) and their words.
struct Request {
    // The letters record which options came, separately from their lists, because -a may come
    // without words. The lists are copies released at the end of qvrconfig_main; topology is a
    // pointer taken from the option reader and is not released there.
    bool q = false, i = false, N = false, s = false, t = false, f = false, h = false, d = false, c = false, a = false,
         r = false;
    const char* topology = nullptr;
    char** f_list = nullptr;
    char** h_list = nullptr;
    char** d_list = nullptr;
    char** c_list = nullptr;
    char** a_list = nullptr;
    char** r_list = nullptr;
};

// Pass 1: a request for help or for the version answers and ends the command.
void readHelpOptions(QvGetOpt& opts) {
    // The whole command line is searched first, so help or the version is given even if other
    // options are wrong. Options other than these three are passed over here and judged in the
    // second pass.
    for (int c = opts.next(); c != QvGetOpt::END; c = opts.next()) {
        if (c == 'H') {
            dprintfx(0x83, 63, 22, kHelp, MyName);
            exit(0);
        }
        if (c == 'v') {
            printVersionLine(MyName);
            exit(0);
        }
        if (c == '?') usage(0);
    }
}

// The words of a list option, copied; `empty` is set when there are none.
char** listOf(QvGetOpt& opts, bool& empty) {
    // copy_list does not return null, so the first entry can be tested at once. The flag is only
    // set here and not cleared, so one option without words is remembered to the end of the pass.
    char** list = copy_list(opts.list());
    if (!list[0]) empty = true;
    return list;
}

// Pass 2: the options of the operation; a bad command line ends the command.
void readOptions(QvGetOpt& opts, Request& rq) {
    bool any = false, empty = false;
    cmdkit::OptionsSeen seen;
    // Restarts the reader from the beginning with the operation's own letters. The option t is
    // read as a single value, and those marked with ^ as lists of words.
    opts.reset("qiNst:f^h^d^c^a^r^");
    for (int ch = opts.next(); ch != QvGetOpt::END; ch = opts.next()) {
        any = true;
        if (ch == QvGetOpt::UNKNOWN_OPTION) unknownOption(std::string("-") + (char)opts.optopt());
        // The check comes before the mark, so an option is compared with the earlier ones only.
        // That is why most pairs stand in kConflicts from both sides: -i -d is caught by the row
        // of d, and -d -i by the row of i.
        seen.check(kConflicts, ch, conflict);
        switch (ch) {
        case 'q': rq.q = true; break;
        case 'N': rq.N = true; break;
        case 'i': rq.i = true; break;
        case 's': rq.s = true; break;
        case 't':
            rq.t = true;
            rq.topology = opts.value();
            if (!rq.topology) empty = true;
            break;
        case 'f':
            rq.f = true;
            rq.f_list = listOf(opts, empty);
            break;
        case 'h':
            rq.h = true;
            rq.h_list = listOf(opts, empty);
            break;
        case 'd':
            rq.d = true;
            rq.d_list = listOf(opts, empty);
            break;
        case 'c':
            rq.c = true;
            rq.c_list = listOf(opts, empty);
            break;
        case 'a':
            // -a -f stanza_file: -a's own words may be none.
            rq.a = true;
            rq.a_list = copy_list(opts.list());
            break;
        case 'r':
            rq.r = true;
            rq.r_list = listOf(opts, empty);
            break;
        default:
            usage(255);  // another letter, or words that follow no option
        }
        seen.mark(ch);
    }
    // Missing words are reported only after the pass is complete, so an unknown or conflicting
    // option is named first.
    if (!any || empty) usage(255);
}

// The operation the options ask for; an option that does not serve it ends
// the command with the usage.
int operationOf(const Request& rq) {
    // Stays so when the options ask for nothing, as with -q alone, or for something that needs -s,
    // as with -a alone; qvrconfig_main then ends with 255.
    int op = R_CONFIG_NONE;
    if (!rq.s) {
        if (rq.d)
            op = R_CONFIG_D;
        else if (rq.c)
            op = R_CONFIG_C;
        if (rq.i) op = R_CONFIG_I;
    } else {
        if (rq.d)
            op = R_CONFIG_STANZA_D;
        else if (rq.c)
            op = R_CONFIG_STANZA_C;
        // Under -s, -a with -f reads the stanzas from a file, so -s -a -f new.txt gives
        // R_CONFIG_STANZA_F and -s -a type=name gives R_CONFIG_STANZA_A.
        if (rq.a) op = rq.f ? R_CONFIG_STANZA_F : R_CONFIG_STANZA_A;
        if (rq.r) op = R_CONFIG_STANZA_R;
    }
    // These tests catch what the conflict table does not. An example is -t followed by -d, since
    // the row of d does not name t.
    if (rq.t && op != R_CONFIG_I) usage(255);
    // readOptions accepts -a without words because of -a -f; without a file the stanza itself is
    // required.
    if (op == R_CONFIG_STANZA_A && count_of(rq.a_list) == 0) usage(255);
    if (rq.f && op != R_CONFIG_I && op != R_CONFIG_STANZA_F) usage(255);
    if (rq.h && op != R_CONFIG_C && op != R_CONFIG_D) usage(255);
    return op;
}

// The items the operation works on: an option's list, or for a change the
// keyword=value words converted.
char** itemsOf(int op, const Request& rq) {
    char** items = nullptr;
    switch (op) {
    case R_CONFIG_I: items = rq.f_list; break;
    case R_CONFIG_C:
    case R_CONFIG_STANZA_C:
        // The conversion yields a list of its own, apart from the Request. In the other cases
        // items is one of the Request's lists, a difference that qvrconfig_main needs when it
        // releases them.
        items = strings_convert(rq.c_list, '=');
        // Looks at the first item only: no item, an empty one, or one without a keyword such as =5
        // ends in the usage.
        if (!items || !items[0] || !items[0][0] || items[0][0] == '=') usage(255);
        break;
    case R_CONFIG_D:
    case R_CONFIG_STANZA_D: items = rq.d_list; break;
    case R_CONFIG_STANZA_A: items = rq.a_list; break;
    case R_CONFIG_STANZA_R: items = rq.r_list; break;
    case R_CONFIG_STANZA_F:
        // -f takes a list because -i allows several files, so the limit of one stanza file has to
        // be checked here.
        if (count_of(rq.f_list) > 1) {
            toErrors();
            dprintfx(1, "the option %s can only accept one parameter.\n", "-a -f");
            usage(1);
        }
        items = rq.f_list;
        break;
    default:
        break;
    }
    return items;
}

// 4. The database library.
void openDatabaseLibrary() {
    // The trace is set up before the library is opened, so it is in place when init runs.
    DBLibrary::setTraceFunction(trace_to_log);
    dbtrace_config(1);
    // Opened for every operation before any work starts, so a missing library ends the command
    // while the master file is still unchanged.
    if (!DBLibrary::init("libodbc.so")) {
        dprintfx(3, "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n",
                 MyName, "libodbc.so");
        exit(255);
    }
}

// 5. Signals: an interrupted command leaves no temporary file.
void catchSignals() {
    struct sigaction sa;
    // Clears the flags and the signal mask, which would otherwise hold whatever was on the stack.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigHandler;
    // Set before initialise can create the topology files, so these three signals are covered from
    // the moment the files exist.
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
}

// An operation on the keywords or stanzas of the database the master
// configuration file names.
int changeDatabase(const Init& in, int op, char** items, const Request& rq) {
    // Unlike an initialisation, this needs an existing master file and does not write one here.
    if (access(in.master.c_str(), F_OK) != 0) {
        dprintfx(0x83, 28, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", MyName, "Quov.cfg");
        exit(255);
    }
    string value;
    // The same test as in readMasterFile: an absent, empty or none value means that there is no
    // database to work on.
    if (!get_config_value(in.master.c_str(), "QuovDB", value) || value.empty() ||
        strcasecmp(value.c_str(), "none") == 0) {
        dprintfx(0x83, 61, 17,
                 "%1$s: 2544-017 A value for the keyword QuovDB is not specified in the master configuration "
                 "file.\n",
                 MyName);
        exit(255);
    }
    // Without -h the operation applies to the default machine. The cast is needed because the list
    // holds pointers to writable characters.
    char* default_host[] = {const_cast<char*>("default"), nullptr};
    char** hosts = rq.h_list && rq.h_list[0] ? rq.h_list : default_host;
    DBLibrary::release();
    QvError* err = nullptr;
    char** result = nullptr;
    // Initialisation calls the same routine, but here a result list and hosts are passed, and -N
    // decides the last argument.
    int rc = qvr_config_master(in.master.c_str(), 410, op, items, &result, hosts, &err, rq.N ? 1 : 0);
    if (rc == 0)
        print_config_results(op, result);
    else
        report_failure(rc, err);
    delete err;
    qvr_config_free_list(result);
    return rc;
}

}  // namespace

int qvrconfig_main(int argc, char** argv) {
    // The order of the set-up matters: the printers must exist before the command line is checked,
    // since every later refusal prints a message. The operation and its items are settled before
    // the database library is opened, so a bad command line changes nothing.
    set_dprintf_command(MyName);
    // 1. Printers: /dev/null, and standard output as the default.
    PrinterToFile* null_file = new PrinterToFile(nullptr, "/dev/null", 0);
    // A writable array, because a string literal cannot be passed where a plain char pointer is
    // expected.
    char dev_null[] = "/dev/null";
    null_file->open(dev_null);
    RefHold<Printer> null_printer(new QvPrinter(null_file, 1), "qvrconfig");
    null_printer->catalog(QV_CATALOG_NAME, MyName);
    cmdkit::setProgram(MyName);
    cmdkit::openOutput("qvrconfig", false);
    cmdkit::openErrors("qvrconfig", 1);

    // 2. Characters.
    cmdkit::checkCommandLine(argc, argv, 255);

    // 3. Options, pass 1. -? and --help answer as a request for help does.
    if (QvGetOpt::asksForHelp(argc, argv)) usage(0);
    QvGetOpt opts(argc, argv, "?Hv");
    readHelpOptions(opts);
    // Pass 2, and the operation.
    Request rq;
    readOptions(opts, rq);
    // Fixed from here on; it also tells whether items is a list of its own, which only the two
    // change operations produce.
    const int op = operationOf(rq);
    char** items = itemsOf(op, rq);

    openDatabaseLibrary();
    catchSignals();

    Init in;
    in.master = qvrconfig_master_path();
    in.quiet = rq.q;
    int rc;
    if (op == R_CONFIG_I) {
        rc = initialise(in, rq.f_list, rq.topology);
    } else if (op == R_CONFIG_NONE) {
        // No usage is printed for a command line that asks for no operation; the status alone
        // tells.
        exit(255);
    } else {
        rc = changeDatabase(in, op, items, rq);
    }
    // Releases items only when it is the converted list of a change. In the other cases it is one
    // of the Request's lists, which the next loop releases, and doing both would free it twice.
    if (items != rq.f_list && items != rq.d_list && items != rq.a_list && items != rq.r_list)
        qvr_config_free_list(items);
    for (char** l : {rq.f_list, rq.h_list, rq.d_list, rq.c_list, rq.a_list, rq.r_list}) qvr_config_free_list(l);
    // Comes after the last message, since printing needs the printers that are released here.
    cmdkit::releasePrinters();
    null_printer.reset();
    // An exit status has eight bits, so negative codes appear as their low byte: -1 becomes 255
    // and -14 becomes 242.
    return rc & 0xff;
}
