/* A plugin that writes to pipes whose reader has gone, from Open on the main thread
 * and from its worker, and starts a program that sends itself SIGPIPE. It appends
 * what it saw to "<its own .so path>.log", one line each:
 *   Open errno=<n>             the error of Open's write (0 when it succeeded)
 *   Worker errno=<n>           the same for the worker's write
 *   Program signal=<n>         the program ended by signal n (exit=<n> otherwise)
 * A service that dies of SIGPIPE writes neither errno line. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zodvr/plugin.h"
#include "test_plugin.h"

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_closed;
/* Held while a pipe of write_to_broken_pipe exists and while run_program forks: a
 * program that inherited the pipe's reading end would keep a reader, and the write
 * would succeed. */
static pthread_mutex_t g_forkLock = PTHREAD_MUTEX_INITIALIZER;

static void note(const char *line)
{
    if (own_path()[0])
        append_own_line("log", line, strlen(line));
}

/* Writes one byte into a pipe whose reading end is already closed. */
static void write_to_broken_pipe(const char *who)
{
    char line[64];
    int fds[2];
    int error = 0;
    pthread_mutex_lock(&g_forkLock);
    if (pipe(fds) != 0) {
        pthread_mutex_unlock(&g_forkLock);
        return;
    }
    close(fds[0]);
    if (write(fds[1], "x", 1) < 0)
        error = errno;
    close(fds[1]);
    pthread_mutex_unlock(&g_forkLock);
    snprintf(line, sizeof line, "%s errno=%d\n", who, error);
    note(line);
}

/* A program started by a plugin ends on SIGPIPE as it would anywhere else. */
static void run_program(void)
{
    char line[64];
    int status = 0;
    pid_t pid;
    pthread_mutex_lock(&g_forkLock);
    pid = fork();
    if (pid != 0)
        pthread_mutex_unlock(&g_forkLock);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "kill -s PIPE $$", (char *)NULL);
        _exit(127);
    }
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return;
    if (WIFSIGNALED(status))
        snprintf(line, sizeof line, "Program signal=%d\n", WTERMSIG(status));
    else
        snprintf(line, sizeof line, "Program exit=%d\n", WEXITSTATUS(status));
    note(line);
}

EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out)
{
    (void)in;
    own_path(); /* before Open and the worker ask for it */
    out->id = 0x5049;
    out->wantsWorker = 1;
    return 0;
}

EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out)
{
    (void)in;
    (void)out;
    write_to_broken_pipe("Open");
    run_program();
    return 0;
}

EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&g_lock);
    g_closed = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out)
{
    (void)out;
    if (in->code != IOCTL_WORKER_THREAD)
        return 0;
    write_to_broken_pipe("Worker");
    pthread_mutex_lock(&g_lock);
    while (!g_closed)
        pthread_cond_wait(&g_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
    return 0;
}
