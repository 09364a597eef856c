// The envelope in which the bridge carries one event through the message server.
//
// Little-endian, version 1:
//   0x00  4 bytes  magic "ZOEV"
//   0x04  u8       version, 1
//   0x05  u8       kind: 0 a routed event (every field as the exporting core gave
//                  it), 1 a broadcast (payload only: sourceId 0, flags
//                  EVENT_BROADCAST, type EVENT_TYPE_XML for an XML document, else 0),
//                  2 a control event (payload only: sourceId 0, flags
//                  EVENT_CONTROL, type 0); a reader that predates a kind refuses it
//   0x06  u8       length N of the origin node's name, 1 to 64
//   0x07  u8       0
//   0x08  u32      sourceId on the origin core
//   0x0C  u32      requestId on the origin core
//   0x10  u32      flags
//   0x14  u32      type
//   0x18  u32      payloadSize
//   0x1C  152      body
//   0xB4  N        origin node's name (no terminator)
//   0xB4+N         payload, payloadSize bytes; the message ends there
// A reader refuses any other version, kind or length.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "zodvr/plugin.h"

namespace zobridge {

const uint8_t kEnvelopeMagic[4] = {'Z', 'O', 'E', 'V'};
const uint8_t kEnvelopeVersion = 1;
const size_t kEnvelopeFixedSize = 0xB4;
const size_t kMaxNodeLength = 64;

enum EnvelopeKind : uint8_t { kRoutedEvent = 0, kBroadcast = 1, kControl = 2 };

// One event as the envelope carries it; body, node and payload point into the
// message when decoded.
struct Envelope {
    EnvelopeKind kind = kRoutedEvent;
    uint32_t sourceId = 0, requestId = 0, flags = 0, type = 0;
    const uint8_t* body = nullptr;  // EVENT_BODY_SIZE bytes; null: all zero
    const char* node = nullptr;
    size_t nodeLength = 0;
    const uint8_t* payload = nullptr;
    uint32_t payloadSize = 0;
};

inline size_t EnvelopeSize(size_t nodeLength, uint32_t payloadSize)
{
    return kEnvelopeFixedSize + nodeLength + payloadSize;
}

inline void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Writes e into out, which holds EnvelopeSize(e.nodeLength, e.payloadSize) bytes.
// Inline: the dispatch thread encodes every exported event, and its caller's
// constant fields fold into the stores.
inline void EncodeEnvelope(const Envelope& e, uint8_t* out)
{
    memcpy(out, kEnvelopeMagic, sizeof kEnvelopeMagic);
    out[0x04] = kEnvelopeVersion;
    out[0x05] = e.kind;
    out[0x06] = static_cast<uint8_t>(e.nodeLength);
    out[0x07] = 0;
    PutU32(out + 0x08, e.sourceId);
    PutU32(out + 0x0C, e.requestId);
    PutU32(out + 0x10, e.flags);
    PutU32(out + 0x14, e.type);
    PutU32(out + 0x18, e.payloadSize);
    if (e.body)
        memcpy(out + 0x1C, e.body, EVENT_BODY_SIZE);
    else
        memset(out + 0x1C, 0, EVENT_BODY_SIZE);
    memcpy(out + kEnvelopeFixedSize, e.node, e.nodeLength);
    if (e.payloadSize)
        memcpy(out + kEnvelopeFixedSize + e.nodeLength, e.payload, e.payloadSize);
}

// Reads a message into e; false, with the reason in why, when it is no envelope of
// this version.
bool DecodeEnvelope(const uint8_t* data, size_t size, Envelope& e, const char** why);

}  // namespace zobridge
