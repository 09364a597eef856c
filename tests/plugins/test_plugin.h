/* What every test plugin shares: a short name for the export macro, the plugin's own
 * file path and the reader of its configuration "<own path>.conf". C99 or C++, libc
 * only. dladdr is a GNU extension, so a C plugin defines _GNU_SOURCE before its first
 * include.
 */
#ifndef ZO_TEST_PLUGIN_H
#define ZO_TEST_PLUGIN_H

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zodvr/plugin.h"

/* The tree's test plugins name the header's export macro shorter. */
#define EXPORT ZO_PLUGIN_EXPORT

/* The path the core loaded this plugin from, "" when dladdr cannot tell. The first
 * call fills it, so a plugin makes that call in Load, before threads of its own. */
static inline const char *own_path(void)
{
    static char path[4096];
    Dl_info info;
    if (!path[0] && dladdr(path, &info) && info.dli_fname) /* path lies in this library */
        snprintf(path, sizeof path, "%s", info.dli_fname);
    return path;
}

/* An event record with every field zero but its size and version words. */
static inline _EventParmsIn new_event(void)
{
    _EventParmsIn ev;
    memset(&ev, 0, sizeof ev);
    ev.size = sizeof ev;
    ev.version = 1;
    return ev;
}

/* Writes text to "<own path>.<suffix>" through a temporary file renamed over it, so
 * that a test never reads half of it. */
static inline void write_own_file(const char *suffix, const char *text)
{
    char name[4200], temp[4300];
    FILE *f;
    snprintf(name, sizeof name, "%s.%s", own_path(), suffix);
    snprintf(temp, sizeof temp, "%s.tmp", name);
    f = fopen(temp, "w");
    if (!f)
        return;
    fputs(text, f);
    fclose(f);
    rename(temp, name);
}

/* Appends one whole line (len bytes, its line end included) to "<own path>.<suffix>".
 * A write the kernel cuts short is carried on from where it stopped, under a lock so
 * that no other line of this plugin lands inside it; a test reading the file while
 * this runs sees the line without its end and leaves it for the next read. */
static inline void append_own_line(const char *suffix, const char *line, size_t len)
{
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    char name[4200];
    int fd;
    snprintf(name, sizeof name, "%s.%s", own_path(), suffix);
    pthread_mutex_lock(&lock);
    fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        while (len > 0) {
            const ssize_t n = write(fd, line, len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            line += n;
            len -= (size_t)n;
        }
        close(fd);
    }
    pthread_mutex_unlock(&lock);
}

/* One key of a plugin's configuration file and where its value goes. */
enum config_kind {
    CONFIG_U32,    /* uint32_t: a C integer (0x.. for hex), as strtoul reads it */
    CONFIG_INT,    /* int: a signed C integer, as strtol reads it */
    CONFIG_STRING, /* char[size]: the rest of the line, cut to fit */
    CONFIG_LIST    /* uint32_t[size]: C integers separated by commas */
};

struct config_key {
    const char *name;
    enum config_kind kind;
    void *value;
    size_t size;     /* bytes of a string, most values of a list */
    unsigned *given; /* if not NULL: how many values the file gave (lists), else 1 */
};

/* Table entries; the conditional makes the compiler check the pointer's type. */
#define KEY_U32(name, p) {name, CONFIG_U32, (void *)(1 ? (p) : (uint32_t *)0), 1, NULL}
#define KEY_U32_GIVEN(name, p, given) {name, CONFIG_U32, (void *)(1 ? (p) : (uint32_t *)0), 1, (given)}
#define KEY_INT(name, p) {name, CONFIG_INT, (void *)(1 ? (p) : (int *)0), 1, NULL}
#define KEY_STRING(name, array) {name, CONFIG_STRING, (void *)(1 ? (array) : (char *)0), sizeof(array), NULL}
#define KEY_LIST(name, array, count) \
    {name, CONFIG_LIST, (void *)(1 ? (array) : (uint32_t *)0), sizeof(array) / sizeof((array)[0]), (count)}

/* Stores the value text of one line's key. */
static inline void config_set(const struct config_key *key, const char *text)
{
    unsigned count = 1;
    switch (key->kind) {
    case CONFIG_U32:
        *(uint32_t *)key->value = (uint32_t)strtoul(text, NULL, 0);
        break;
    case CONFIG_INT:
        *(int *)key->value = (int)strtol(text, NULL, 0);
        break;
    case CONFIG_STRING:
        snprintf((char *)key->value, key->size, "%.*s", (int)strcspn(text, "\r\n"), text);
        break;
    case CONFIG_LIST:
        for (count = 0; count < key->size;) {
            char *end;
            const unsigned long v = strtoul(text, &end, 0);
            if (end == text)
                break;
            ((uint32_t *)key->value)[count++] = (uint32_t)v;
            if (*end != ',')
                break;
            text = end + 1;
        }
        break;
    }
    if (key->given)
        *key->given = count;
}

/* Reads "<own path>.conf", lines "name=value", into the keys of the table; a line
 * without '=' (a blank line, a comment) or with a name not in the table is passed
 * over, and keys the file does not give keep what the plugin set before. */
static inline void read_own_config(const struct config_key *keys, size_t count)
{
    char name[4200], line[512];
    FILE *f;
    snprintf(name, sizeof name, "%s.conf", own_path());
    f = fopen(name, "r");
    if (!f)
        return;
    while (fgets(line, sizeof line, f)) {
        char *eq = strchr(line, '=');
        size_t i;
        if (!eq)
            continue;
        *eq = 0;
        for (i = 0; i < count; ++i) {
            if (!strcmp(line, keys[i].name))
                config_set(&keys[i], eq + 1);
        }
    }
    fclose(f);
}

#define READ_OWN_CONFIG(table) read_own_config((table), sizeof(table) / sizeof((table)[0]))

#endif
