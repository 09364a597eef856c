/* Not a plugin: preloaded into the service, it makes libdaemon's signal pipe
 * unavailable, as when the process has run out of file descriptors. */
#define _GNU_SOURCE
#include <errno.h>

#include "test_plugin.h"

EXPORT int daemon_signal_init(int s, ...)
{
    (void)s;
    errno = EMFILE;
    return -1;
}
