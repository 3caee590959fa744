// The job queries of the client interface, on the frame of QueryCmd.h:
//
//   31 (and 147)  QueryJobs             the jobs of every registered step
//                 (QUERY_ALL), of the listed steps and jobs, or of the steps
//                 that the host (job manager), user, class and group filters
//                 select; each job carries only the selected steps
//   231           QueryJobQueueSummary  the counts of running, pending,
//                 waiting, held and preempted steps: one summary for the whole
//                 queue (QUERY_ALL) or one per user, class or group
//   247           QueryEnergyTags       the energy tags (the count first, -2
//                 when energy awareness is off)
//
// Steps are collected with a reference each under the step index lock held
// shared, and routed after it has been released; a job is routed with a
// reference of the query's own, so a job deleted meanwhile stays valid until
// the reply has been written.
#ifndef QV_RESMGR_JOBQUERYCMD_H
#define QV_RESMGR_JOBQUERYCMD_H

#include "QueryCmd.h"

class Job;
class JobSummary;
class Step;

class QueryJobs : public UserCommand {
public:
    QueryJobs(QvStream& s, Machine* m) : UserCommand(s, m), QObjPtr(nullptr) {}
    ~QueryJobs() override;
    int enableRoute(Element* e) override;
    Vector<int>* specificationVector() override;
    int validateFailure() override;
    int check_step(Step* s) override;
    int check_job(Job* j);
    void do_command() override;

    QueryParms* QObjPtr;

private:
    // Whether the step's job and variables pass the filters CmdT switches on.
    bool passesFilters(Step* s, Job* j);
};

class QueryJobQueueSummary : public UserCommand {
public:
    QueryJobQueueSummary(QvStream& s, Machine* m) : UserCommand(s, m), QObjPtr(nullptr) {}
    ~QueryJobQueueSummary() override;
    Vector<int>* specificationVector() override;
    void do_command() override;
    static void update_job_summary(JobSummary* sum, Step* s);

    QueryParms* QObjPtr;
};

class QueryEnergyTags : public UserCommand {
public:
    QueryEnergyTags(QvStream& s, Machine* m) : UserCommand(s, m), QObjPtr(nullptr) {}
    ~QueryEnergyTags() override;
    Vector<int>* specificationVector() override;
    int validateFailure() override;
    void do_command() override;

    QueryParms* QObjPtr;
};

#endif
