/* The plugin interface of the DVR core server: every record the core passes to a
 * plugin's entry points, the event records of the callback, flags and result codes.
 *
 * Conventions:
 *  1. A plugin is a shared library exporting, unmangled, Load, Unload, Open, Close,
 *     Read, Write, Seek and IOCTL, each taking (input record *, output record *) and
 *     returning int. Only Load is required; the core skips a call it cannot make.
 *     A ninth export, PluginCounters, is optional and publishes counters of the
 *     plugin's own for zodvr-stat.
 *  2. Every record begins with its size in bytes and a version word (1, except the
 *     Load input record, which carries 3). The core fills both in every record it
 *     passes and never checks what a plugin leaves in them.
 *  3. Load, Open, Close and Unload run on the core's main thread. Write and IOCTL
 *     (codes 2 and 3) run on the one dispatch thread, one event at a time: a slow
 *     call delays every later event. Read and IOCTL code 1 run on threads of their
 *     own and may block for as long as the plugin likes, until its Close; they must
 *     have returned before Unload returns, because the library is released then.
 *     A Close, Unload, Write or IOCTL that does not return holds up the service's
 *     stop, which gives up at its deadline and ends the process without unloading.
 *  4. The callback may be called from any thread of the plugin, from inside any
 *     entry point, from the start of Load to the end of Unload. It always returns 0;
 *     the outcome is the result field of _EventParmsOut. Once the stop has begun,
 *     every ordinary event is refused with -1, and what was accepted before is
 *     delivered before the first Close; release requests are always honoured.
 *  5. The core copies an event's payload before it answers; the sender keeps its
 *     buffer. A receiver may touch the core's buffer only during its call, unless
 *     it sets the keep word, which holds a reference under its id until it sends a
 *     release request (flags EVENT_RELEASE, payload the buffer, sourceId its id).
 *  6. A reader thread (Read called for a read request) has at most one buffer in
 *     flight: its next event with a payload waits in the callback until every
 *     holder of the previous one let go. Once the service stops dispatching (at
 *     stop, before the first Close) nothing waits any more.
 *
 * The 32-bit x86 layout is the contract with every plugin and is checked below;
 * builds with 8-byte pointers widen the records naturally.
 */
#ifndef ZODVR_PLUGIN_H
#define ZODVR_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus)
#define ZO_ABI_CHECK(cond) static_assert(cond, #cond)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZO_ABI_CHECK(cond) _Static_assert(cond, #cond)
#else
#define ZO_ABI_CHECK_CAT2(a, b) a##b
#define ZO_ABI_CHECK_CAT(a, b) ZO_ABI_CHECK_CAT2(a, b)
#define ZO_ABI_CHECK(cond) \
    typedef char ZO_ABI_CHECK_CAT(zo_abi_check_, __LINE__)[(cond) ? 1 : -1]
#endif

/* The version word the core passes in the Load input record: the binary interface
 * this header describes. A plugin may compare in->version with it in Load. */
#define ZO_PLUGIN_INTERFACE_VERSION 3

/* Marks a definition of an entry point: exported under its plain, unmangled name
 * (extern "C" in C++), visible even when the plugin builds with hidden visibility.
 * With the prototypes below, a definition whose signature differs fails to compile. */
#ifdef __cplusplus
#define ZO_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define ZO_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#if defined(__i386__)
#define ZO_ABI_I386 1
#elif defined(__x86_64__)
#define ZO_ABI_X86_64 1
#endif

/* ---- Event records (the callback) ---------------------------------------- */

#define EVENT_ROUTE_0 0x0001u /* with bit 24 of type: a tracked stream */
#define EVENT_ROUTE_1 0x0002u
#define EVENT_ROUTE_2 0x0004u
#define EVENT_ROUTE_3 0x0008u
#define EVENT_ROUTE_4 0x0010u
#define EVENT_ROUTE_5 0x0020u
#define EVENT_ROUTE_6 0x0040u
#define EVENT_ROUTE_7 0x0080u
#define EVENT_BROADCAST 0x0100u /* IOCTL code 2 to every plugin but the sender */
#define EVENT_RELEASE 0x0200u   /* as the whole word: a release request */
#define EVENT_ROUTE_8 0x0400u
#define EVENT_CONTROL 0x0800u /* IOCTL code 3 instead of Write */
#define EVENT_HALT 0x1000u    /* as the whole word with sourceId 0: a halt request */

#define EVENT_ROUTE_COUNT 9

#define EVENT_RESULT_OK 0
#define EVENT_RESULT_HALTED 1       /* request halted, or sender not a reader thread */
#define EVENT_RESULT_NO_STREAM 3    /* continuation without an open stream */
#define EVENT_RESULT_STREAM_LIMIT 4 /* more than 766 continuations since the start */
#define EVENT_RESULT_THROTTLED 5    /* tracked stream while memory is short */
#define EVENT_RESULT_NO_MEMORY (-1) /* not queued: the copy failed, the queue is full, the stop has
                                       begun (final: do not retry in a loop), or in was NULL */

#define CORE_ID 0x80000000u         /* sourceId of the core's own events */
#define EVENT_TYPE_XML 0x01000010u  /* an XML document as text */
#define EVENT_TYPE_LOG 0x01000002u  /* a log line as text */

/* The core's own events: every one comes from CORE_ID with requestId 0, an all-zero
 * body and text as payload (not terminated). The routes are mask numbers, the index
 * into routeMasks paired with the flag bit beside them. */
#define CORE_LOG_ROUTE 6                /* log lines: type EVENT_TYPE_LOG, by Write */
#define CORE_LOG_FLAGS EVENT_ROUTE_6
#define CORE_ALARM_ROUTE 2              /* the memory alarm: type EVENT_TYPE_XML, by Write */
#define CORE_ALARM_FLAGS EVENT_ROUTE_2
#define CORE_REPORT_FLAGS EVENT_BROADCAST /* plugins.xml after Open: IOCTL code 2 */
#define CORE_CONFIG_FLAGS EVENT_BROADCAST /* core.xml as the scheduler starts: IOCTL code 2 */

#define EVENT_BODY_SIZE 152
/* Offset inside body of the one byte the core reads: exactly 1 opens the stream. */
#define EVENT_BODY_STREAM_START 0x12

typedef struct _EventParmsIn {
    uint32_t size;        /* 0x00  184 */
    uint32_t version;     /* 0x04  1 */
    uint32_t payloadSize; /* 0x08  bytes at payload */
    void *payload;        /* 0x0C  payload, or the buffer of a release request */
    uint32_t sourceId;    /* 0x10  sender id; 0 = a request to the core */
    uint32_t requestId;   /* 0x14  read request this event answers, halts or starts */
    uint32_t flags;       /* 0x18  EVENT_* bits */
    uint32_t type;        /* 0x1C  matched against the receivers' masks */
    uint8_t body[EVENT_BODY_SIZE]; /* 0x20  carried unchanged; streamStart at 0x32 */
} _EventParmsIn;

typedef struct _EventParmsOut {
    uint32_t size;    /* 0x00  12 */
    uint32_t version; /* 0x04  1 */
    int32_t result;   /* 0x08  EVENT_RESULT_*, written by the core */
} _EventParmsOut;

typedef int (*PI_EventCallback)(_EventParmsIn *in, _EventParmsOut *out);

static inline uint8_t EventStreamStart(const _EventParmsIn *e)
{
    return e->body[EVENT_BODY_STREAM_START];
}

/* The route bits in the order of the nine routing masks. */
static inline uint32_t EventRouteBit(int mask)
{
    return mask == 8 ? EVENT_ROUTE_8 : (uint32_t)1u << mask;
}

/* Key matched against the masks when an event is dispatched. */
static inline uint32_t EventDispatchKey(uint32_t type)
{
    return (type & 0x00FFFFFFu) | ((type << 1) & 0xFE000000u);
}

/* Key matched against the masks when a read request selects its readers. */
static inline uint32_t EventReadKey(uint32_t type)
{
    return (type & 0x00FFFFFFu) | ((type >> 1) & 0x7F800000u);
}

/* The routing mask that receives events of this type: with it in routeMasks[m], an
 * event of the type sent with EventRouteBit(m) reaches the plugin through Write. A
 * mask receives every type whose dispatch key is a subset of it, so masks for
 * several types may be OR-ed together (and then receive their mixtures as well). */
static inline uint32_t EventMaskForType(uint32_t type)
{
    return EventDispatchKey(type);
}

/* The routing mask with which a reader is selected by read requests of this type. */
static inline uint32_t EventReadMaskForType(uint32_t type)
{
    return EventReadKey(type);
}

/* True when for some route bit set in flags the paired mask holds every key bit. */
static inline int EventMatches(uint32_t key, uint32_t flags, const uint32_t masks[EVENT_ROUTE_COUNT])
{
    int m;
    for (m = 0; m < EVENT_ROUTE_COUNT; ++m) {
        if ((flags & EventRouteBit(m)) && (key & masks[m]) == key)
            return 1;
    }
    return 0;
}

/* ---- Entry-point records -------------------------------------------------- */

#define PI_FUNCTION_READ 4
#define PI_FUNCTION_WRITE 5
#define PI_FUNCTION_IOCTL 7

#define IOCTL_WORKER_THREAD 1   /* a thread lent to the plugin until its Close */
#define IOCTL_EVENT_BROADCAST 2 /* an event sent with EVENT_BROADCAST */
#define IOCTL_EVENT_CONTROL 3   /* an event sent with EVENT_CONTROL */

typedef struct _LoadParmsIn {
    uint32_t size;             /* 0x00  16 */
    uint32_t version;          /* 0x04  3 */
    void *core;                /* 0x08  opaque */
    PI_EventCallback callback; /* 0x0C  FlatPluginEvent */
} _LoadParmsIn;

typedef struct _LoadParmsOut {
    uint32_t size;          /* 0x00  64 */
    uint32_t version;       /* 0x04  1 */
    uint32_t id;            /* 0x08  the plugin's id, unique among loaded plugins */
    uint32_t routeMasks[EVENT_ROUTE_COUNT]; /* 0x0C  paired with EventRouteBit(0..8) */
    uint32_t reserved0;     /* 0x30 */
    uint8_t wantsWorker;    /* 0x34  lend a worker thread (IOCTL code 1) */
    uint8_t reserved1;      /* 0x35 */
    uint8_t supportsRead;   /* 0x36  asynchronous reader and read requests */
    uint8_t supportsWrite;  /* 0x37  routed events arrive through Write */
    uint32_t reserved2;     /* 0x38 */
    uint32_t error;         /* 0x3C  not 0 refuses the load */
} _LoadParmsOut;

typedef struct _UnloadParmsIn {
    uint32_t size;    /* 0x00  8 */
    uint32_t version; /* 0x04  1 */
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
    uint32_t size;      /* 0x00  12 */
    uint32_t version;   /* 0x04  1 */
    uint32_t reserved0; /* 0x08 */
} _UnloadParmsOut;

typedef struct _OpenParmsIn {
    uint32_t size;        /* 0x00  20 */
    uint32_t version;     /* 0x04  1 */
    uint32_t reserved[3]; /* 0x08 */
} _OpenParmsIn;

typedef struct _OpenParmsOut {
    uint32_t size;        /* 0x00  16 */
    uint32_t version;     /* 0x04  1 */
    uint32_t reserved[2]; /* 0x08 */
} _OpenParmsOut;

typedef struct _CloseParmsIn {
    uint32_t size;      /* 0x00  12 */
    uint32_t version;   /* 0x04  1 */
    uint32_t reserved0; /* 0x08 */
} _CloseParmsIn;

typedef struct _CloseParmsOut {
    uint32_t size;      /* 0x00  12 */
    uint32_t version;   /* 0x04  1 */
    uint32_t reserved0; /* 0x08 */
} _CloseParmsOut;

typedef struct _ReadParmsIn {
    uint32_t size;        /* 0x00  28 */
    uint32_t version;     /* 0x04  1 */
    uint32_t reserved0;   /* 0x08 */
    uint8_t async;        /* 0x0C  1: on a thread of its own */
    uint8_t pad[3];       /* 0x0D */
    uint32_t payloadSize; /* 0x10  request data length; 0 for the asynchronous reader */
    void *payload;        /* 0x14  request data, valid until Read returns, or null */
    uint32_t requestId;   /* 0x18  read request id; 0 for the asynchronous reader */
} _ReadParmsIn;

typedef struct _ReadParmsOut {
    uint32_t size;        /* 0x00  20 */
    uint32_t version;     /* 0x04  1 */
    uint32_t reserved[3]; /* 0x08 */
} _ReadParmsOut;

typedef struct _WriteParmsIn {
    uint32_t size;        /* 0x00  192 */
    uint32_t version;     /* 0x04  1 */
    uint32_t reserved0;   /* 0x08 */
    uint8_t async;        /* 0x0C  0 from the dispatch thread */
    uint8_t pad[3];       /* 0x0D */
    uint32_t payloadSize; /* 0x10 */
    void *payload;        /* 0x14  the core's buffer, or null */
    uint32_t sourceId;    /* 0x18 */
    uint32_t requestId;   /* 0x1C */
    uint32_t flags;       /* 0x20 */
    uint32_t type;        /* 0x24 */
    uint8_t body[EVENT_BODY_SIZE]; /* 0x28 */
} _WriteParmsIn;

typedef struct _WriteParmsOut {
    uint32_t size;        /* 0x00  24 */
    uint32_t version;     /* 0x04  1 */
    uint32_t reserved[3]; /* 0x08 */
    uint32_t keep;        /* 0x14  not 0: keep a reference to payload */
} _WriteParmsOut;

typedef struct _IOCTLParmsIn {
    uint32_t size;        /* 0x00  28 */
    uint32_t version;     /* 0x04  1 */
    uint32_t code;        /* 0x08  IOCTL_* */
    uint32_t argSize;     /* 0x0C  16 for codes 2 and 3, 8 for code 1 */
    uint32_t argVersion;  /* 0x10  1 */
    uint32_t payloadSize; /* 0x14 */
    void *payload;        /* 0x18  the core's buffer, or null */
} _IOCTLParmsIn;

typedef struct _IOCTLParmsOut {
    uint32_t size;       /* 0x00  28 */
    uint32_t version;    /* 0x04  1 */
    uint32_t code;       /* 0x08  the input's code */
    uint32_t reserved0;  /* 0x0C */
    uint32_t keep;       /* 0x10  codes 2 and 3: not 0 keeps a reference to payload */
    uint32_t retSize;    /* 0x14  8 */
    uint32_t retVersion; /* 0x18  1 */
} _IOCTLParmsOut;

/* Envelopes in which the core keeps the records of a call on a thread of its own.
 * A plugin never receives one. */
typedef struct _PIParmsIn {
    uint32_t size;     /* 0x00  204 */
    uint32_t version;  /* 0x04  1 */
    uint32_t function; /* 0x08  PI_FUNCTION_* */
    union {            /* 0x0C  the bytes behind a shorter record are 0 */
        _ReadParmsIn read;
        _WriteParmsIn write;
        _IOCTLParmsIn ioctl;
        uint8_t raw[sizeof(_WriteParmsIn)];
    } record;
} _PIParmsIn;

typedef struct _PIParmsOut {
    uint32_t size;     /* 0x00  76 */
    uint32_t version;  /* 0x04  1 */
    uint32_t function; /* 0x08  as in the input envelope */
    union {            /* 0x0C */
        _ReadParmsOut read;
        _WriteParmsOut write;
        _IOCTLParmsOut ioctl;
        uint8_t raw[64];
    } record;
} _PIParmsOut;

/* Entry points as the core calls them. */
typedef int (*PI_Load)(_LoadParmsIn *in, _LoadParmsOut *out);
typedef int (*PI_Unload)(_UnloadParmsIn *in, _UnloadParmsOut *out);
typedef int (*PI_Open)(_OpenParmsIn *in, _OpenParmsOut *out);
typedef int (*PI_Close)(_CloseParmsIn *in, _CloseParmsOut *out);
typedef int (*PI_Read)(_ReadParmsIn *in, _ReadParmsOut *out);
typedef int (*PI_Write)(_WriteParmsIn *in, _WriteParmsOut *out);
typedef int (*PI_Seek)(void *in, void *out); /* resolved, never called */
typedef int (*PI_IOCTL)(_IOCTLParmsIn *in, _IOCTLParmsOut *out);

/* One counter of a plugin's own, published beside the core's counters (see
 * PluginCounters below). */
typedef struct _PluginCounter {
    const char *name;        /* 0x00  [a-z0-9_], at most 47 bytes */
    const uint64_t *value;   /* 0x04  written by the plugin with atomic stores */
} _PluginCounter;
#define ZO_PLUGIN_MAX_COUNTERS 16
typedef const _PluginCounter *(*PI_Counters)(uint32_t *count);

/* ---- Entry points a plugin defines ---------------------------------------- */
/* Define each with ZO_PLUGIN_EXPORT; only Load is required. The core fills size and
 * version in every record it passes, zeroes the rest unless said otherwise, and never
 * reads them back: a plugin need not fill them in output records. Define
 * ZO_PLUGIN_NO_PROTOTYPES before the include to leave these declarations out. */
#ifndef ZO_PLUGIN_NO_PROTOTYPES

/* Called once on the main thread right after the library is loaded, before any other
 * entry point. Fill out: id (unique among the loaded plugins; not 0, which marks a
 * request to the core, nor CORE_ID), routeMasks, and the wantsWorker, supportsRead and
 * supportsWrite bytes; keep in->callback to send events (it may be called from here
 * on). Return 0 with out->error 0 to load. The loader reads both: anything else
 * refuses the plugin, which the operator sees as "plugin NAME load returned R error E",
 * and the library is released at once without Unload. A duplicate id is released the
 * same way after Load returned 0, so Load starts no threads of its own. */
ZO_PLUGIN_EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out);

/* Called once on the main thread at stop, after every plugin's Close, in the same
 * (closing) order; the library is released as soon as it returns, so every thread
 * that runs the plugin's code must have left it by then. The result is ignored. */
ZO_PLUGIN_EXPORT int Unload(_UnloadParmsIn *in, _UnloadParmsOut *out);

/* Called once on the main thread after every library is loaded, in load order (the
 * plugin with id 0x60000 first), before the dispatch thread delivers any event; the
 * worker thread may already run. The result is the OpenCode of plugins.xml, which
 * every plugin then receives; the core carries on either way. */
ZO_PLUGIN_EXPORT int Open(_OpenParmsIn *in, _OpenParmsOut *out);

/* Called once on the main thread at stop, after the dispatch thread has ended, in
 * closing order (routeMasks[5] descending, unsigned). The core neither signals nor
 * waits for the plugin's worker, reader and read threads: Close tells them to end,
 * and the plugin waits for them here or in Unload. The result is ignored. */
ZO_PLUGIN_EXPORT int Close(_CloseParmsIn *in, _CloseParmsOut *out);

/* Called on a thread of its own when supportsRead is set: once as the asynchronous
 * reader when the service has started (requestId 0), and once per read request that
 * selects the plugin (in->requestId, in->payload valid until Read returns). It may
 * block as long as it likes, until Close. Events it sends with in->requestId answer
 * the request: each waits in the callback until the previous one's buffer is freed
 * (never once the stop has begun), and a halted request answers EVENT_RESULT_HALTED.
 * The result is ignored. */
ZO_PLUGIN_EXPORT int Read(_ReadParmsIn *in, _ReadParmsOut *out);

/* Called on the dispatch thread for every event routed to the plugin (supportsWrite
 * set and a route bit of the event's flags whose mask holds its dispatch key), one at
 * a time: a slow Write delays every later event. in->payload is the core's buffer;
 * set out->keep to keep it past the call, and release it later. The result is
 * ignored; the core reads out->keep only. */
ZO_PLUGIN_EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out);

/* Looked up and kept, never called. */
ZO_PLUGIN_EXPORT int Seek(void *in, void *out);

/* Called with in->code IOCTL_WORKER_THREAD once on the plugin's worker thread (when
 * wantsWorker is set), right after Load: the thread is the plugin's until Close.
 * Called with IOCTL_EVENT_BROADCAST or IOCTL_EVENT_CONTROL on the dispatch thread for
 * an event sent with EVENT_BROADCAST (not to its sender) or EVENT_CONTROL, whatever
 * the masks: in->payload and in->payloadSize describe the core's buffer, and
 * out->keep keeps it as in Write. The result is ignored. */
ZO_PLUGIN_EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out);

/* Optional, beside the eight: a plugin's own counters, which zodvr-stat shows in the
 * plugin's row and exports as zodvr_plugin_NAME_total. Called once on the main thread
 * after Open; set *count to the number of entries and return the table (null, or a
 * count of 0, publishes none; entries past ZO_PLUGIN_MAX_COUNTERS are left out). The
 * core's scheduler thread then reads every value about ten times a second until the
 * plugin's Close, so the table, its names and the values must stay valid until
 * Unload. Write each value with atomic operations (__atomic_fetch_add or
 * __atomic_store_n, relaxed): on 32-bit x86 a plain 64-bit store may be seen half
 * written. A plugin without it changes nothing. */
ZO_PLUGIN_EXPORT const _PluginCounter *PluginCounters(uint32_t *count);

#endif /* ZO_PLUGIN_NO_PROTOTYPES */

/* ---- Layout checks -------------------------------------------------------- */

ZO_ABI_CHECK(sizeof(_EventParmsOut) == 12);
ZO_ABI_CHECK(offsetof(_EventParmsOut, result) == 0x08);
ZO_ABI_CHECK(sizeof(_LoadParmsOut) == 64);
ZO_ABI_CHECK(offsetof(_LoadParmsOut, id) == 0x08);
ZO_ABI_CHECK(offsetof(_LoadParmsOut, routeMasks) == 0x0C);
ZO_ABI_CHECK(offsetof(_LoadParmsOut, wantsWorker) == 0x34);
ZO_ABI_CHECK(offsetof(_LoadParmsOut, supportsRead) == 0x36);
ZO_ABI_CHECK(offsetof(_LoadParmsOut, supportsWrite) == 0x37);
ZO_ABI_CHECK(offsetof(_LoadParmsOut, error) == 0x3C);
ZO_ABI_CHECK(sizeof(_UnloadParmsIn) == 8);
ZO_ABI_CHECK(sizeof(_UnloadParmsOut) == 12);
ZO_ABI_CHECK(sizeof(_OpenParmsIn) == 20);
ZO_ABI_CHECK(sizeof(_OpenParmsOut) == 16);
ZO_ABI_CHECK(sizeof(_CloseParmsIn) == 12);
ZO_ABI_CHECK(sizeof(_CloseParmsOut) == 12);
ZO_ABI_CHECK(sizeof(_ReadParmsOut) == 20);
ZO_ABI_CHECK(sizeof(_WriteParmsOut) == 24);
ZO_ABI_CHECK(offsetof(_WriteParmsOut, keep) == 0x14);
ZO_ABI_CHECK(sizeof(_IOCTLParmsOut) == 28);
ZO_ABI_CHECK(offsetof(_IOCTLParmsOut, keep) == 0x10);
ZO_ABI_CHECK(offsetof(_IOCTLParmsOut, retSize) == 0x14);
ZO_ABI_CHECK(offsetof(_IOCTLParmsOut, retVersion) == 0x18);
ZO_ABI_CHECK(offsetof(_ReadParmsIn, async) == 0x0C);
ZO_ABI_CHECK(offsetof(_ReadParmsIn, payloadSize) == 0x10);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, async) == 0x0C);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, payloadSize) == 0x10);
ZO_ABI_CHECK(offsetof(_IOCTLParmsIn, code) == 0x08);
ZO_ABI_CHECK(offsetof(_IOCTLParmsIn, argSize) == 0x0C);
ZO_ABI_CHECK(offsetof(_IOCTLParmsIn, argVersion) == 0x10);
ZO_ABI_CHECK(offsetof(_IOCTLParmsIn, payloadSize) == 0x14);
ZO_ABI_CHECK(offsetof(_IOCTLParmsIn, payload) == 0x18);
ZO_ABI_CHECK(offsetof(_EventParmsIn, payloadSize) == 0x08);
ZO_ABI_CHECK(offsetof(_PIParmsIn, function) == 0x08);
ZO_ABI_CHECK(offsetof(_PIParmsOut, record) == 0x0C);
ZO_ABI_CHECK(sizeof(_PIParmsOut) == 76);

#if defined(ZO_ABI_I386)
/* The 32-bit x86 plugin interface: these offsets are the contract with every plugin. */
ZO_ABI_CHECK(sizeof(_PluginCounter) == 8);
ZO_ABI_CHECK(sizeof(_EventParmsIn) == 184);
ZO_ABI_CHECK(offsetof(_EventParmsIn, payload) == 0x0C);
ZO_ABI_CHECK(offsetof(_EventParmsIn, sourceId) == 0x10);
ZO_ABI_CHECK(offsetof(_EventParmsIn, requestId) == 0x14);
ZO_ABI_CHECK(offsetof(_EventParmsIn, flags) == 0x18);
ZO_ABI_CHECK(offsetof(_EventParmsIn, type) == 0x1C);
ZO_ABI_CHECK(offsetof(_EventParmsIn, body) == 0x20);
ZO_ABI_CHECK(offsetof(_EventParmsIn, body) + EVENT_BODY_STREAM_START == 0x32);
ZO_ABI_CHECK(sizeof(_LoadParmsIn) == 16);
ZO_ABI_CHECK(offsetof(_LoadParmsIn, core) == 0x08);
ZO_ABI_CHECK(offsetof(_LoadParmsIn, callback) == 0x0C);
ZO_ABI_CHECK(sizeof(_ReadParmsIn) == 28);
ZO_ABI_CHECK(offsetof(_ReadParmsIn, payload) == 0x14);
ZO_ABI_CHECK(offsetof(_ReadParmsIn, requestId) == 0x18);
ZO_ABI_CHECK(sizeof(_WriteParmsIn) == 192);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, payload) == 0x14);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, sourceId) == 0x18);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, requestId) == 0x1C);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, flags) == 0x20);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, type) == 0x24);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, body) == 0x28);
ZO_ABI_CHECK(sizeof(_IOCTLParmsIn) == 28);
ZO_ABI_CHECK(sizeof(_PIParmsIn) == 204);
ZO_ABI_CHECK(offsetof(_PIParmsIn, record) == 0x0C);
#elif defined(ZO_ABI_X86_64)
/* The x86_64 build: pointers are 8 bytes and the records widen naturally. */
ZO_ABI_CHECK(sizeof(_EventParmsIn) == 192);
ZO_ABI_CHECK(offsetof(_EventParmsIn, payload) == 0x10);
ZO_ABI_CHECK(offsetof(_EventParmsIn, sourceId) == 0x18);
ZO_ABI_CHECK(offsetof(_EventParmsIn, requestId) == 0x1C);
ZO_ABI_CHECK(offsetof(_EventParmsIn, flags) == 0x20);
ZO_ABI_CHECK(offsetof(_EventParmsIn, type) == 0x24);
ZO_ABI_CHECK(offsetof(_EventParmsIn, body) == 0x28);
ZO_ABI_CHECK(sizeof(_LoadParmsIn) == 24);
ZO_ABI_CHECK(offsetof(_LoadParmsIn, core) == 0x08);
ZO_ABI_CHECK(offsetof(_LoadParmsIn, callback) == 0x10);
ZO_ABI_CHECK(sizeof(_ReadParmsIn) == 40);
ZO_ABI_CHECK(offsetof(_ReadParmsIn, payload) == 0x18);
ZO_ABI_CHECK(offsetof(_ReadParmsIn, requestId) == 0x20);
ZO_ABI_CHECK(sizeof(_WriteParmsIn) == 200);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, payload) == 0x18);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, sourceId) == 0x20);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, requestId) == 0x24);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, flags) == 0x28);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, type) == 0x2C);
ZO_ABI_CHECK(offsetof(_WriteParmsIn, body) == 0x30);
ZO_ABI_CHECK(sizeof(_IOCTLParmsIn) == 32);
ZO_ABI_CHECK(sizeof(_PIParmsIn) == 216);
ZO_ABI_CHECK(offsetof(_PIParmsIn, record) == 0x10);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZODVR_PLUGIN_H */
