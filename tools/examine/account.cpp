/*
 * Looks up an account by effective uid or by name, works out in Known whether its service checks
 * trust, and turns the result into a rule for the loader or a line for the report.
 */
#include "tools/examine/account.h"

#include <pwd.h>
#include <unistd.h>

namespace zoexamine {
namespace {

Account Known(uid_t uid, const char* name)
{
    Account account;
    account.uid = uid;
    // A uid without a passwd entry still gets a name: 1234 becomes "uid 1234".
    account.name = name ? name : "uid " + std::to_string(uid);
    account.trustChecked = zo::ChecksTrust(uid, zo::FirstUserUid());
    return account;
}

}  // namespace

Account OwnAccount()
{
    const uid_t uid = geteuid();
    const struct passwd* const entry = getpwuid(uid);
    return Known(uid, entry ? entry->pw_name : nullptr);
}

bool NamedAccount(const std::string& name, Account& account)
{
    const struct passwd* const entry = getpwnam(name.c_str());
    if (!entry)
        return false;
    // The entry lies in storage that a later getpw call may overwrite, so Known copies from it at
    // once.
    account = Known(entry->pw_uid, entry->pw_name);
    return true;
}

zo::TrustRule TrustFor(const Account& account, const std::string& serviceDirectory)
{
    zo::TrustRule rule;
    rule.checked = account.trustChecked;
    rule.user = account.uid;
    rule.serviceDirectory = serviceDirectory;
    return rule;
}

std::string TrustText(const Account& account)
{
    const std::string as = account.uid == 0 ? "as root" : "as " + account.name + ", uid " + std::to_string(account.uid);
    return std::string(account.trustChecked ? "yes" : "no") + " (" + as + ")";
}

}  // namespace zoexamine
