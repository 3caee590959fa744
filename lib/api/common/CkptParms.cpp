/*
 * Routes checkpoint orders as attribute ids with values, and picks the newer of two checkpoint
 * files. Each encode() writes its base class's attributes first, and each decode() handles its own
 * ids and passes the others to its base, so both must agree on the ids and the value types. The
 * derived class also holds a counted reference on a credential, changed only through its setter.
 * registerType() gives the context factory the allocators for both types.
 */
#include "CkptParms.h"

#include <sys/stat.h>

#include <mutex>

#include "ContextFactory.h"
#include "Credential.h"
#include "JobRoute.h"
#include "QvAttrRoute.h"
#include "QvStream.h"

QvLimit::QvLimit(int t) : type(t), label(t == LIMIT_CKPT_TIME ? "ckpt_time" : "limit"), soft(-1), hard(-1) {}

// ---------------------------------------------------------------- CkptParms

CkptParms::CkptParms() : CmdParms(CMD_FROM_USER), ckpt_type(CKPT_AND_CONTINUE), limit(LIMIT_CKPT_TIME) {}

CkptParms::~CkptParms() {}

const char* CkptParms::ckptTypeName(int type) {
    static const char* const names[] = {"CKPT_NONE",    "CKPT_AND_CONTINUE", "CKPT_AND_TERMINATE", "CKPT_AND_HOLD",
                                        "CKPT_AND_VACATE", "CKPT_AND_FLUSH", "CKPT_ABORT"};
    // The enum value is the index into the table, so a new type needs its name at the same
    // position and a new upper bound here: 4 gives "CKPT_AND_VACATE", 7 or -1 gives "UNKNOWN".
    return type >= 0 && type <= CKPT_ABORT ? names[type] : "UNKNOWN";
}

int CkptParms::encode(QvStream& s) {
    using namespace qv_attr;
    return CmdParms::encode(s) && putString(s, QV_VarCkptParmsStepId, step_id) &&
           putString(s, QV_VarCkptParmsRequestingMachine, requesting_machine) &&
           putInt(s, QV_VarCkptParmsType, ckpt_type) && putInt64(s, QV_VarCkptParmsLimitSoft, limit.soft) &&
           putInt64(s, QV_VarCkptParmsLimitHard, limit.hard);
}

int CkptParms::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarCkptParmsStepId: return getString(s, id, step_id);
    case QV_VarCkptParmsRequestingMachine: return getString(s, id, requesting_machine);
    case QV_VarCkptParmsType: return getInt(s, id, ckpt_type);
    case QV_VarCkptParmsLimitSoft: return getInt64(s, id, limit.soft);
    case QV_VarCkptParmsLimitHard: return getInt64(s, id, limit.hard);
    default: return CmdParms::decode(id, s);
    }
}

// ---------------------------------------------------------------- HarluneCkptParms

HarluneCkptParms::HarluneCkptParms() : soft_limit(0), ckpt_time_limit(LIMIT_CKPT_TIME), _credential(nullptr) {}

// Setting null drops the reference still held, if there is one.
HarluneCkptParms::~HarluneCkptParms() { credential(nullptr); }

void HarluneCkptParms::credential(Credential* c) {
    // The new reference is taken before the old one is dropped; otherwise setting the credential
    // already held could free it in between.
    if (c) c->get_ref(__PRETTY_FUNCTION__);
    if (_credential) _credential->rel_ref(__PRETTY_FUNCTION__);
    _credential = c;
}

int HarluneCkptParms::encode(QvStream& s) {
    using namespace qv_attr;
    if (!CkptParms::encode(s) || !putString(s, QV_VarHarluneCkptParmsJobId, harlune_job_id) ||
        !putString(s, QV_VarHarluneCkptParmsCkptDir, ckpt_dir) ||
        !putString(s, QV_VarHarluneCkptParmsJobManager, job_manager) ||
        !putInt(s, QV_VarHarluneCkptParmsSoftLimit, soft_limit) ||
        !putInt64(s, QV_VarHarluneCkptParmsLimitSoft, ckpt_time_limit.soft) ||
        !putInt64(s, QV_VarHarluneCkptParmsLimitHard, ckpt_time_limit.hard))
        return 0;
    // Without a credential not even its id is written, so a newly constructed receiver keeps its
    // null pointer. This still counts as success.
    if (!_credential) return 1;
    int id = QV_VarHarluneCkptParmsCredential;
    return s.route(id) && qv_job::putObject(s, _credential);
}

int HarluneCkptParms::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarHarluneCkptParmsJobId: return getString(s, id, harlune_job_id);
    case QV_VarHarluneCkptParmsCkptDir: return getString(s, id, ckpt_dir);
    case QV_VarHarluneCkptParmsJobManager: return getString(s, id, job_manager);
    case QV_VarHarluneCkptParmsSoftLimit: return getInt(s, id, soft_limit);
    case QV_VarHarluneCkptParmsLimitSoft: return getInt64(s, id, ckpt_time_limit.soft);
    case QV_VarHarluneCkptParmsLimitHard: return getInt64(s, id, ckpt_time_limit.hard);
    case QV_VarHarluneCkptParmsCredential:
        // The second lambda goes through the setter, which takes a reference on the new credential
        // and releases one held from before.
        return qv_job::decodeNewInto<Credential>(
            s, id, QV_CredentialType, [] { return new Credential; }, [this](Credential* c) { credential(c); },
            __PRETTY_FUNCTION__);
    default: return CkptParms::decode(id, s);
    }
}

static Context* allocCkptParms() { return new CkptParms; }
static Context* allocHarluneCkptParms() { return new HarluneCkptParms; }

void HarluneCkptParms::registerType() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A type that already has an allocator keeps it, and call_once makes a concurrent caller
        // wait until both checks are done.
        if (!ContextFactory::allocator(QV_CkptParmsType))
            ContextFactory::add_context_allocator(QV_CkptParmsType, allocCkptParms);
        if (!ContextFactory::allocator(QV_HarluneCkptParmsType))
            ContextFactory::add_context_allocator(QV_HarluneCkptParmsType, allocHarluneCkptParms);
    });
}

// Both paths are built here, so that harluneCkptTagOf() has no strings to allocate and keeps to
// stat calls.
int getHarluneCkptTag(const string& dir) {
    string f0 = dir + "/ckpt_0";
    string f1 = dir + "/ckpt_1";
    return harluneCkptTagOf(f0.c_str(), f1.c_str());
}

int harluneCkptTagOf(const char* file0, const char* file1) {
    struct stat s0, s1;
    // Without ckpt_1 the tag is 0 whether or not ckpt_0 exists, so 0 is also the answer for an
    // empty directory. A stat that fails for another reason counts as a missing file too.
    if (::stat(file1, &s1) != 0) return 0;
    if (::stat(file0, &s0) != 0) return 1;
    // Whole seconds decide and nanoseconds count only on a tie: ckpt_1 at 101 s + 5 ns against
    // ckpt_0 at 100 s + 900 ns gives 1, where the nanoseconds alone would give 0.
    if (s1.st_mtim.tv_sec != s0.st_mtim.tv_sec) return s1.st_mtim.tv_sec > s0.st_mtim.tv_sec ? 1 : 0;
    // Equal times give 0, since ckpt_1 has to be strictly newer.
    return s1.st_mtim.tv_nsec > s0.st_mtim.tv_nsec ? 1 : 0;
}
