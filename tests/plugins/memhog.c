/* A plugin for the throttling tests that takes memory from the process allocator
 * on command and sends tracked-stream events, written against the public header.
 *
 * From Open to Close a thread of its own polls "<its own .so path>.cmd" for one
 * line "<sequence> <command> [<argument>]" and carries out each new sequence
 * number once, appending "<sequence> <answer>\n" to "<its own .so path>.out":
 *   alloc <bytes>  takes that many bytes in blocks of 64 MiB with malloc and never
 *                  touches them; answers "ok" or "failed"
 *   free           gives every block back; answers "ok"
 *   send           sends the start of a tracked stream (EVENT_ROUTE_0, type
 *                  0x01000100, streamStart 1, no payload) from id 0x4D454D48;
 *                  answers the callback's result code
 * The test writes the command file under another name and renames it, so a line
 * is never seen half written.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

#define MEMHOG_ID 0x4D454D48u
#define BLOCK_SIZE ((size_t)64 << 20)
#define MAX_BLOCKS 1024

static PI_EventCallback g_callback;
static pthread_t g_thread;
static int g_started;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_closing; /* g_lock */
static void *g_blocks[MAX_BLOCKS];
static size_t g_blockCount;

static void answer(unsigned long seq, const char *text)
{
    char line[128];
    const int len = snprintf(line, sizeof line, "%lu %s\n", seq, text);
    append_own_line("out", line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
}

static void release_all(void)
{
    while (g_blockCount > 0)
        free(g_blocks[--g_blockCount]);
}

static int take(unsigned long long bytes)
{
    while (bytes > 0) {
        size_t size = bytes < BLOCK_SIZE ? (size_t)bytes : BLOCK_SIZE;
        void *block;
        if (g_blockCount == MAX_BLOCKS)
            return 0;
        block = malloc(size);
        if (!block)
            return 0;
        g_blocks[g_blockCount++] = block;
        bytes -= size;
    }
    return 1;
}

static int send_tracked_start(void)
{
    _EventParmsIn in;
    _EventParmsOut out;
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    in.size = sizeof in;
    in.version = 1;
    in.sourceId = MEMHOG_ID;
    in.flags = EVENT_ROUTE_0;
    in.type = 0x01000100u;
    in.body[EVENT_BODY_STREAM_START] = 1;
    out.size = sizeof out;
    out.version = 1;
    out.result = 99;
    g_callback(&in, &out);
    return out.result;
}

static void run(unsigned long seq, const char *command, const char *argument)
{
    char text[32];
    if (!strcmp(command, "alloc")) {
        answer(seq, take(strtoull(argument, NULL, 0)) ? "ok" : "failed");
    } else if (!strcmp(command, "free")) {
        release_all();
        answer(seq, "ok");
    } else if (!strcmp(command, "send")) {
        snprintf(text, sizeof text, "%d", send_tracked_start());
        answer(seq, text);
    } else {
        answer(seq, "unknown");
    }
}

static void *poll_commands(void *arg)
{
    unsigned long done = 0;
    char name[4200];
    (void)arg;
    snprintf(name, sizeof name, "%s.cmd", own_path());
    pthread_mutex_lock(&g_lock);
    while (!g_closing) {
        struct timespec until;
        char line[256], command[32] = "", argument[64] = "";
        unsigned long seq = 0;
        FILE *f;
        pthread_mutex_unlock(&g_lock);
        f = fopen(name, "r");
        if (f) {
            if (fgets(line, sizeof line, f) && sscanf(line, "%lu %31s %63s", &seq, command, argument) >= 2 &&
                seq > done) {
                run(seq, command, argument);
                done = seq;
            }
            fclose(f);
        }
        pthread_mutex_lock(&g_lock);
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 10 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_nsec -= 1000000000;
            ++until.tv_sec;
        }
        if (!g_closing)
            pthread_cond_timedwait(&g_cond, &g_lock, &until);
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    own_path(); /* before the command thread asks for it */
    g_callback = in->callback;
    out->id = MEMHOG_ID;
    return 0;
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    (void)in;
    (void)out;
    g_started = pthread_create(&g_thread, NULL, poll_commands, NULL) == 0;
    return g_started ? 0 : ENOMEM;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    g_closing = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    if (g_started)
        pthread_join(g_thread, NULL);
    g_started = 0;
    release_all();
    return 0;
}
