// Job key sets: which schedd numbers its jobs from which range of job keys.
// Ranges start at 0x10000 and go up in steps of 0x10000 below 0x80000000
// (32767 ranges); 0 is never handed out. The sets are kept in memory and in
// the spool file "keys" (SpoolFile.h), which every resource manager sharing
// the spool directory reads and writes under its file lock.
#ifndef QV_RESMGR_JOBKEYSETS_H
#define QV_RESMGR_JOBKEYSETS_H

#include "Context.h"
#include "ContextList.h"
#include "QvString.h"
#include "Semaphore.h"
#include "SpoolFile.h"

class JobKeySet : public Context {
public:
    JobKeySet() : _job_key_range_start(0) {}
    ~JobKeySet() override {}

    QV_Type sub_type() override { return QV_JobKeySetType; }
    const char* type_name() const override { return "JobKeySet"; }

    const string& name() const { return _name; }
    void name(const string& n) { _name = n; }
    int jobKeyRangeStart() const { return _job_key_range_start; }
    void jobKeyRangeStart(int v) { _job_key_range_start = v; }

    // List element: every set has the key 0 and matches nothing, so a
    // decoded list appends each set; the fields travel in the fast path only.
    virtual Element* key() { return Element::allocate_int(0); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }
    int encode(QvStream&) override { return 0; }
    // _name (stream string), then _job_key_range_start (int).
    int routeFastPath(QvStream& s) override;

    static Context* createNew() { return new JobKeySet; }
    // Registers createNew with the context factory (once).
    static void registerType();

    static const int RANGE_STEP = 0x10000;

private:
    string _name;
    int _job_key_range_start;
};

class JobKeySetManager {
public:
    JobKeySetManager();
    virtual ~JobKeySetManager();

    // The set of schedd `name`; a new range is chosen, stored and saved when
    // it has none. NULL when no range is left or the file cannot be opened,
    // locked, loaded whole or saved. The caller holds _lock for writing.
    virtual JobKeySet* getJobKeySet(const string& name);
    virtual void addJobKeySet(JobKeySet* s);
    virtual void replaceJobKeySets(ContextList<JobKeySet>& l);
    virtual void destroyJobKeySets();

    // Reads the file into memory (at configuration, _lock held for writing);
    // 1 when it loaded whole. A partial load keeps the sets that decoded.
    int loadJobKeySets();
    void printJobKeySets(ContextList<JobKeySet>& l);

    int openFile();
    void closeFile();
    int doLoadJobKeySets(ContextList<JobKeySet>& l);
    int doSaveJobKeySets(ContextList<JobKeySet>& l);
    // Moves into memory the sets of `fresh` (read from the file) whose schedds
    // memory holds none for, and empties `fresh`; the number of memory's sets
    // the file did not hold. The caller holds _lock for writing.
    int mergeJobKeySets(ContextList<JobKeySet>& fresh);

    int size() { return _job_key_sets.size(); }

    Semaphore _lock;  // traced as "job_key_set_manager"
    string _spool_directory;
    string _filename;

private:
    SpoolFile _file;
    ContextList<JobKeySet> _job_key_sets;
};

#endif
