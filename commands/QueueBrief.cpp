// qvrq's brief records read straight from the wire form of the jobs of an
// answer: the attributes the standard, -f and -r listings print are taken
// as they are read, and no job, step, node or machine object is built or
// torn down per step. What a job object would hold once decoded (the merging
// of its step list, a step's machines resolved against the machines this
// process knows) is followed field by field, so the records equal those
// Create_QVQ_BRIEF makes of the decoded job.
#include <cstring>

#include "Credential.h"
#include "Dprintf.h"
#include "Element.h"
#include "Job.h"
#include "JobRoute.h"
#include "Node.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "QvType.h"
#include "Step.h"
#include "StepVars.h"
#include "qvrq.h"

namespace qvrq {

// What the records need of one step while its job is read.
struct BriefJobDecoder::RawStep {
    string id;  // matched against the keys of a merging list
    std::string name;
    int number = 0, state = 0, flags = 0, mode = 0, type = 0, sharing = 0, checkpointing = 0, rc = 0;
    long dispatch = 0, completion = 0;
    std::string psid;
    int vars_flags = 0, checkpoint = 0;
    long image_size = 0, start_date = 0;
    std::string job_class, group, account, cluster_option;
    std::vector<std::string> machines;  // the machine names of its nodes, in order
};

// Objects of the job model for the attributes the records do not use: such
// an attribute is decoded into them and dropped with them once the job is
// read. Made only when one arrives (a reply that names the brief attributes
// carries none).
struct BriefJobDecoder::Scratch {
    RefHold<Job> job;
    RefHold<Step> step;
    RefHold<StepVars> vars;
    RefHold<Node> node;
    RefHold<Credential> credential;
};

namespace {

const char* const SCRATCH_LABEL = "BriefJobDecoder scratch";

// The values of a new step and of new variables: the sender leaves out the
// attributes that hold them.
const BriefJobDecoder::RawStep& stepDefaults() {
    static const BriefJobDecoder::RawStep d = [] {
        BriefJobDecoder::RawStep r;
        const Step* s = qv_job::defaultsOf<Step>();
        r.name = std::string(s->name().c_str(), (size_t)s->name().length());
        r.number = s->number();
        r.state = s->state();
        r.flags = s->flags();
        r.mode = s->stepMode();
        r.type = s->stepType();
        r.sharing = s->sharing();
        r.checkpointing = s->checkpointing();
        r.rc = s->rc();
        r.dispatch = (long)s->dispatchTime();
        r.completion = (long)s->completed();
        r.psid = std::string(s->preemptingStep().c_str(), (size_t)s->preemptingStep().length());
        const StepVars& v = *qv_job::defaultsOf<StepVars>();
        r.vars_flags = v.flags();
        r.checkpoint = v.checkpoint();
        r.image_size = v.imageSize();
        r.start_date = (long)v.startDate();
        r.job_class = std::string(v.jobClass().c_str(), (size_t)v.jobClass().length());
        r.group = std::string(v.group().c_str(), (size_t)v.group().length());
        r.account = std::string(v.account().c_str(), (size_t)v.account().length());
        r.cluster_option = std::string(v.clusterOption().c_str(), (size_t)v.clusterOption().length());
        return r;
    }();
    return d;
}

void resetStep(BriefJobDecoder::RawStep& r) {
    const BriefJobDecoder::RawStep& d = stepDefaults();
    std::vector<std::string> machines = std::move(r.machines);
    r = d;
    machines.clear();
    r.machines = std::move(machines);  // keeps its room
}

void assign(std::string& out, const string& in) { out.assign(in.c_str(), (size_t)in.length()); }

int getText(QvStream& s, int id, std::string& out) {
    static thread_local string text;
    if (!qv_attr::getString(s, id, text)) return 0;
    assign(out, text);
    return 1;
}

// The submitting host: the job's id (host.number) cut at its last dot.
std::string fromHost(const std::string& id) {
    size_t dot = id.rfind('.');
    return dot == std::string::npos ? id : id.substr(0, dot);
}

// The loop of a context's attributes: `one` reads the attribute `id`;
// failures are logged as a context's own loop logs them.
template <class One>
int readAttributes(QvStream& s, const char* type_name, One one) {
    for (;;) {
        int id = 0;
        if (!s.route(id)) {
            dprintfx(D_XDR, "%s: The record ended inside a %s object.\n", dprintf_command(), type_name);
            return 0;
        }
        if (id == QV_EndOfContext) return 1;
        if (!one(id)) {
            dprintfx(D_ALWAYS, "%s: Failed to decode %s (%d) of a %s object.\n", dprintf_command(),
                     specification_name(id), id, type_name);
            return 0;
        }
    }
}

template <class T>
T* scratchOf(RefHold<T>& held) {
    if (!held) held = RefHold<T>(new T, SCRATCH_LABEL);
    return held.get();
}

}  // namespace

BriefJobDecoder::BriefJobDecoder() : scratch_(new Scratch) {}

BriefJobDecoder::~BriefJobDecoder() = default;

const std::string& BriefJobDecoder::resolvedMachine(const std::string& name) {
    // The machines this process knows do not change while an answer is read:
    // each name is looked up once.
    for (const auto& m : machines_)
        if (m.first == name) return m.second;
    std::string listed = name;
    RefHold<Machine> m =
        RefHold<Machine>::adopt(Machine::find_machine(name.c_str(), 1), "BriefJobDecoder::resolvedMachine");
    if (QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr) assign(listed, q->getName());
    if (machines_.size() >= 64) machines_.erase(machines_.begin());
    machines_.emplace_back(name, std::move(listed));
    return machines_.back().second;
}

int BriefJobDecoder::decodeCredential(QvStream& s) {
    return readAttributes(s, "Credential", [&](int id) {
        switch (id) {
        case QV_VarCredentialUserName: return getText(s, id, uname_);
        case QV_VarCredentialGroupName: return getText(s, id, gname_);
        default: return scratchOf(scratch_->credential)->decode((QV_Specification)id, s);
        }
    });
}

int BriefJobDecoder::decodeVars(QvStream& s, RawStep& r) {
    return readAttributes(s, "StepVars", [&](int id) {
        switch (id) {
        case QV_VarStepVarsJobClass: return getText(s, id, r.job_class);
        case QV_VarStepVarsGroup: return getText(s, id, r.group);
        case QV_VarStepVarsAccount: return getText(s, id, r.account);
        case QV_VarStepVarsFlags: return qv_attr::getInt(s, id, r.vars_flags);
        case QV_VarStepVarsImageSize: return qv_attr::getLong(s, id, r.image_size);
        case QV_VarStepVarsCheckpoint: return qv_attr::getInt(s, id, r.checkpoint);
        case QV_VarStepVarsStartDate: return qv_attr::getLong(s, id, r.start_date);
        case QV_VarStepVarsClusterOption: return getText(s, id, r.cluster_option);
        default: return scratchOf(scratch_->vars)->decode((QV_Specification)id, s);
        }
    });
}

int BriefJobDecoder::decodeNode(QvStream& s, RawStep& r) {
    const size_t first = r.machines.size();
    return readAttributes(s, "Node", [&](int id) {
        if (id != QV_VarNodeMachineNames) return scratchOf(scratch_->node)->decode((QV_Specification)id, s);
        Vector<string> names;
        if (!qv_attr::getStrings(s, id, names)) return 0;
        // A node's names replace those it had; an empty name names no machine.
        r.machines.resize(first);
        for (int i = 0; i < names.count; ++i)
            if (!names.rep[i].empty()) r.machines.emplace_back(names.rep[i].c_str(), (size_t)names.rep[i].length());
        return 1;
    });
}

int BriefJobDecoder::decodeStep(QvStream& s, RawStep& r) {
    return readAttributes(s, "Step", [&](int id) {
        switch (id) {
        case QV_VarStepId: {
            string text;
            if (!qv_attr::getString(s, id, text)) return 0;
            r.id = text;
            return 1;
        }
        case QV_VarStepName: return getText(s, id, r.name);
        case QV_VarStepNumber: return qv_attr::getInt(s, id, r.number);
        case QV_VarStepVars: {
            bool is_null = false;
            if (!qv_job::readObjectType(s, id, QV_StepVarsType, is_null)) return 0;
            if (is_null) {
                dprintfx(D_ALWAYS, "%s: %s (%d) arrived as a null object.\n", dprintf_command(), specification_name(id),
                         id);
                return 0;
            }
            return decodeVars(s, r);
        }
        case QV_VarStepState: return qv_attr::getInt(s, id, r.state);
        case QV_VarStepDispatchTime: return qv_attr::getLong(s, id, r.dispatch);
        case QV_VarStepCompletionDate: return qv_attr::getLong(s, id, r.completion);
        case QV_VarStepCompletionCode: return qv_attr::getInt(s, id, r.rc);
        case QV_VarStepFlags: return qv_attr::getInt(s, id, r.flags);
        case QV_VarStepMode: return qv_attr::getInt(s, id, r.mode);
        case QV_VarStepType: return qv_attr::getInt(s, id, r.type);
        case QV_VarStepSharing: return qv_attr::getInt(s, id, r.sharing);
        case QV_VarStepCheckpointing: return qv_attr::getInt(s, id, r.checkpointing);
        case QV_VarStepPreemptingStep: return getText(s, id, r.psid);
        case QV_VarStepNodes: {
            int count = 0;
            if (!qv_attr::getObjectArrayHeader(s, id, count)) return 0;
            r.machines.clear();  // the nodes replace those the step had
            for (int i = 0; i < count; ++i) {
                bool is_null = false;
                if (!qv_job::readObjectType(s, id, QV_NodeType, is_null)) return 0;
                if (is_null) {
                    dprintfx(D_ALWAYS, "%s: Step %s: a node arrived as a null object.\n", dprintf_command(),
                             r.id.c_str());
                    return 0;
                }
                if (!decodeNode(s, r)) return 0;
            }
            return 1;
        }
        default: return scratchOf(scratch_->step)->decode((QV_Specification)id, s);
        }
    });
}

int BriefJobDecoder::decodeStepList(QvStream& s) {
    // The list's refresh route holds for the list alone.
    struct KeepRefresh {
        QvStream& s;
        const int saved;
        ~KeepRefresh() { s.setRefreshRoute(saved); }
    } keep{s, (int)s.refreshRoute()};
    static const char* const who = "BriefJobDecoder::decodeStepList";
    return readAttributes(s, "StepList", [&](int id) {
        if (id == QV_VarContextListRefreshRoute) {
            Element* v = nullptr;
            if (!Element::route_decode(s, v)) return 0;
            int mode = 0;
            int ok = v && v->to_int(mode);
            Element::release_decoded(v);
            if (!ok) {
                dprintfx(D_ALWAYS, "%s: %s: the refresh route of a context list is not an integer.\n",
                         dprintf_command(), who);
                return 0;
            }
            s.setRefreshRoute(mode);
            if (mode == CLEAR_LIST) used_ = 0;
            return 1;
        }
        if (id != QV_VarContextListItems) {
            // Another attribute of the list: read, not kept.
            Element* v = nullptr;
            if (!Element::route_decode(s, v)) return 0;
            Element::release_decoded(v);
            return 1;
        }
        for (;;) {
            Element* key = nullptr;
            if (!Element::route_decode(s, key)) return 0;
            if (!key) return 1;
            string text;
            if (key->sub_type() == QV_StringType && key->to_string(text) == ENDOFCONTEXTLIST) {
                Element::release_decoded(key);
                return 1;
            }
            const int mode = s.refreshRoute();
            RawStep* match = nullptr;
            if (mode == UPDATE_OR_APPEND || mode == UPDATE_ONLY) {
                string k;
                key->to_string(k);
                for (size_t i = 0; i < used_ && !match; ++i)
                    if (k == raw_[i]->id) match = raw_[i].get();
            }
            Element::release_decoded(key);
            int t = 0;
            if (!s.route(t)) {
                dprintfx(D_XDR, "%s: %s: no object type id left in the record.\n", dprintf_command(), who);
                return 0;
            }
            if (t == QV_NullType) {
                if (match) {
                    dprintfx(D_ALWAYS, "%s: %s: a null object arrived where a Step object was expected.\n",
                             dprintf_command(), who);
                    return 0;
                }
                continue;
            }
            if (t != QV_StepType) {
                dprintfx(D_ALWAYS, "%s: %s: received an element of type %d, which is not the list's element type.\n",
                         dprintf_command(), who, t);
                return 0;
            }
            if (match) {
                if (!decodeStep(s, *match)) return 0;
                continue;
            }
            if (raw_.size() <= used_) raw_.emplace_back(new RawStep);
            RawStep& r = *raw_[used_];
            resetStep(r);
            if (!decodeStep(s, r)) return 0;
            if (mode != UPDATE_ONLY) ++used_;  // a step of no list of ours is dropped
        }
    });
}

int BriefJobDecoder::decode(QvStream& s, std::deque<QVQ_BRIEF_JOB>& jobs, std::deque<QVQ_BRIEF_STEP>& steps) {
    static const Job* const d = qv_job::defaultsOf<Job>();
    assign(job_id_, d->id());
    assign(job_name_, d->name());
    assign(schedd_host_, d->scheddHost());
    job_number_ = d->number();
    q_date_ = (long)d->queueDate();
    uname_.clear();
    gname_.clear();
    used_ = 0;
    *scratch_ = Scratch();
    int ok = readAttributes(s, "Job", [&](int id) {
        switch (id) {
        case QV_VarJobId: return getText(s, id, job_id_);
        case QV_VarJobName: return getText(s, id, job_name_);
        case QV_VarJobNumber: return qv_attr::getInt(s, id, job_number_);
        case QV_VarJobScheddHost: return getText(s, id, schedd_host_);
        case QV_VarJobQueueDate: return qv_attr::getLong(s, id, q_date_);
        case QV_VarJobCredential: {
            // A credential replaces the one the job had; a null one leaves none.
            static const Credential* const c = qv_job::defaultsOf<Credential>();
            assign(uname_, c->userName());
            assign(gname_, c->groupName());
            bool is_null = false;
            if (!qv_job::readObjectType(s, id, QV_CredentialType, is_null)) return 0;
            if (is_null) {
                uname_.clear();
                gname_.clear();
                return 1;
            }
            return decodeCredential(s);
        }
        case QV_VarJobStepList: {
            bool is_null = false;
            if (!qv_job::readObjectType(s, id, QV_StepListType, is_null)) return 0;
            if (is_null) {
                dprintfx(D_ALWAYS, "%s: %s (%d) arrived as a null object.\n", dprintf_command(), specification_name(id),
                         id);
                return 0;
            }
            return decodeStepList(s);
        }
        default: return scratchOf(scratch_->job)->decode((QV_Specification)id, s);
        }
    });
    *scratch_ = Scratch();
    if (!ok) return 0;

    jobs.emplace_back();
    QVQ_BRIEF_JOB& j = jobs.back();
    j.number = job_number_;
    j.name = job_name_;
    j.schedd_host = schedd_host_;
    j.q_date = (time_t)q_date_;
    j.uname = uname_;
    j.gname = gname_;
    const std::string from_host = fromHost(job_id_);
    for (size_t i = 0; i < used_; ++i) {
        const RawStep& r = *raw_[i];
        steps.emplace_back();
        QVQ_BRIEF_STEP& b = steps.back();
        b.p_job = &j;
        b.id.cluster = j.number;
        b.id.proc = r.number;
        b.id.from_host = from_host;
        b.name = r.name;
        b.status = r.state;
        b.step_mode = r.mode;
        b.dispatch_time = (time_t)r.dispatch;
        b.completion_date = (time_t)r.completion;
        b.completion_code = r.rc;
        b.psid = r.psid;
        // The step's machines: those of its nodes, each once.
        listed_.clear();
        for (const std::string& name : r.machines) {
            const std::string& listed = resolvedMachine(name);
            bool known = false;
            for (size_t k = 0; k < listed_.size() && !known; ++k)
                known = Machine::nameCompare(listed_[k].c_str(), listed.c_str()) == 0;
            if (!known) listed_.push_back(listed);
        }
        if (!listed_.empty()) b.first_machine = listed_.front();
        const int count = (int)listed_.size();
        b.machine_count = count;
        b.mpich_job = (r.vars_flags & STEPVARS_FLAG_MPICHJOB) ? 1 : 0;
        b.account = r.account;
        b.jobclass = r.job_class;
        b.group_name = r.group;
        b.image_size = r.image_size < 0 ? 0 : r.image_size;
        b.start_date = (time_t)r.start_date;
        b.cluster_option = r.cluster_option;
        b.flags = StepFlagBits(r.type, r.mode, r.flags, r.checkpointing, r.sharing, r.checkpoint, r.vars_flags);
    }
    return 1;
}

}  // namespace qvrq
