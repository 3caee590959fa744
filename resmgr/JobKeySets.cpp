#include "JobKeySets.h"

#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "ContextFactory.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "RefHold.h"

int JobKeySet::routeFastPath(QvStream& s) {
    static const char* const fn = "virtual int JobKeySet::routeFastPath(QvStream&)";
    if (!s.route(_name)) {
        dprintfx(D_CATALOG | D_NOHEADER | D_ALWAYS, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), "_name", (long)QV_VarJobKeySet_name, fn);
        return 0;
    }
    dprintfx((DebugFlags)1024, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "_name", (long)QV_VarJobKeySet_name,
             fn);
    if (!s.route(_job_key_range_start)) {
        dprintfx(D_CATALOG | D_NOHEADER | D_ALWAYS, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), "_job_key_range_start", (long)QV_VarJobKeySet_job_key_range_start, fn);
        return 0;
    }
    dprintfx((DebugFlags)1024, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "_job_key_range_start",
             (long)QV_VarJobKeySet_job_key_range_start, fn);
    return 1;
}

void JobKeySet::registerType() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!ContextFactory::allocator(QV_JobKeySetType))
            ContextFactory::add_context_allocator(QV_JobKeySetType, createNew);
    });
}

JobKeySetManager::JobKeySetManager()
    : _lock(1, 0, SEM_DEFAULT),
      _spool_directory("/tmp/spool"),
      _filename("keys"),
      _file("JobKeySetManager", "Job Key Sets",
            "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n") {
    JobKeySet::registerType();
    _job_key_sets.notOwner();
    _job_key_sets.donotLocate();
}

namespace {
JobKeySet* findSet(ContextList<JobKeySet>& l, const string& name) {
    ContextList<JobKeySet>::cursor_t cur = nullptr;
    for (JobKeySet* s = l.first(cur); s; s = l.next(cur))
        if (s->name() == name) return s;
    return nullptr;
}
}  // namespace

JobKeySetManager::~JobKeySetManager() { destroyJobKeySets(); }

void JobKeySetManager::addJobKeySet(JobKeySet* s) { _job_key_sets.insert_last(s); }

void JobKeySetManager::destroyJobKeySets() { _job_key_sets.clearList(); }

void JobKeySetManager::replaceJobKeySets(ContextList<JobKeySet>& l) {
    destroyJobKeySets();
    _job_key_sets.transfer(l);
}

void JobKeySetManager::printJobKeySets(ContextList<JobKeySet>& l) {
    ContextList<JobKeySet>::cursor_t cur = nullptr;
    for (JobKeySet* s = l.first(cur); s; s = l.next(cur))
        dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n", s->name().c_str(),
                 (unsigned)s->jobKeyRangeStart());
}

int JobKeySetManager::openFile() {
    bool fresh = false;
    if (!_file.open(_spool_directory, _filename, &fresh)) return 0;
    if (fresh) {
        // Only a file that is empty under the lock is new: it gets a valid
        // empty list. The sets in memory stay: they were read from this
        // spool before (another daemon cannot have emptied a stored file).
        ContextList<JobKeySet> none;
        none.notOwner();
        none.donotLocate();
        doSaveJobKeySets(none);
    }
    return 1;
}

void JobKeySetManager::closeFile() { _file.close(); }

int JobKeySetManager::doLoadJobKeySets(ContextList<JobKeySet>& l) {
    return _file.load(l, "doLoadJobKeySets") ? 1 : 0;
}

int JobKeySetManager::doSaveJobKeySets(ContextList<JobKeySet>& l) {
    return _file.save(l, "doSaveJobKeySets") ? 1 : 0;
}

int JobKeySetManager::loadJobKeySets() {
    LOCK_HELD_EXCLUSIVE(_lock);
    if (!openFile()) {
        dprintfx(D_ALWAYS, "loadJobKeySets() ERROR - Stream is not available.\n");
        return 0;
    }
    ContextList<JobKeySet> fresh;
    fresh.notOwner();
    fresh.donotLocate();
    int whole = doLoadJobKeySets(fresh);
    if (!whole)
        dprintfx(D_ALWAYS,
                 "loadJobKeySets() ERROR - %s did not load whole; the %d sets read are kept and no new range is "
                 "handed out until it does.\n",
                 _file.path().c_str(), fresh.size());
    // The sets that decoded are genuine assignments: keeping them lets their
    // schedds have their ranges; a new range is chosen only after a whole
    // load (getJobKeySet reloads first). The sets memory already holds stay
    // (their schedds are using them) and go back into a file that lost them.
    int lost = mergeJobKeySets(fresh);
    if (whole && lost > 0 && !doSaveJobKeySets(_job_key_sets))
        dprintfx(D_ALWAYS, "loadJobKeySets() ERROR - the %d sets %s did not hold could not be saved to it.\n", lost,
                 _file.path().c_str());
    printJobKeySets(_job_key_sets);
    closeFile();
    return whole;
}

int JobKeySetManager::mergeJobKeySets(ContextList<JobKeySet>& fresh) {
    std::unordered_set<std::string> held;
    ContextList<JobKeySet>::cursor_t cur = nullptr;
    for (JobKeySet* s = _job_key_sets.first(cur); s; s = _job_key_sets.next(cur)) held.insert(s->name().c_str());
    int lost = (int)held.size();
    while (JobKeySet* s = fresh.delete_first()) {
        RefHold<JobKeySet> taken = RefHold<JobKeySet>::adopt(s, __PRETTY_FUNCTION__);
        if (held.count(s->name().c_str()))
            --lost;
        else
            addJobKeySet(s);
    }
    return lost;
}

JobKeySet* JobKeySetManager::getJobKeySet(const string& name) {
    LOCK_HELD_EXCLUSIVE(_lock);
    if (JobKeySet* s = findSet(_job_key_sets, name)) {
        dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n", s->name().c_str(),
                 (unsigned)s->jobKeyRangeStart());
        return s;
    }
    dprintfx(D_FULLDEBUG, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n", name.c_str());
    if (!openFile()) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
        return nullptr;
    }
    // Another resource manager on this spool may have handed out ranges (to
    // this schedd, too) since: the new range is chosen from the ranges in
    // memory and in the file together. A set memory holds is never dropped,
    // even when the file no longer has it (removed or replaced meanwhile):
    // its schedd is using the range.
    ContextList<JobKeySet> fresh;
    fresh.notOwner();
    fresh.donotLocate();
    if (!doLoadJobKeySets(fresh)) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - %s did not load whole; no range is handed out to \"%s\".\n",
                 _file.path().c_str(), name.c_str());
        fresh.clearList();
        closeFile();
        return nullptr;
    }
    mergeJobKeySets(fresh);
    if (JobKeySet* s = findSet(_job_key_sets, name)) {
        dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n", s->name().c_str(),
                 (unsigned)s->jobKeyRangeStart());
        closeFile();
        return s;
    }
    std::set<long> used;
    ContextList<JobKeySet>::cursor_t cur = nullptr;
    for (JobKeySet* s = _job_key_sets.first(cur); s; s = _job_key_sets.next(cur))
        used.insert((long)(unsigned)s->jobKeyRangeStart());
    long candidate = JobKeySet::RANGE_STEP;
    while (used.count(candidate)) candidate += JobKeySet::RANGE_STEP;
    if (candidate >= 0x80000000L) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
        closeFile();
        return nullptr;
    }
    JobKeySet* s = new JobKeySet;
    s->name(name);
    s->jobKeyRangeStart((int)candidate);
    dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n",
             name.c_str(), (unsigned)candidate);
    addJobKeySet(s);
    if (!doSaveJobKeySets(_job_key_sets)) {
        // Not stored, so not handed out: another daemon could give it again.
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - %s could not be saved; no range is handed out to \"%s\".\n",
                 _file.path().c_str(), name.c_str());
        RefHold<JobKeySet>::adopt(_job_key_sets.delete_elem(s), __PRETTY_FUNCTION__).reset();
        closeFile();
        return nullptr;
    }
    closeFile();
    return s;
}
