// qvrctl: the daemon control command (docs/commands.md). Its routines live
// in the qvrctl library, which the tests link for the pieces that need no
// machine (the relayed words of a remote start, the quoting of words).
#ifndef QV_QVRCTL_H
#define QV_QVRCTL_H

#include <string>
#include <vector>

int qvrctl_main(int argc, char** argv);

namespace qvrctl {

// The arguments of this command after the program name that a relayed
// start passes on: every word but -g and -h with its host, also where they
// stand in a group of letters (-qg, -hB, -qh B).
std::vector<std::string> relayedArguments(int argc, char** argv);

// `word` quoted for the remote shell, which joins its words for /bin/sh:
// in single quotes, an embedded quote written as '\''.
std::string shellQuoted(const std::string& word);

}  // namespace qvrctl

#endif
