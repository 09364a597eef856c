// Whose plugin files the service trusts. A plugin runs with the service's rights, so
// when the service runs as root or as a system account a plugin that anybody else
// could have changed is refused: the file and every folder from the service
// directory down to it, links followed, must belong to root or to the service's own
// user and be writable by neither group nor others (as sshd's StrictModes). An
// ordinary user's service loads what it can read.
#pragma once

#include <sys/types.h>

#include <string>

namespace zo {

struct TrustRule {
    bool checked = false;  // owners and modes count
    uid_t user = 0;        // the account trusted beside root
    // Where the checks start. The folders above it are trusted as the service's own
    // files are: whoever can change them can change the service itself.
    std::string serviceDirectory;
};

// Where the system keeps the first uid of ordinary accounts.
extern const char kLoginDefs[];

// UID_MIN of a login.defs file; 1000 when the file cannot be read or sets no valid
// number.
uid_t FirstUserUid(const char* loginDefs = kLoginDefs);

// Whether the service running as uid checks owners and modes: as root, or as a
// system account (a uid below firstUserUid).
bool ChecksTrust(uid_t uid, uid_t firstUserUid);

// The rule for a service running as uid from serviceDirectory.
TrustRule ServiceTrust(uid_t uid, const std::string& serviceDirectory, uid_t firstUserUid = FirstUserUid());

}  // namespace zo
