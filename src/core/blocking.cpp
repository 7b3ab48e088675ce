#include "core/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tamberg::core {

asio::any_io_executor blocking_executor() {
    // One thread: the work it takes (a deployment's bundle) never runs twice at once.
    static asio::thread_pool pool(1);
    return pool.get_executor();
}

}  // namespace tamberg::core
