#include "AdminPrivilege.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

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

ReservedBindHold::ReservedBindHold() : before_(::geteuid()), raised_(false) {
    if (before_ != 0 && savedUid() == 0) raised_ = ::seteuid(0) == 0;
}

ReservedBindHold::~ReservedBindHold() {
    if (raised_) (void)::seteuid(before_);
}

}  // namespace AdminPrivilege
