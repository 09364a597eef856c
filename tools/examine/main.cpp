// zodvr-examine: what the service would make of a plugin file or of the plugin
// folders of a service directory, found out without starting the service.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "tools/examine/examine.h"

namespace {

const char kUsage[] =
    "Usage: zodvr-examine [--json] [--user=NAME | --strict] [--timeout=SECONDS] FILE.so | DIRECTORY\n"
    "\n"
    "FILE.so    whether the service would load this plugin: the file checks, the\n"
    "           dynamic loader's answer, the entry points, and what Load reports and\n"
    "           sends, with Load called in a child process\n"
    "DIRECTORY  a service directory (the one holding plugins/ and protected-plugins/):\n"
    "           the load order of both folders, what would fail and why, duplicate\n"
    "           ids and the table the service would open, as the service decides\n"
    "\n"
    "The answers are those of a service running as this tool's user. Run as root or\n"
    "as a system account (a uid below UID_MIN of /etc/login.defs, 1000 without it),\n"
    "the service refuses a plugin unless the file and every folder from the service\n"
    "directory down to it, links followed, belong to root or to its own user and are\n"
    "writable by neither group nor others.\n"
    "\n"
    "  --json             print JSON for scripts\n"
    "  --user=NAME        answer for a service running as the account NAME\n"
    "  --strict           answer for a service running as root\n"
    "  --timeout=SECONDS  how long one plugin may take before it counts as hung\n"
    "                     (default 10)\n"
    "  --quarantine=N     the service's --quarantine: a plugin blamed by N crash\n"
    "                     records in DIRECTORY/crashes is quarantined (default 3,\n"
    "                     as the shipped units say; 0: never)\n"
    "  -h, --help         show this text\n"
    "\n"
    "Exit status: 0 when nothing would fail, 1 when something would or DIRECTORY is\n"
    "no service directory, 2 for a wrong command line.\n";

int Usage(const char* problem)
{
    fprintf(stderr, "zodvr-examine: %s\n%s", problem, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    zoexamine::Options options;
    options.account = zoexamine::OwnAccount();
    std::string target, accountOption;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--strict" || arg.compare(0, 7, "--user=") == 0) {
            if (!accountOption.empty() && accountOption != arg)
                return Usage(("one account only: " + accountOption + " and " + arg).c_str());
            accountOption = arg;
            const std::string name = arg == "--strict" ? "root" : arg.substr(7);
            if (!zoexamine::NamedAccount(name, options.account)) {
                fprintf(stderr, "zodvr-examine: no such user: %s\n", name.c_str());
                return 2;
            }
        } else if (arg.compare(0, 10, "--timeout=") == 0) {
            char* end = nullptr;
            const double seconds = strtod(arg.c_str() + 10, &end);
            if (end == arg.c_str() + 10 || *end || !(seconds > 0) || seconds > 86400)
                return Usage(("not a number of seconds: " + arg).c_str());
            options.timeoutMs = static_cast<long>(seconds * 1000);
        } else if (arg.compare(0, 13, "--quarantine=") == 0) {
            char* end = nullptr;
            const long n = strtol(arg.c_str() + 13, &end, 10);
            if (end == arg.c_str() + 13 || *end || n < 0)
                return Usage(("not a number of records: " + arg).c_str());
            options.quarantine = static_cast<unsigned>(n);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage(("unknown option " + arg).c_str());
        } else if (!target.empty()) {
            return Usage("one file or directory only");
        } else {
            target = arg;
        }
    }
    if (target.empty())
        return Usage("no file or directory given");
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return zoexamine::ExamineDirectory(target, options);
    return zoexamine::ExamineFile(target, options);
}
