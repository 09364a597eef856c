// The account whose service the tool answers for, and the trust rule its service
// applies.
#pragma once

#include <sys/types.h>

#include <string>

#include "plugins/trust_rule.h"

namespace zoexamine {

struct Account {
    std::string name;
    uid_t uid = 0;
    bool trustChecked = false;  // its service checks owners and modes
};

// The account this tool runs as (its effective uid).
Account OwnAccount();
// The account of this name; false when the system knows none.
bool NamedAccount(const std::string& name, Account& account);

// The rule the account's service applies to plugins under serviceDirectory.
zo::TrustRule TrustFor(const Account& account, const std::string& serviceDirectory);

// "yes (as root)", "yes (as zodvr, uid 999)", "no (as alice, uid 1000)".
std::string TrustText(const Account& account);

}  // namespace zoexamine
