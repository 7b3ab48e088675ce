/*
 * Parses outside JSON into a boost::json::value whose allocations, the parser's own stack
 * included, all go through a counting memory resource. The resource throws bad_alloc once the
 * bytes in use would pass a limit that parse_json shares with it through a pointer. parse_json
 * turns that into an error, and on success it lifts the limit so the returned value can grow
 * freely later.
 */
#include "core/json_parse.hpp"

#include <atomic>
#include <memory>
#include <new>

#include <boost/json/parser.hpp>
#include <fmt/format.h>

namespace tamberg::core {
namespace {

using Limit = std::shared_ptr<std::atomic<std::size_t>>;

// Heap memory that refuses (std::bad_alloc) to hand out more than its limit in all, while the
// limit stands: the parser's own stack and the value it builds come from it.
class BoundedResource final : public boost::json::memory_resource {
public:
    explicit BoundedResource(Limit limit) : limit_(std::move(limit)) {}

private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        const std::size_t before = used_.fetch_add(n, std::memory_order_relaxed);
        // The first test catches a sum that wraps around. The count is raised before the check, so
        // concurrent allocations cannot both slip under the limit, and a refused one takes its
        // bytes back.
        if (before + n < before || before + n > limit_->load(std::memory_order_relaxed)) {
            used_.fetch_sub(n, std::memory_order_relaxed);
            throw std::bad_alloc();
        }
        return ::operator new(n, std::align_val_t(align));
    }
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
        used_.fetch_sub(n, std::memory_order_relaxed);
        ::operator delete(p, n, std::align_val_t(align));
    }
    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

    Limit limit_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace

boost::json::parse_options json_parse_options() {
    boost::json::parse_options options;
    options.max_depth = json_max_depth;
    return options;
}

std::string json_allocation_error(std::size_t text_size) {
    return fmt::format("JSON text of {} bytes needs more than {} bytes to read ({} times its size and {} bytes)",
                       text_size, json_allocation_bound(text_size), json_allocation_factor, json_allocation_allowance);
}

Result<boost::json::value> parse_json(std::string_view text) {
    // Example: a 1000-byte text may use 16 × 1000 + 262144 = 278144 bytes.
    auto limit = std::make_shared<std::atomic<std::size_t>>(json_allocation_bound(text.size()));
    auto storage = boost::json::make_shared_resource<BoundedResource>(limit);
    try {
        boost::json::parser parser(storage, json_parse_options());
        // The constructor's storage holds the parser's temporaries; reset gives the value it
        // builds the same bounded storage.
        parser.reset(storage);
        boost::system::error_code ec;
        parser.write(text.data(), text.size(), ec);
        if (ec) return Error(ec.message());
        auto value = parser.release();
        limit->store(std::size_t(-1), std::memory_order_relaxed);  // the value's owner may change it as any other
        return value;
    } catch (const std::bad_alloc&) {
        return Error(json_allocation_error(text.size()));
    }
}

}  // namespace tamberg::core
