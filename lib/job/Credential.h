// Credential: the user a job runs for: user name and id, group name and id.
// Routed as its attributes (the user name first); the fast path is the same
// attribute body without the type id.
#ifndef QV_CREDENTIAL_H
#define QV_CREDENTIAL_H

#include <pwd.h>
#include <sys/types.h>

#include <vector>

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"

class Credential : public Context {
public:
    Credential();
    Credential(const string& user, int uid, const string& group, int gid);
    ~Credential() override;

    QV_Type sub_type() override { return QV_CredentialType; }
    const char* type_name() const override { return "Credential"; }

    const string& userName() const { return _user_name; }
    void userName(const string& v) { _user_name = v; }
    const string& groupName() const { return _group_name; }
    void groupName(const string& v) { _group_name = v; }
    int uid() const { return _uid; }
    void uid(int v) { _uid = v; }
    int gid() const { return _gid; }
    void gid(int v) { _gid = v; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new Credential; }

    // Running a child as this user. lookupGroups runs in the parent before
    // the fork (it reads the group database); setGroups and
    // setProcessCredentials run in the child and only make system calls.
    // Each returns 0, or a failure code for errorMsg.
    enum {
        CRED_GROUPS_FAILED = 1,
        CRED_GID_FAILED = 2,
        CRED_UID_FAILED = 3,
        CRED_NOT_DROPPED = 4,
        CRED_UNKNOWN_USER = 5,   // the name is no user of this machine
        CRED_UID_MISMATCH = 6,   // this machine's user of the name has another uid
        CRED_ROOT_REFUSED = 7,   // the user is root, or its primary group is 0
        CRED_NOT_PRIVILEGED = 8  // the calling process is not root
    };
    // The user's supplementary groups by name and primary group; the primary
    // group alone when the user is not in the group database.
    // Names that are not this uid's user in the password database get the
    // primary group alone.
    void lookupGroups();
    const std::vector<gid_t>& groups() const { return groups_; }
    // Sets the supplementary groups; after setUserEuid it takes root back
    // for the call and gives it up again.
    int setGroups();
    // The real, effective and saved group and user ids become the user's;
    // a failure, or root that can still be regained, is reported. Flag 256
    // (SET_LOGIN) also makes the user's login group the process group id
    // and checks that no group is left but the user's own, the form
    // a process that executes a program as the user asks for.
    enum { SET_LOGIN = 256 };
    int setProcessCredentials(int flags);
    // The first step of becoming this user in a root process: the user's
    // entry is taken by the credential's name from the password database,
    // its uid must be the carried one (when one is carried), neither it nor
    // its primary group may be root's, the groups are looked up (while
    // still root) and the effective uid and gid become the user's; the real
    // and saved ids stay root's, so that setGroups and
    // setProcessCredentials can still finish the switch. Only a process
    // whose real and effective uid are 0 may do it. The credential's uid
    // and gid become the entry's.
    int setUserEuid();
    // What a credential carries beyond the ids (tokens to forward); this
    // one carries none: 0, and `second` is left empty.
    int setCredentials(string& second);
    // The notice of the last setCredentials for the program `cmd` (replaces
    // `text`); empty when there is nothing to tell.
    void mailMsg(const string& cmd, string& text);
    // The user's entry of setUserEuid (home directory, shell); null before.
    const struct passwd* account() const { return have_account_ ? &account_ : nullptr; }
    // The message of a failure code for the program `cmd` (replaces `text`).
    void errorMsg(int rc, const string& cmd, string& text);

private:
    static const qv_job::Attr<Credential>* attrs(int& n);

    string _user_name;
    string _group_name;
    int _uid;
    int _gid;
    std::vector<gid_t> groups_;
    int failed_errno_ = 0;
    struct passwd account_ {};
    std::vector<char> account_buf_;
    bool have_account_ = false;
};

#endif
