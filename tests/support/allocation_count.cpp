// The replacement of the global allocation functions behind testing::allocations(). Compiled into
// the test binaries that count (not into the support library, whose objects every binary links).
#include "support/allocation_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Every call is counted, including one whose malloc then fails, since the count is taken first.
std::atomic<std::size_t> counted{0};
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* counted_malloc(std::size_t size) {
    counted.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request asks for one byte, so that a successful new of size 0 still yields a
    // distinct non-null pointer.
    void* p = std::malloc(size ? size : 1);
    if (p) {
        // live adds the block's usable size rather than the requested size; fetch_add returns the
        // old total, so adding the size again gives the new one.
        const std::size_t now = live.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed) + ::malloc_usable_size(p);
        std::size_t seen = peak.load(std::memory_order_relaxed);
        // peak is raised only while the new total exceeds it; a failed exchange reloads seen and
        // retries.
        while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
    }
    return p;
}
void counted_free(void* p) {
    if (!p) return;
    // The same usable size is subtracted as was added, so live drops back exactly when the block
    // goes.
    live.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_malloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }

namespace tamberg::testing {

std::size_t allocations() { return counted.load(std::memory_order_relaxed); }
std::size_t live_bytes() { return live.load(std::memory_order_relaxed); }
std::size_t peak_bytes() { return peak.load(std::memory_order_relaxed); }
// The peak restarts at the current live bytes, not at zero, so it measures growth above what is
// already held.
void reset_peak_bytes() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace tamberg::testing
