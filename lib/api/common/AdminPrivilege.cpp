/*
 * Switches the process between the caller's uid and root, and tells whether the caller is a named
 * administrator. The saved uid is the state that the functions share: begin() parks root there,
 * ReservedBindHold takes it back for its lifetime, and dropForGood() ends that for a caller who is
 * not root.
 */
#include "AdminPrivilege.h"

#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "ConfigKeywords.h"

namespace AdminPrivilege {

namespace {

uid_t savedUid() {
    uid_t r, e, s;
    if (::getresuid(&r, &e, &s) != 0) return (uid_t)-1;
    return s;
}

}  // namespace

void begin() {
    uid_t r, e, s;
    if (::getresuid(&r, &e, &s) != 0) return;
    if (r != 0 && (e == 0 || s == 0)) (void)::setresuid(r, r, 0);
}

bool canVouch() { return ::geteuid() == 0 || savedUid() == 0; }

bool dropForGood() {
    uid_t r = ::getuid();
    // All three uids are set, since a saved uid of 0 would let the process become root again;
    // reading them back confirms the change.
    if (::setresuid(r, r, r) != 0) return false;
    uid_t rr, e, s;
    return ::getresuid(&rr, &e, &s) == 0 && rr == r && e == r && s == r;
}

string invokingUser() {
    std::vector<char> buf(16384);
    struct passwd pw, *found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return string();
    return string(found->pw_name);
}

namespace {

bool listed(const Vector<string>& admins, const string& user) {
    if (user.empty()) return false;
    for (int i = 0; i < admins.size(); ++i)
        if (strcmp(const_cast<Vector<string>&>(admins)[i].c_str(), user.c_str()) == 0) return true;
    return false;
}

}  // namespace

int localAdministratorCheck(const ConfigSettings* s) {
    if (!s) return -1;
    if (s->quov_admin.size() == 0 || const_cast<Vector<string>&>(s->quov_admin)[0].empty()) return -2;
    const char* login = getenv("LOGNAME");
    if (!login || !*login) login = getenv("USER");
    if (login && *login && listed(s->quov_admin, string(login))) return 0;
    return listed(s->quov_admin, invokingUser()) ? 0 : -3;
}

ReservedBindHold::ReservedBindHold() : before_(::geteuid()), raised_(false) {
    // raised_ is set only when this hold changed the uid, so a nested hold or a run by root
    // restores nothing.
    if (before_ != 0 && savedUid() == 0) raised_ = ::seteuid(0) == 0;
}

ReservedBindHold::~ReservedBindHold() {
    if (raised_) (void)::seteuid(before_);
}

}  // namespace AdminPrivilege
