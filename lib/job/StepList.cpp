#include "StepList.h"

StepList::StepList(Job* owner) : _owner(owner) {
    // The steps are shared (the registry and queries hold them too): the
    // list gives back its references and never deletes a step itself.
    notOwner();
}

StepList::~StepList() {
    // Here, so that actionOnDelete of this class still runs for every step.
    clearList();
}

void StepList::addStep(JobStep* s) {
    if (!s) return;
    cursor_t cur = nullptr;
    insert_last(s, cur);
}

int StepList::removeStep(JobStep* s) {
    if (!s) return 0;
    cursor_t cur = nullptr;
    JobStep* gone = delete_elem(s, cur);
    if (!gone) return 0;
    gone->rel_ref("int StepList::removeStep(JobStep*)");
    return 1;
}

JobStep* StepList::findStep(const string& id) {
    for (UiLink<JobStep>* l = list.listFirst; l && l->elem; l = l->next)
        if (l->elem->id() == id) return l->elem;
    return nullptr;
}

void StepList::actionOnInsert(JobStep* s) {
    if (!s || !_owner) return;
    std::lock_guard<std::mutex> hold(JobStep::linkMutex());
    s->setJob(_owner);
}

void StepList::actionOnDelete(JobStep* s) {
    if (!s || !_owner) return;
    std::lock_guard<std::mutex> hold(JobStep::linkMutex());
    if (s->getJob() == _owner) s->setJob(nullptr);
}

void StepList::detachSteps() {
    for (UiLink<JobStep>* l = list.listFirst; l && l->elem; l = l->next)
        if (l->elem->getJob() == _owner) l->elem->setJob(nullptr);
}
