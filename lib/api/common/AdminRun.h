// AdminRun: how the administrator commands run programs on this machine and
// on others: every run a child with an argument vector, never through a
// shell, waited for; a set-user-id command gives up root for good first. A
// run on another machine goes through the configured remote shell
// (QV_RSH_COMMAND), which joins its words for the remote /bin/sh: each word
// is therefore single-quoted. The configurator runs that tell every
// registered host to reconfigure (qvrctl with a database configuration, and
// qvr_config after a change) live here too.
#ifndef QV_ADMINRUN_H
#define QV_ADMINRUN_H

#include <string>
#include <vector>

#include "QvString.h"

struct ConfigSettings;

namespace AdminRun {

// `word` in single quotes for the remote shell, an embedded quote written
// as '\''.
std::string shellQuoted(const std::string& word);

// Runs `words` (the program's path first) and waits: the wait status, or -1
// when it could not be started. Descriptors above 2 are closed in the child
// on exec and stay open here.
int runChild(const std::vector<std::string>& words);

// Whether a wait status is a normal end with 0.
bool exitedZero(int status);

// The remote shell the configuration names: "default" (or nothing) is
// /usr/bin/rsh, which is not looked for; another value must exist. False
// when it does not (`shell` then holds the value).
bool remoteShell(const ConfigSettings& s, std::string& shell);

// The words of a run on `host` through `shell`: the shell, the host, "-n"
// when asked (no input), `prefix` as it is (an assignment already quoted),
// then each word quoted.
std::vector<std::string> remoteWords(const std::string& shell, const std::string& host, bool no_input,
                                     const std::vector<std::string>& words, const std::string& prefix = "");

// The configurator run of a control type (SHUTDOWN, RECYCLE, REREAD_CONFIG,
// RMSHM) on the registered hosts (`all`) or on `target`: on this machine
// (`local`) directly, on another through `shell`. Prints "Sent ..." per
// host unless `silent`, "Unable to reach host ..." for a failed remote run.
// 0 when every run succeeded, else -1.
int reconfigureRegisteredHosts(const char* command, const char* keyword, const std::string& shell, int type, bool all,
                               const string& target, const string& local, bool silent);

}  // namespace AdminRun

#endif
