/*
 * Parses the master file's assignments, line by line, into a record whose flag bits tell which
 * configuration sources it names. Lines with errors are reported and passed over, so only an
 * unreadable file makes a read fail. The default source is worked out after the last line, because
 * it depends on the user the file names. A separate lookup fetches the value of one key without
 * building a record.
 */
#include "MasterConfigData.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <vector>

#include "ConfigFile.h"
#include "PasswdLookup.h"
#include "QvPaths.h"
#include "TrustedEnv.h"

MasterConfigData::MasterConfigData()
    : _flags(0), server_hosts(0, 5), configured_shmkey(0), quov_userid("quov"), quov_groupid("quov"),
      config_files(0, 5) {}

namespace {

// The home directory of `user`, empty when the user is unknown.
string home_of(const string& user) {
    struct passwd pw;
    std::vector<char> buf;
    // The directory is copied into a string because pw and buf end with this call; a failed lookup
    // and a null directory both give an empty string.
    if (getpwnam_qv(user.c_str(), &pw, buf) != 0 || !pw.pw_dir) return string();
    return string(pw.pw_dir);
}

}  // namespace

string MasterConfigData::fileToRead() {
    const char* over = TrustedEnv::get("QUOV_CONFIG");
    return over && *over ? string(over) : string(QV_MASTER_CONFIG_FILE);
}

MasterConfigData* MasterConfigData::read(const string& path, ConfigDiagnostics& diag) {
    std::vector<ConfigLine> lines;
    if (!read_config_lines(path, lines, diag)) return nullptr;
    MasterConfigData* m = new MasterConfigData;
    m->master_config_file = path;
    m->shmkey_pathname = path;
    for (const ConfigLine& l : lines) {
        string key, value;
        if (!split_config_assignment(l.text, key, value)) {
            diag.error(path, l.line, "", "The line is not of the form Key = value; it is ignored.");
            continue;
        }
        const char* k = key.c_str();
        if (strcasecmp(k, "QuovUserid") == 0) {
            // An empty value leaves the constructor's "quov" in place, so the home directory
            // lookup below still has a user name.
            if (!value.empty()) m->quov_userid = value;
        } else if (strcasecmp(k, "QuovGroupid") == 0) {
            if (!value.empty()) m->quov_groupid = value;
        } else if (strcasecmp(k, "QuovConfig") == 0) {
            parse_config_list(value, m->config_files);
            // The bit follows the list's size after parsing, so a line that leaves the list empty
            // clears what an earlier line set.
            if (m->config_files.size() > 0)
                m->_flags |= SOURCE_IS_FILES;
            else
                m->_flags &= ~SOURCE_IS_FILES;
        } else if (strcasecmp(k, "QuovDB") == 0) {
            if (value.empty() || strcasecmp(value.c_str(), "none") == 0) {
                m->odbc_stanza = "";
                m->_flags &= ~SOURCE_IS_DB;
            } else {
                m->odbc_stanza = value;
                m->_flags |= SOURCE_IS_DB;
            }
        } else if (strcasecmp(k, "QuovConfigServer") == 0) {
            parse_config_list(value, m->server_hosts);
            if (m->server_hosts.size() > 0)
                m->_flags |= SOURCE_IS_SERVER;
            else
                m->_flags &= ~SOURCE_IS_SERVER;
        } else if (strcasecmp(k, "QuovConfigShmKey") == 0) {
            int v = 0;
            string why;
            if (!parse_config_int(value, INT_MIN, INT_MAX, v, why)) {
                diag.error(path, l.line, key, "The value \"%s\" of QuovConfigShmKey is not valid (%s); it is ignored.",
                           value.c_str(), why.c_str());
                continue;
            }
            // The line counts even with the value 0: the segment key then
            // comes from QUOV_SHM_KEY where it counts (ShmKey.h).
            m->configured_shmkey = v;
            m->_flags |= SHM_KEY_IS_CONFIGURED;
        } else {
            diag.warning(path, l.line, key, "%s is not a key of the master configuration file; it is ignored.",
                         key.c_str());
        }
    }
    // SHM_KEY_IS_CONFIGURED is not in this mask: a file that holds only a segment key has _flags
    // 8, 8 & 7 is 0, and the default file is still used. When the user has no known home
    // directory, the record is returned with no source bit set.
    if (!(m->_flags & (SOURCE_IS_DB | SOURCE_IS_FILES | SOURCE_IS_SERVER))) {
        string home = home_of(m->quov_userid);
        if (!home.empty()) {
            m->config_files.insert(home + "/Quov_config");
            m->_flags |= SOURCE_IS_FILES;
        }
    }
    return m;
}

int get_config_value(const char* file, const char* key, string& value) {
    if (!file || !key) return 0;
    ConfigDiagnostics quiet;
    quiet.quiet = 1;
    std::vector<ConfigLine> lines;
    if (!read_config_lines(file, lines, quiet)) return 0;
    int found = 0;
    // The loop runs to the end because a later line overrides an earlier one; value is left
    // untouched when no line matches.
    for (const ConfigLine& l : lines) {
        string k, v;
        if (split_config_assignment(l.text, k, v) && strcasecmp(k.c_str(), key) == 0) {
            value = v;
            found = 1;
        }
    }
    return found;
}
