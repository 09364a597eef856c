// test-labels: unit
// The payload copy: every byte arrives and nothing beside the destination changes,
// on either side of the sizes where the i386 build changes how it copies: up to 16 KiB
// the destination's lines are asked for first, from 24 KiB the string instruction copies.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "events/payload_copy.h"

namespace {

TEST(PayloadCopy, CopiesEveryByteAndNothingBeside)
{
    const size_t kSizes[] = {0, 1, 188, 4096, 16 << 10, (16 << 10) + 1, (24 << 10) - 1, 24 << 10, (24 << 10) + 1, (64 << 10) + 3, 1 << 20};
    const size_t kGuard = 64;
    for (size_t size : kSizes) {
        for (size_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE("size " + std::to_string(size) + ", offset " + std::to_string(offset));
            std::vector<uint8_t> from(size + offset + 1), to(size + 2 * kGuard + offset, 0xA5);
            for (size_t i = 0; i < from.size(); ++i)
                from[i] = static_cast<uint8_t>(i * 131 + size);
            zo::CopyPayload(to.data() + kGuard + offset, from.data() + offset, size);
            for (size_t i = 0; i < size; ++i)
                ASSERT_EQ(to[kGuard + offset + i], from[offset + i]) << "byte " << i;
            for (size_t i = 0; i < kGuard + offset; ++i)
                ASSERT_EQ(to[i], 0xA5) << "byte " << i << " before the destination";
            for (size_t i = kGuard + offset + size; i < to.size(); ++i)
                ASSERT_EQ(to[i], 0xA5) << "byte " << i - kGuard - offset - size << " behind the destination";
        }
    }
}

}  // namespace
