#include "core/address_reserve.h"

#include <pthread.h>
#include <sys/mman.h>

#include "base/assert.h"

namespace {

// The allocator grows its heap a megabyte or more at a time; the core's threads,
// the stop and the process's exit need little, but must get it.
const size_t kHeapRoom = size_t(8) << 20;
// Where the system will not say: glibc's default without a stack limit.
const size_t kFallbackStack = size_t(8) << 20;

}  // namespace

size_t CAddressReserve::Size(unsigned threads)
{
    size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        if (pthread_attr_getstacksize(&attr, &stack) != 0)
            stack = 0;
        pthread_attr_destroy(&attr);
    }
    return threads * (stack ? stack : kFallbackStack) + kHeapRoom;
}

void CAddressReserve::Hold(unsigned threads)
{
    if (m_pBase)
        return;
    const size_t size = Size(threads);
    void* const base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return;
    m_pBase = base;
    m_size = size;
}

void CAddressReserve::Release()
{
    if (!m_pBase)
        return;
    ZO_CHECK_ZERO(munmap(m_pBase, m_size));
    m_pBase = nullptr;
    m_size = 0;
}
