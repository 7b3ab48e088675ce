/*
 * Supplies the random start index for select_random's poll; each thread seeds its own generator
 * once from random_device.
 */
#include "core/select.hpp"

#include <random>

namespace tamberg::core {

namespace detail {
std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
}  // namespace detail

}  // namespace tamberg::core
