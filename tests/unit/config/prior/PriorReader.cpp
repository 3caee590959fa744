// The kept reader: its sources, in namespace prior, over the same
// dependencies as the library's reader.
#include "PriorReader.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ConfigKeywords.h"
#include "Dprintf.h"
#include "HostNameIndex.h"
#include "Machine.h"
#include "PlanDump.h"
#include "QvConfig.h"
#include "QvString.h"

// The headers first, in the order they need one another.
// clang-format off
namespace prior {
#include "ConfigFile.h"
#include "AdminFile.h"
#include "ConfigPlan.h"
#include "ConfigFile.cpp"
#include "AdminFile.cpp"
#include "ConfigPlan.cpp"
}  // namespace prior
// clang-format on

std::string prior_plan_dump(const std::vector<std::string>& files, bool command) {
    std::vector<string> names;
    for (const std::string& f : files) names.push_back(string(f.c_str()));
    prior::ConfigDiagnostics diag;
    diag.quiet = 1;
    prior::ConfigPlan plan;
    int rc = plan.build(names, diag, command ? prior::ConfigPlan::COMMAND : prior::ConfigPlan::DAEMON);
    return plandump::dump(plan, diag, rc);
}
