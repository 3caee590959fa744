/*
 * Fills the process-wide pexholdData record from the toolkit's file, keeping four keys and passing
 * over other lines without a report.
 */
#include "Pexhold.h"

#include <strings.h>

#include <vector>

#include "ConfigFile.h"
#include "QvPaths.h"

PexholdData pexholdData;

int get_pexholdData(const char* path) {
    // A fresh record is assigned first, so a key absent from this file ends up empty instead of
    // keeping a value from an earlier call.
    pexholdData = PexholdData();
    pexholdData.read = 1;
    ConfigDiagnostics quiet;
    quiet.quiet = 1;
    std::vector<ConfigLine> lines;
    if (!read_config_lines(path ? string(path) : string(QV_PEXHOLD_PATH), lines, quiet)) return -1;
    for (const ConfigLine& l : lines) {
        string k, v;
        if (!split_config_assignment(l.text, k, v)) continue;
        if (strcasecmp(k.c_str(), "type") == 0) pexholdData.type = v;
        else if (strcasecmp(k.c_str(), "dsn") == 0) pexholdData.dsn = v;
        else if (strcasecmp(k.c_str(), "user") == 0) pexholdData.user = v;
        else if (strcasecmp(k.c_str(), "password") == 0) pexholdData.pass = v;
    }
    return 0;
}
