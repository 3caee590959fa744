/*
 * Fills a command's configuration from the shared segment if it is fresh, with one configurator
 * run between two attempts and a direct file read as the last resort. readSegment judges and
 * decodes the segment, while read picks the road and owns the master data until a segment is
 * taken.
 */
#include "ShmCommandConfig.h"

#include <memory>
#include <vector>

#include "ConfigPlan.h"
#include "Dprintf.h"
#include "MasterConfigData.h"
#include "QvConfig.h"
#include "QvPaths.h"
#include "QvShmConfig.h"
#include "RawConfigBuffers.h"

int ShmCommandConfig::readSegment(MasterConfigData* data) {
    QvConfig holder;
    holder.setMasterConfigData(data);
    std::unique_ptr<QvShmConfig> seg(holder.getShm(D_FULLDEBUG));
    // `holder` only borrows the data for getShm. It is taken back before any return, so that it
    // stays with the caller when `holder` ends.
    holder.takeMasterConfigData();
    if (!seg) return 0;
    std::vector<datum> buffers;
    QvShmSource stamp;
    if (!seg->readBuffers(buffers, stamp)) {
        dprintfx(D_FULLDEBUG, "%s: The configuration segment cannot be read: %s.\n", dprintf_command(),
                 seg->why().c_str());
        return 0;
    }
    seg.reset();
    const int source = data->_flags & (SOURCE_IS_DB | SOURCE_IS_FILES | SOURCE_IS_SERVER);
    // The segment counts only if it came from the same kind of source and the same master file,
    // and its files are unchanged.
    if (stamp.source_flags != source || stamp.files.empty() || stamp.files[0].path != data->master_config_file ||
        !stamp.filesUnchanged()) {
        dprintfx(D_FULLDEBUG, "%s: The configuration segment is stale.\n", dprintf_command());
        RawConfigBuffers::release(buffers);
        return 0;
    }
    std::unique_ptr<ConfigPlan> plan(new ConfigPlan);
    bool ok = RawConfigBuffers::rebuild(buffers, plan->config, plan->admin);
    RawConfigBuffers::release(buffers);
    ConfigDiagnostics diag;
    diag.quiet = 1;
    if (!ok || !plan->buildFrom(diag)) {
        dprintfx(D_FULLDEBUG, "%s: The configuration segment holds no usable configuration.\n", dprintf_command());
        return 0;
    }
    fill(*plan, data);
    return 1;
}

int ShmCommandConfig::read() {
    delete master_;
    master_ = nullptr;
    lastProblems().clear();
    road_ = ROAD_NONE;
    ConfigDiagnostics diag;
    diag.quiet = 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        MasterConfigData* data = MasterConfigData::read(QV_MASTER_CONFIG_FILE, diag);
        if (!data) break;
        if (readSegment(data)) {
            road_ = attempt == 0 ? ROAD_SEGMENT : ROAD_AFTER_REFRESH;
            return 1;
        }
        delete data;
        // A stale segment on attempt 0 leads to a configurator run and attempt 1, which gives
        // ROAD_AFTER_REFRESH if it succeeds. A negative result skips the second attempt.
        if (attempt == 0 && QvConfig::runPlainConfigurator(D_FULLDEBUG) < 0) break;
    }
    road_ = ROAD_DIRECT;
    return FileCommandConfig::read();
}
