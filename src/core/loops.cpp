#include "core/loops.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "core/log.hpp"
#include "core/strand.hpp"

namespace tamberg::core {

namespace asio = boost::asio;

struct Loops::Shared {
    std::vector<asio::io_context::executor_type> loops;
    std::atomic<unsigned> next{0};
};

namespace {

// Tells an io_context which Loops it belongs to.
class Membership : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    // What use_service needs to compile; next_loop only looks up a service that make_service put.
    explicit Membership(asio::execution_context& context) : service(context) {}
    Membership(asio::execution_context& context, std::shared_ptr<Loops::Shared> shared)
        : service(context), shared(std::move(shared)) {}
    const std::shared_ptr<Loops::Shared> shared;

private:
    void shutdown() override {}
};

asio::execution_context::id Membership::id;

constexpr std::string_view loops_target = "tamberg::core::loops";

// A completion handler that throws outside a coroutine would end the process through
// std::terminate, without a line in the log: it is logged, and the loop runs on.
void run_loop(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            log::error(loops_target, "A completion handler failed: {}", e.what());
        } catch (...) {
            log::error(loops_target, "A completion handler failed: unknown exception");
        }
    }
}

}  // namespace

Loops::Loops(unsigned count) : shared_(std::make_shared<Shared>()) {
    if (count == 0) count = 1;
    for (unsigned i = 0; i < count; ++i) {
        // One thread runs each loop: the hint lets Asio keep a loop's own posts in that thread's
        // private queue. Posts from other threads still take the loop's lock.
        auto context = std::make_unique<asio::io_context>(1);
        asio::make_service<Membership>(*context, shared_);
        shared_->loops.push_back(context->get_executor());
        holds_.push_back(asio::make_work_guard(*context));
        contexts_.push_back(std::move(context));
    }
}

Loops::~Loops() { stop(); }

asio::any_io_executor Loops::executor() const { return contexts_.front()->get_executor(); }

void Loops::start() {
    for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { run_loop(*c); });
}

void Loops::release() {
    for (auto& hold : holds_) hold.reset();
}

bool Loops::stopped() const {
    for (const auto& context : contexts_)
        if (!context->stopped()) return false;
    return true;
}

void Loops::stop() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

asio::any_io_executor next_loop(const asio::any_io_executor& executor) {
    auto inner = inner_executor(executor);
    auto& context = asio::query(inner, asio::execution::context);
    if (!asio::has_service<Membership>(context)) return inner;
    const auto& shared = asio::use_service<Membership>(context).shared;
    return shared->loops[shared->next.fetch_add(1, std::memory_order_relaxed) % shared->loops.size()];
}

bool single_threaded(const asio::any_io_executor& executor) {
    return asio::has_service<Membership>(asio::query(inner_executor(executor), asio::execution::context));
}

}  // namespace tamberg::core
