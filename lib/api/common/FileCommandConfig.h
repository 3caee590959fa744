// FileCommandConfig: a command's configuration from the files, the way every
// program finds them (the master configuration file names the configuration
// file, which names the administration file). It reads the files in the
// command's scope of the configuration plan: the same checks decide whether
// there is a configuration at all, but of the stanzas only what a command
// uses is read.
//
// The master configuration file is QV_MASTER_CONFIG_FILE unless the
// environment variable QUOV_CONFIG names another one and the environment
// counts (MasterConfigData::fileToRead, TrustedEnv.h).
#ifndef QV_FILECOMMANDCONFIG_H
#define QV_FILECOMMANDCONFIG_H

#include "CommandConfig.h"

class FileCommandConfig : public CommandConfig {
public:
    int read() override;
};

#endif
