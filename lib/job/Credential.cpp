/*
 * Carries a user's name, group and ids as attributes and switches the process to that user.
 * setUserEuid looks up the account, fills in the ids and groups and changes only the effective
 * ids; setGroups then installs the supplementary groups, and setProcessCredentials changes all ids
 * for good. For a user other than root, setGroups must come before setProcessCredentials, because
 * root cannot be regained afterwards. The steps return 0 or a CRED_ code and leave the error
 * number in failed_errno_ for errorMsg.
 */
#include "Credential.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "Dprintf.h"
#include "PasswdLookup.h"
#include "QvStream.h"

#define CRED_FIELD(member) [](Credential* c) -> void* { return &c->member; }

const qv_job::Attr<Credential>* Credential::attrs(int& n) {
    using namespace qv_job;
    // Encode, decode and fetch all work from this table; each kind must match the type of its
    // member.
    static const Attr<Credential> table[] = {
        {QV_VarCredentialUserName, K_STRING, CRED_FIELD(_user_name)},
        {QV_VarCredentialUid, K_INT, CRED_FIELD(_uid)},
        {QV_VarCredentialGroupName, K_STRING, CRED_FIELD(_group_name)},
        {QV_VarCredentialGid, K_INT, CRED_FIELD(_gid)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef CRED_FIELD

// -1 means the id is not known; setProcessCredentials refuses to run while either id is negative.
Credential::Credential() : _uid(-1), _gid(-1) {}

Credential::Credential(const string& user, int uid, const string& group, int gid)
    : _user_name(user), _group_name(group), _uid(uid), _gid(gid) {}

Credential::~Credential() {}

int Credential::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<Credential>* t = attrs(n);
    return qv_job::encodeAttrs(s, this, t, n) && Context::encode(s);
}

int Credential::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<Credential>* t = attrs(n);
    const qv_job::Attr<Credential>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int Credential::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* Credential::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<Credential>* t = attrs(n);
    const qv_job::Attr<Credential>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

// ---------------------------------------------------------------- running as the user

void Credential::lookupGroups() {
    groups_.clear();
    if (_gid < 0) return;
    // The groups of a name belong to that name's user only: a name that is
    // not the user of this uid brings no groups of its own.
    bool same_user = false;
    if (!_user_name.empty()) {
        struct passwd pw;
        std::vector<char> buf;
        // The lookup must succeed and give this very uid; otherwise the loop below is skipped and
        // only the primary group is used.
        same_user = getpwnam_qv(_user_name.c_str(), &pw, buf) == 0 && (int)pw.pw_uid == _uid;
    }
    int n = 32;
    for (int attempt = 0; attempt < 4 && same_user; ++attempt) {
        std::vector<gid_t> g((size_t)n);
        int got = n;
        // A negative result means the array was too small. With room for 32 and 40 groups, glibc
        // sets got to 40 and the next attempt fits; if got did not grow, the size is doubled.
        if (getgrouplist(_user_name.c_str(), (gid_t)_gid, g.data(), &got) >= 0) {
            g.resize((size_t)got);
            groups_ = g;
            return;
        }
        n = got > n ? got : n * 2;
    }
    // Reached when the name does not match the uid or four attempts were not enough.
    groups_.assign(1, (gid_t)_gid);
}

namespace {

// While only the effective uid is the user's (after setUserEuid), root is
// taken back for a call that needs it, and given up again after it.
class RootForCall {
public:
    RootForCall() : euid_(::geteuid()), egid_(::getegid()) {
        uid_t r, e, saved;
        // Root is taken back only when the effective uid is not 0 but the saved one is. Otherwise
        // regained_ stays false and the destructor changes nothing.
        if (euid_ != 0 && ::getresuid(&r, &e, &saved) == 0 && saved == 0) regained_ = ::seteuid(0) == 0;
    }
    ~RootForCall() {
        if (!regained_) return;
        // The calls below can change errno, so the value from the guarded call is put back at the
        // end.
        int saved_errno = errno;
        // The group goes first, while the effective uid is still 0.
        if (::setegid(egid_) != 0 || ::seteuid(euid_) != 0) {
            // Cannot happen for a process whose saved uid is 0; stay safe.
            ::_exit(1);
        }
        errno = saved_errno;
    }
    RootForCall(const RootForCall&) = delete;
    RootForCall& operator=(const RootForCall&) = delete;

private:
    uid_t euid_;
    gid_t egid_;
    bool regained_ = false;
};

}  // namespace

int Credential::setUserEuid() {
    // Cleared first, so an early return does not leave an account from a previous call marked as
    // present.
    have_account_ = false;
    // Both the real and the effective uid must be 0, so a second call after a successful one is
    // refused until root is effective again.
    if (::getuid() != 0 || ::geteuid() != 0) {
        failed_errno_ = EPERM;
        return CRED_NOT_PRIVILEGED;
    }
    int rc = getpwnam_qv(_user_name.c_str(), &account_, account_buf_);
    if (rc != 0) {
        // The lookup returns its error number, which is kept instead of errno.
        failed_errno_ = rc;
        return CRED_UNKNOWN_USER;
    }
    // A uid already set must equal the account's: 500 against 501 is a mismatch. A negative uid
    // accepts whatever the account has.
    if (_uid >= 0 && (uid_t)_uid != account_.pw_uid) {
        failed_errno_ = EPERM;
        return CRED_UID_MISMATCH;
    }
    // Either id being 0 is enough to refuse, and this is decided before any id is stored or
    // changed.
    if (account_.pw_uid == 0 || account_.pw_gid == 0) {
        failed_errno_ = EPERM;
        return CRED_ROOT_REFUSED;
    }
    // The account's ids replace those held, including a group id that was set differently.
    _uid = (int)account_.pw_uid;
    _gid = (int)account_.pw_gid;
    have_account_ = true;
    // Must follow the two assignments, since the lookup compares with _uid and starts from _gid.
    lookupGroups();
    // The group is changed before the user, because without an effective uid of 0 the process may
    // not take an arbitrary group.
    if (::setegid((gid_t)_gid) != 0) {
        failed_errno_ = errno;
        return CRED_GID_FAILED;
    }
    if (::seteuid((uid_t)_uid) != 0) {
        failed_errno_ = errno;
        return CRED_UID_FAILED;
    }
    return 0;
}

int Credential::setCredentials(string& second) {
    second = string();
    return 0;
}

void Credential::mailMsg(const string&, string& text) { text = string(); }

int Credential::setGroups() {
    if (_gid < 0) {
        failed_errno_ = EINVAL;
        return CRED_GROUPS_FAILED;
    }
    std::vector<gid_t> one(1, (gid_t)_gid);
    // Without a group list the primary group alone is installed, which also replaces the groups
    // inherited from the caller.
    const std::vector<gid_t>& g = groups_.empty() ? one : groups_;
    // Lasts until the method returns, so setgroups runs as root and the effective ids are restored
    // on success and failure alike.
    RootForCall root;
    if (::setgroups(g.size(), g.data()) != 0) {
        failed_errno_ = errno;
        return CRED_GROUPS_FAILED;
    }
    return 0;
}

int Credential::setProcessCredentials(int flags) {
    if (_gid < 0 || _uid < 0) {
        failed_errno_ = EINVAL;
        return _gid < 0 ? CRED_GID_FAILED : CRED_UID_FAILED;
    }
    {
        // After setUserEuid only the effective ids are the user's: root is
        // taken back for the switch (the saved uid is still 0).
        uid_t r, e, saved;
        // Fails only when root could be taken back but seteuid refused; in the other cases the
        // calls below decide.
        if (::geteuid() != 0 && ::getresuid(&r, &e, &saved) == 0 && saved == 0 && ::seteuid(0) != 0) {
            failed_errno_ = errno;
            return CRED_UID_FAILED;
        }
    }
    // Real, effective and saved ids are all set, so no saved id is left to return to. The group
    // comes first because setting the uid gives up the right to change it.
    if (::setresgid((gid_t)_gid, (gid_t)_gid, (gid_t)_gid) != 0) {
        failed_errno_ = errno;
        return CRED_GID_FAILED;
    }
    if (::setresuid((uid_t)_uid, (uid_t)_uid, (uid_t)_uid) != 0) {
        failed_errno_ = errno;
        return CRED_UID_FAILED;
    }
    // Tests the drop by trying to become root again: success of setuid(0) means the privileges are
    // still there. Skipped for uid 0, where it would succeed anyway.
    if (_uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) {
        failed_errno_ = EPERM;
        return CRED_NOT_DROPPED;
    }
    if (flags & SET_LOGIN) {
        // Every id is the user's, and no group but the user's is left.
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != (uid_t)_uid ||
            eu != (uid_t)_uid || su != (uid_t)_uid || rg != (gid_t)_gid || eg != (gid_t)_gid || sg != (gid_t)_gid) {
            failed_errno_ = EPERM;
            return CRED_NOT_DROPPED;
        }
        gid_t now[256];
        // A process with more than 256 groups makes getgroups fail, which counts as a failure
        // here.
        int n = ::getgroups(256, now);
        if (n < 0) {
            failed_errno_ = errno;
            return CRED_GROUPS_FAILED;
        }
        std::vector<gid_t> one(1, (gid_t)_gid);
        const std::vector<gid_t>& mine = groups_.empty() ? one : groups_;
        for (int i = 0; i < n; ++i) {
            // The primary group is accepted even if the list lacks it. With groups {100, 4} in the
            // process and {100} expected, 4 is not found and the switch fails.
            bool found = now[i] == (gid_t)_gid;
            for (gid_t g : mine) found = found || g == now[i];
            if (!found) {
                failed_errno_ = EPERM;
                return CRED_GROUPS_FAILED;
            }
        }
    }
    return 0;
}

// Each phrase fits between "Unable to" and "user": CRED_GID_FAILED reads "Unable to set the group
// id of user ...". The error number is the last one recorded, so call this before another step can
// overwrite it.
void Credential::errorMsg(int rc, const string& cmd, string& text) {
    const char* what = "";
    switch (rc) {
    case CRED_GROUPS_FAILED: what = "set the supplementary groups of"; break;
    case CRED_GID_FAILED: what = "set the group id of"; break;
    case CRED_UID_FAILED: what = "set the user id of"; break;
    case CRED_NOT_DROPPED: what = "give up the privileges of root for"; break;
    case CRED_UNKNOWN_USER: what = "find on this machine"; break;
    case CRED_UID_MISMATCH: what = "match the user id of this machine's"; break;
    case CRED_ROOT_REFUSED: what = "run as root or in root's group as"; break;
    case CRED_NOT_PRIVILEGED: what = "change identity without root to"; break;
    default: what = "run as"; break;
    }
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "%s: Unable to %s user %s (uid %d, gid %d). errno=%d [%s].\n", cmd.c_str(),
                 what, _user_name.c_str(), _uid, _gid, failed_errno_, strerror(failed_errno_));
}
