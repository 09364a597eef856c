/* What the end-to-end benchmark's sender and receiver plugins share: claiming the next copy's
 * id from its slot file in Load, and appending a result line to the file ZB_OUT names. */
#ifndef ZODVR_BENCH_E2E_COMMON_H
#define ZODVR_BENCH_E2E_COMMON_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zodvr/plugin.h"

/* Loading is sequential on the main thread: the slot file counts the copies loaded. Answers
 * this copy's slot, or -1 when the file cannot be read or written. */
static int e2e_claim_slot(const char *slot_file)
{
    char buf[32] = "";
    int slot;
    int fd = open(slot_file, O_RDWR);
    if (fd < 0 || read(fd, buf, sizeof buf - 1) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    slot = atoi(buf);
    snprintf(buf, sizeof buf, "%d\n", slot + 1);
    if (pwrite(fd, buf, strlen(buf), 0) < 0)
        slot = -1;
    close(fd);
    return slot;
}

/* Load's first step: the id of this copy, base plus its slot in the file the environment
 * variable slot_env names. 0, with out->error set, when the files are not there or usable. */
static int e2e_claim_id(const char *slot_env, uint32_t base, _LoadParmsOut *out, uint32_t *id)
{
    const char *slot = getenv(slot_env);
    int index;
    if (!getenv("ZB_OUT") || !slot) {
        out->error = 1;
        return 0;
    }
    if ((index = e2e_claim_slot(slot)) < 0) {
        out->error = 2;
        return 0;
    }
    *id = base + (uint32_t)index;
    return 1;
}

/* Appends line to the results file; 0 when it could not be written. */
static int e2e_append_result(const char *line)
{
    int written = 0;
    int fd = open(getenv("ZB_OUT"), O_WRONLY | O_APPEND);
    if (fd >= 0) {
        written = write(fd, line, strlen(line)) >= 0;
        close(fd);
    }
    return written;
}

#endif
