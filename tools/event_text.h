/* One event as a line of text for people, shared by the examine tool and the event
 * monitor so that both show an event alike: the sender, the flags by name, the
 * type, the payload's size and its first bytes, as text when they read as text and
 * in hexadecimal otherwise. C99 or C++, libc only. */
#ifndef ZO_EVENT_TEXT_H
#define ZO_EVENT_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zodvr/plugin.h"

/* Payload bytes shown at most. */
#define ZO_EVENT_TEXT_HEAD 32
/* Room for a whole line: flags, numbers and a head in hex with every separator. */
#define ZO_EVENT_TEXT_LINE 512

/* Appends to text of size bytes at *used, cutting at the end; keeps it terminated. */
static inline void zo_text_append(char *text, size_t size, size_t *used, const char *part)
{
    const size_t room = size - *used;
    const size_t length = strlen(part);
    const size_t n = length < room - 1 ? length : room - 1;
    memcpy(text + *used, part, n);
    *used += n;
    text[*used] = 0;
}

/* The flag bits by name, joined by '|': "ROUTE_6|BROADCAST"; bits without a name in
 * hexadecimal; "0" for none. */
static inline void zo_flags_text(uint32_t flags, char *text, size_t size)
{
    static const struct {
        uint32_t bit;
        const char *name;
    } names[] = {{EVENT_ROUTE_0, "ROUTE_0"}, {EVENT_ROUTE_1, "ROUTE_1"},     {EVENT_ROUTE_2, "ROUTE_2"},
                 {EVENT_ROUTE_3, "ROUTE_3"}, {EVENT_ROUTE_4, "ROUTE_4"},     {EVENT_ROUTE_5, "ROUTE_5"},
                 {EVENT_ROUTE_6, "ROUTE_6"}, {EVENT_ROUTE_7, "ROUTE_7"},     {EVENT_ROUTE_8, "ROUTE_8"},
                 {EVENT_BROADCAST, "BROADCAST"}, {EVENT_RELEASE, "RELEASE"}, {EVENT_CONTROL, "CONTROL"},
                 {EVENT_HALT, "HALT"}};
    size_t used = 0, i;
    uint32_t rest = flags;
    text[0] = 0;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (!(flags & names[i].bit))
            continue;
        if (used)
            zo_text_append(text, size, &used, "|");
        zo_text_append(text, size, &used, names[i].name);
        rest &= ~names[i].bit;
    }
    if (rest || !flags) {
        char number[16];
        snprintf(number, sizeof number, "0x%X", (unsigned)rest);
        if (used)
            zo_text_append(text, size, &used, "|");
        zo_text_append(text, size, &used, flags ? number : "0");
    }
}

/* The first bytes of a payload: "\"text\"" when each is printable ASCII, a tab or a
 * line end (shown escaped), a terminating zero dropped; otherwise "hex 3c 3f ...".
 * A cut is marked by "...". Nothing for an empty payload. Written byte by byte
 * without stdio: the monitor runs it on the dispatch thread for every event. */
static inline void zo_payload_text(const void *payload, uint32_t size, char *text, size_t textSize)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *bytes = (const unsigned char *)payload;
    const uint32_t shown = size < ZO_EVENT_TEXT_HEAD ? size : ZO_EVENT_TEXT_HEAD;
    uint32_t readable = shown, i;
    char part[4]; /* one byte shown */
    size_t used = 0;
    int isText = 1;
    text[0] = 0;
    if (!bytes || !size)
        return;
    if (shown == size && bytes[shown - 1] == 0)
        --readable;
    for (i = 0; i < readable && isText; ++i)
        isText = (bytes[i] >= 0x20 && bytes[i] < 0x7F) || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r';
    zo_text_append(text, textSize, &used, isText ? "\"" : "hex");
    for (i = 0; i < (isText ? readable : shown); ++i) {
        const unsigned char b = bytes[i];
        size_t n = 0;
        if (!isText) {
            part[n++] = ' ';
            part[n++] = digits[b >> 4];
            part[n++] = digits[b & 15];
        } else if (b == '\n' || b == '\r' || b == '\t' || b == '"' || b == '\\') {
            part[n++] = '\\';
            part[n++] = b == '\n' ? 'n' : b == '\r' ? 'r' : b == '\t' ? 't' : (char)b;
        } else {
            part[n++] = (char)b;
        }
        if (textSize - used <= n)
            break;
        memcpy(text + used, part, n);
        used += n;
        text[used] = 0;
    }
    if (isText)
        zo_text_append(text, textSize, &used, "\"");
    if (shown < size)
        zo_text_append(text, textSize, &used, "...");
}

/* "source=0x80000000 flags=ROUTE_6 type=0x01000002 size=5 \"hello\"". Without a
 * known sender and type (an event that arrives through IOCTL carries neither),
 * those two read "-". */
static inline void zo_event_text(int known, uint32_t sourceId, uint32_t flags, uint32_t type, uint32_t size,
                                 const void *payload, char *line, size_t lineSize)
{
    char flagText[160], head[ZO_EVENT_TEXT_HEAD * 3 + 16], source[16] = "-", kind[16] = "-";
    zo_flags_text(flags, flagText, sizeof flagText);
    zo_payload_text(payload, size, head, sizeof head);
    if (known) {
        snprintf(source, sizeof source, "0x%08X", (unsigned)sourceId);
        snprintf(kind, sizeof kind, "0x%08X", (unsigned)type);
    }
    snprintf(line, lineSize, "source=%s flags=%s type=%s size=%u%s%s", source, flagText, kind, (unsigned)size,
             head[0] ? " " : "", head);
}

#endif
