/* What the example plugins agree on among themselves. The core gives no meaning to
 * ids or to types other than its own, so the plugins that talk to one another share a
 * header like this one. */
#ifndef ZODVR_EXAMPLE_EVENTS_H
#define ZODVR_EXAMPLE_EVENTS_H

#include <zodvr/plugin.h>

/* Ids: unique among the loaded plugins, and neither 0 (a request to the core) nor
 * CORE_ID (the core's own). */
#define LOGGER_ID 0x00E10001u
#define TICKER_ID 0x00E10002u
#define KEEPER_ID 0x00E10003u
#define READER_ID 0x00E10004u
#define STREAMER_ID 0x00E10005u

/* The ticker's ticks: text "tick N" on route 1. */
#define TICK_ROUTE 1
#define TICK_TYPE 0x00000101u

/* The keeper's read request on route 3, and the reader's answers on the same route:
 * text "chunk N of request R". */
#define FETCH_ROUTE 3
#define FETCH_TYPE 0x00000301u
#define FETCH_REQUEST_ID 1u
#define CHUNK_TYPE 0x00000302u

/* The streamer's frames: route 0 with bit 24 of the type set is a tracked stream. */
#define FRAME_TYPE 0x01000401u

#endif
