#include "plugins/trust_rule.h"

#include <errno.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace {

const uid_t kDefaultFirstUserUid = 1000;

}  // namespace

namespace zo {

const char kLoginDefs[] = "/etc/login.defs";

uid_t FirstUserUid(const char* loginDefs)
{
    std::ifstream file(loginDefs);
    uid_t first = kDefaultFirstUserUid;
    std::string line;
    // As the shadow tools read the file: "NAME value" lines, "#" comments, and a
    // later setting of a name replaces an earlier one.
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string name, value;
        if (!(words >> name >> value) || name != "UID_MIN")
            continue;
        errno = 0;
        char* end = nullptr;
        const unsigned long number = strtoul(value.c_str(), &end, 0);
        const bool valid = errno == 0 && *end == '\0' && value[0] != '-' && number == static_cast<uid_t>(number);
        first = valid ? static_cast<uid_t>(number) : kDefaultFirstUserUid;
    }
    return first;
}

bool ChecksTrust(uid_t uid, uid_t firstUserUid) { return uid == 0 || uid < firstUserUid; }

TrustRule ServiceTrust(uid_t uid, const std::string& serviceDirectory, uid_t firstUserUid)
{
    TrustRule rule;
    rule.checked = ChecksTrust(uid, firstUserUid);
    rule.user = uid;
    rule.serviceDirectory = serviceDirectory;
    return rule;
}

}  // namespace zo
