// Encoding and decoding of the bridge's envelope, byte by byte so that both ABIs
// and any host read the same layout.
#include "envelope.h"

#include <string.h>

namespace zobridge {
namespace {

const uint8_t kMagic[4] = {'Z', 'O', 'E', 'V'};

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetU32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void EncodeEnvelope(const Envelope& e, uint8_t* out)
{
    memcpy(out, kMagic, sizeof kMagic);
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

bool DecodeEnvelope(const uint8_t* data, size_t size, Envelope& e, const char** why)
{
    if (size < kEnvelopeFixedSize) {
        *why = "shorter than an envelope";
        return false;
    }
    if (memcmp(data, kMagic, sizeof kMagic) != 0) {
        *why = "not an envelope";
        return false;
    }
    if (data[0x04] != kEnvelopeVersion) {
        *why = "an envelope of another version";
        return false;
    }
    if (data[0x05] > kControl) {
        *why = "an envelope of an unknown kind";
        return false;
    }
    const size_t nodeLength = data[0x06];
    const uint32_t payloadSize = GetU32(data + 0x18);
    if (nodeLength == 0 || nodeLength > kMaxNodeLength || data[0x07] != 0 ||
        size - kEnvelopeFixedSize < nodeLength || size - kEnvelopeFixedSize - nodeLength != payloadSize) {
        *why = "an envelope whose lengths do not add up";
        return false;
    }
    e.kind = static_cast<EnvelopeKind>(data[0x05]);
    e.sourceId = GetU32(data + 0x08);
    e.requestId = GetU32(data + 0x0C);
    e.flags = GetU32(data + 0x10);
    e.type = GetU32(data + 0x14);
    e.body = data + 0x1C;
    e.node = reinterpret_cast<const char*>(data + kEnvelopeFixedSize);
    e.nodeLength = nodeLength;
    e.payloadSize = payloadSize;
    e.payload = payloadSize ? data + kEnvelopeFixedSize + nodeLength : nullptr;
    return true;
}

}  // namespace zobridge
