/*
 * Peels strands off an executor so each new strand wraps the executor beneath them, not another
 * strand.
 */
#include "core/strand.hpp"

#include <boost/asio/io_context.hpp>

namespace tamberg::core {

namespace asio = boost::asio;

asio::any_io_executor inner_executor(const asio::any_io_executor& executor) {
    asio::any_io_executor ex = executor;
    for (;;) {
        // Nested any-executor strands are peeled one per pass; an io_context strand or a plain
        // executor ends the loop.
        if (auto* s = ex.target<Strand>()) {
            asio::any_io_executor inner = s->get_inner_executor();
            ex = std::move(inner);
            continue;
        }
        if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
        return ex;
    }
}

Strand new_strand(const asio::any_io_executor& executor) { return asio::make_strand(inner_executor(executor)); }

}  // namespace tamberg::core
