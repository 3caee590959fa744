// ShmCommandConfig: a command's configuration from the machine's
// configuration segment, which the installed configurator publishes. The
// segment is attached read-only (only root's published segment at the key
// the configurator uses counts) and its buffers decoded and checked as a
// direct read would be. When it is missing, not yet published or stale (a
// file it was read from has changed since) the plain configurator is run
// first; when there is still none, the source is read directly
// (FileCommandConfig).
#ifndef QV_SHMCOMMANDCONFIG_H
#define QV_SHMCOMMANDCONFIG_H

#include "FileCommandConfig.h"

class ShmCommandConfig : public FileCommandConfig {
public:
    int read() override;

    // How the last read got its configuration.
    enum Road { ROAD_NONE, ROAD_SEGMENT, ROAD_AFTER_REFRESH, ROAD_DIRECT };
    Road road() const { return road_; }

private:
    // 1 when the segment held a fresh configuration that was taken.
    int readSegment(MasterConfigData* data);

    Road road_ = ROAD_NONE;
};

#endif
