// The configuration reader as it was before its reading was made faster,
// kept (in namespace prior, in this folder's copies of its sources) so that
// tests can compare what the library's reader makes of a file, field by
// field, with what it made before.
#ifndef QV_TEST_PRIOR_READER_H
#define QV_TEST_PRIOR_READER_H

#include <string>
#include <vector>

// The dump (PlanDump.h) of the plan the kept reader builds from the
// configuration files `files`: for the daemon, or for a command (`command`).
std::string prior_plan_dump(const std::vector<std::string>& files, bool command);

#endif
