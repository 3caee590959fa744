/*
 * Builds a command's configuration in two stages: the master configuration file is read first, and
 * what it names, a database or a list of files, then fills a ConfigPlan. Both stages collect their
 * messages in one diagnostics object. A failure returns 0 with those messages in lastProblems;
 * success passes plan and master data to fill and returns 1.
 */
#include "FileCommandConfig.h"

#include <cstdlib>

#include "ConfigKeywords.h"
#include "ConfigPlan.h"
#include "Dprintf.h"
#include "MasterConfigData.h"
#include "QvConfig.h"
#include "QvPaths.h"

int FileCommandConfig::read() {
    delete master_;
    master_ = nullptr;
    string master = MasterConfigData::fileToRead();

    ConfigDiagnostics diag;
    diag.quiet = 1;
    MasterConfigData* data = MasterConfigData::read(master, diag);
    lastProblems().clear();
    if (!data) {
        dprintfx(D_FULLDEBUG, "%s: The master configuration file %s cannot be read.\n", dprintf_command(),
                 master.c_str());
        for (const ConfigMessage& m : diag.messages) lastProblems().push_back(m.text.c_str());
        // Ensures that a failed read leaves at least one reason, even when the reader gave no
        // message.
        if (lastProblems().empty())
            lastProblems().push_back(("The master configuration file " + std::string(master.c_str()) + " cannot be read.")
                                         .c_str());
        return 0;
    }
    ConfigPlan plan;
    int ok;
    if (data->_flags & SOURCE_IS_DB) {
        // The configuration database named by QuovDB.
        QvConfig source;
        // The source holds the master data only during the database read; it is taken back
        // whatever the result, because the failure path below deletes it and the success path
        // passes it on.
        source.setMasterConfigData(data);
        ok = source.getRawConfigFromDB(plan.config, plan.admin, diag) == 0 && plan.buildFrom(diag);
        data = source.takeMasterConfigData();
    } else {
        std::vector<string> files;
        for (int i = 0; i < data->config_files.size(); ++i) files.push_back(data->config_files[i]);
        ok = plan.build(files, diag, ConfigPlan::COMMAND);
    }
    for (const ConfigMessage& m : diag.messages)
        dprintfx(D_FULLDEBUG, "%s: %s\n", dprintf_command(), m.text.c_str());
    if (!ok) {
        for (const ConfigMessage& m : diag.messages) lastProblems().push_back(m.text.c_str());
        delete data;
        return 0;
    }

    fill(plan, data);
    return 1;
}
