// Heap allocations made so far by the whole process, counted by a replacement of the global
// allocation functions that the binaries which include allocation_count.cpp get.
#pragma once

#include <cstddef>

namespace tamberg::testing {

std::size_t allocations();

}  // namespace tamberg::testing
