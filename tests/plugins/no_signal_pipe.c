/* Not a plugin: preloaded into the service, it makes libdaemon's signal pipe
 * unavailable, as when the process has run out of file descriptors. */
#include <errno.h>

__attribute__((visibility("default"))) int daemon_signal_init(int s, ...)
{
    (void)s;
    errno = EMFILE;
    return -1;
}
