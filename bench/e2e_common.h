/* What the end-to-end benchmark's sender and receiver plugins share: claiming the next copy's
 * slot from the slot file, and appending a result line to the file ZB_OUT names. */
#ifndef ZODVR_BENCH_E2E_COMMON_H
#define ZODVR_BENCH_E2E_COMMON_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
