// Decoding of the bridge's envelope, byte by byte so that both ABIs and any host
// read the same layout.
#include "envelope.h"

#include <string.h>

namespace zobridge {
namespace {

uint32_t GetU32(const uint8_t* p)
{
    // Only the top byte needs the cast: the others stay below 2^24 as int, but 0x80 or more
    // shifted by 24 would not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool DecodeEnvelope(const uint8_t* data, size_t size, Envelope& e, const char** why)
{
    // Comes first, since the checks below read fixed offsets up to 0x1B without looking at size
    // again.
    if (size < kEnvelopeFixedSize) {
        *why = "shorter than an envelope";
        return false;
    }
    if (memcmp(data, kEnvelopeMagic, sizeof kEnvelopeMagic) != 0) {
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
    // The order keeps the unsigned subtractions from wrapping: the name must fit before its length
    // is taken off. With a 5-byte name and payloadSize 10, only 180 + 5 + 10 = 195 bytes pass.
    if (nodeLength == 0 || nodeLength > kMaxNodeLength || data[0x07] != 0 ||
        size - kEnvelopeFixedSize < nodeLength || size - kEnvelopeFixedSize - nodeLength != payloadSize) {
        *why = "an envelope whose lengths do not add up";
        return false;
    }
    // Written only once every check has passed, so a refused message leaves e as it was.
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
