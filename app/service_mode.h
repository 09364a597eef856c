// The supervised run mode: in the foreground under a service manager such as
// systemd, which starts and stops it and keeps its log.
#pragma once

class dvrcore;

namespace zo {

// Logs to standard error (wxLogLines) and never reads standard input; starts the
// core, tells the service manager that it is ready and how many plugins loaded,
// serves until SIGINT, SIGTERM or SIGQUIT, and stops the core as the daemon does.
// The exit status: 0 after the stop, 1 when the core did not start.
int RunService(dvrcore& core);

}  // namespace zo
