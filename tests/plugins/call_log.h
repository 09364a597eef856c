/* The call log shared by the test plugins: each copy appends one line per call to
 * "<its own .so path>.log":
 *   <Entry> tid=<n> lwp=<n> in=<hex of the input record> out=<hex of the output record> [payload=<hex>]
 * (tid: the calling thread's pthread id, lwp: its system id) and the release request they send for a buffer they kept, logged as "Released".
 */
#ifndef ZO_TEST_CALL_LOG_H
#define ZO_TEST_CALL_LOG_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

static void hex(char *dst, const void *src, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *p = (const uint8_t *)src;
    size_t i;
    for (i = 0; i < n; ++i) {
        dst[2 * i] = digits[p[i] >> 4];
        dst[2 * i + 1] = digits[p[i] & 15];
    }
    dst[2 * n] = 0;
}

/* One whole line per call; see append_own_line. */
static void record(const char *entry, const void *in, size_t inSize, const void *out, size_t outSize,
                   const void *payload, size_t payloadSize)
{
    size_t cap = 128 + 2 * (inSize + outSize + payloadSize);
    char *line = (char *)malloc(cap);
    size_t len;
    if (!line)
        return;
    len = (size_t)snprintf(line, cap, "%s tid=%lu lwp=%ld in=", entry, (unsigned long)pthread_self(),
                           (long)syscall(SYS_gettid));
    hex(line + len, in, inSize);
    len += 2 * inSize;
    len += (size_t)snprintf(line + len, cap - len, " out=");
    hex(line + len, out, outSize);
    len += 2 * outSize;
    if (payload) {
        len += (size_t)snprintf(line + len, cap - len, " payload=");
        hex(line + len, payload, payloadSize);
        len += 2 * payloadSize;
    }
    line[len++] = '\n';
    append_own_line("log", line, len);
    free(line);
}

/* Gives back the reference of owner id on buffer and logs the request with the
 * core's answer; the result starts as a value the core must overwrite. Inline, so
 * that plugins which keep no buffer need not use it. */
static inline void release_and_record(PI_EventCallback callback, uint32_t id, void *buffer)
{
    _EventParmsIn ev = new_event();
    _EventParmsOut res;
    ev.payload = buffer;
    ev.sourceId = id;
    ev.flags = EVENT_RELEASE;
    res.size = sizeof res;
    res.version = 1;
    res.result = 0x7eadbeef;
    callback(&ev, &res);
    record("Released", &ev, sizeof ev, &res, sizeof res, NULL, 0);
}

#endif
