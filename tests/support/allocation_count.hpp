// Heap allocations made so far by the whole process, counted by a replacement of the global
// allocation functions that the binaries which include allocation_count.cpp get.
#pragma once

#include <cstddef>

namespace tamberg::testing {

std::size_t allocations();

// Bytes the process holds on the heap through operator new, and the most it held since the last
// reset_peak_bytes() (or the start).
std::size_t live_bytes();
std::size_t peak_bytes();
void reset_peak_bytes();

}  // namespace tamberg::testing
