// qvrconfig: the configuration database command. Its routines are here (a
// library the tests link); qvrconfig.cpp holds only main.
#ifndef QV_QVRCONFIGCMD_H
#define QV_QVRCONFIGCMD_H

#include <sys/types.h>

#include <string>

#include "MasterFileWrite.h"

// The master configuration file: QUOV_CONFIG when set and the environment
// counts (MasterConfigData::fileToRead), else QV_MASTER_CONFIG_FILE.
std::string qvrconfig_master_path();

// The master configuration file with every QuovDB line commented out and
// "QuovDB = <dsn>" appended.
std::string master_text_set_quovdb(const std::string& text, const std::string& dsn);
// The master configuration file with every QuovConfig line commented out
// (QuovConfigShmKey lines stay).
std::string master_text_comment_quovconfig(const std::string& text);

// The rewrite of the master configuration file, master_file_write, is
// MasterFileWrite.h's (shared with the configurator).

// Puts the master configuration file back: the saved bytes and mode, or,
// when this run created it, no file. Prints "The database was not
// initialized." in every case.
void file_rollback(const std::string& path, const std::string& saved, mode_t mode, bool created);

// Prints the results of a successful operation.
void print_config_results(int op, char** result);

// Reads a y/n answer from standard input: 1 yes, 0 no (also at the end of input).
int read_answer();

int qvrconfig_main(int argc, char** argv);

#endif
