// Password database look-ups that do not give up on long entries: the
// buffer starts small and grows while the look-up answers ERANGE.
#ifndef QV_PASSWDLOOKUP_H
#define QV_PASSWDLOOKUP_H

#include <pwd.h>
#include <sys/types.h>

#include <vector>

// 0 and `pw` filled (its texts point into `buf`) when `name` is a user;
// ENOENT when it is none; another error number when the look-up failed.
int getpwnam_qv(const char* name, struct passwd* pw, std::vector<char>& buf, size_t initial = 128);
int getpwuid_qv(uid_t uid, struct passwd* pw, std::vector<char>& buf, size_t initial = 128);

#endif
