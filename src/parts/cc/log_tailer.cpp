#include "parts/cc/log_tailer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/deploy/log_positions.hpp"

namespace tamberg::parts::cc {

namespace {

namespace docker = net::docker;
// The toolkit's clock, which the waits measure too.
auto now() { return core::current_clock()->now(); }

// The stored position of a program and whether it is frozen; an unreadable file counts as none.
struct StoredPosition {
    std::optional<std::string> timestamp;
    bool refresh_tailing = false;
};

core::Task<StoredPosition> read_position(const std::string& program_id) {
    auto loaded = co_await deploy::LogPositions::load(program_id);
    StoredPosition out;
    if (!loaded) co_return out;
    if (auto it = loaded->last_position.find(program_id); it != loaded->last_position.end())
        out.timestamp = it->second.timestamp;
    out.refresh_tailing = loaded->refresh_tailing;
    co_return out;
}

// One running tail of one program's log.
class Tailer {
public:
    Tailer(std::string program_id, TailerIo io, TailerSettings settings)
        : program_id_(std::move(program_id)), io_(std::move(io)), settings_(std::move(settings)) {}

    core::Task<void> run() {
        auto client = docker::DockerClient::at_socket(settings_.docker_socket);
        auto inspected = co_await client.inspect_container(program_id_);
        // Only a container the engine does not know is not tailed. One that does not run yet
        // (exited, in its restart back-off, or the engine itself still starting) is waited for as
        // after its log ended: its restart policy, the engine's start at boot or a start by hand
        // may run it at any time.
        if (!inspected && container_gone(inspected.error())) co_return;
        if (!inspected || !container_runs(inspected->state)) co_await drained(client);

        bool failed_at_once = false;
        for (;;) {
            auto stream = co_await open(client, failed_at_once);
            if (!stream) {
                failed_at_once = true;
                continue;
            }
            failed_at_once = co_await follow(*stream, client);
        }
    }

private:
    using Next = std::pair<docker::LogStream::Wait, std::optional<core::Result<docker::LogFrame>>>;

    // Reads the position, waits as planned and asks the engine for the log.
    core::Task<std::optional<docker::LogStream>> open(docker::DockerClient& client, bool last_open_failed_at_once) {
        // Named first (g++ 12 co_await temporaries, see core/async.hpp).
        auto position = co_await read_position(program_id_);
        auto stored = std::move(position.timestamp);
        auto plan = plan_open(stored, last_open_failed_at_once, settings_.timings);
        if (plan.backtracking)
            core::log::debug(program_logs_target, "Backtracking logs for program_id: {} with the position timestamp: {}",
                             program_id_, plan.seconds);
        if (plan.pause.count() > 0) co_await core::sleep(plan.pause);
        filter_ = PositionFilter(stored);
        opened_at_ = stored ? parse_position_micros(*stored) : std::nullopt;
        clear_batch();
        unsent_since_open_ = false;
        last_flush_ = now();
        auto opened = co_await client.logs(program_id_, tail_log_options(plan.since));
        if (!opened) {
            core::log::debug(program_logs_target, "Error fetching logs: {}", net::docker::display(opened.error()));
            co_return std::nullopt;
        }
        co_return std::move(*opened);
    }

    // The main loop over one opened stream. Returns to reopen: after a stream error (true when
    // it came before any frame), or once the container runs again after its log ended.
    core::Task<bool> follow(docker::LogStream& stream, docker::DockerClient& client) {
        const auto period = settings_.timings.flush_period;
        bool any_frame = false;
        for (;;) {
            // With nothing batched the timer would have nothing to flush: wait for the frame alone.
            // (Two plain statements: g++ 12 frees a co_await temporary of a conditional twice.)
            Next next;
            if (batch_.empty()) next = co_await next_frame(stream);
            else next = co_await stream.next_for(period);
            auto& [wait, item] = next;
            if (wait == docker::LogStream::Wait::TimedOut) {
                if (!batch_.empty()) co_await flush();
                continue;
            }
            if (wait == docker::LogStream::Wait::Ended || !item) {
                co_await drained(client);
                co_return false;
            }
            if (!*item) {
                core::log::debug(program_logs_target, "Error fetching logs: {}", net::docker::display(item->error()));
                clear_batch();
                co_return !any_frame;
            }
            any_frame = true;
            const auto& frame = item->value();
            if (frame.stream == docker::LogFrame::Stream::StdOut || frame.stream == docker::LogFrame::Stream::StdErr)
                co_await process_logs(frame.bytes);
        }
    }

    static core::Task<Next> next_frame(docker::LogStream& stream) {
        auto item = co_await stream.next();
        const auto wait = item ? docker::LogStream::Wait::Item : docker::LogStream::Wait::Ended;
        co_return std::pair{wait, std::move(item)};
    }

    // The log ended (the container stopped), or the container did not run at the start. What is
    // batched still goes out with the timer; the container is looked at every few seconds, and
    // once it runs again (restarted by the engine, by its restart policy or by hand, and out of
    // any restart back-off) this returns, to open the log again from the stored position. A
    // container that is gone stays drained. With nothing batched the tailer sleeps until the
    // next look, and once the container is gone, for good.
    core::Task<void> drained(docker::DockerClient& client) {
        const auto period = settings_.timings.flush_period;
        auto next_check = now() + settings_.timings.drained_check;
        bool gone = false;
        for (;;) {
            if (!batch_.empty()) {
                co_await core::sleep(period);
                co_await flush();
            } else if (gone) {
                co_await core::sleep(std::chrono::hours(24));  // only the cancellation ends it
                continue;
            } else if (now() < next_check) {
                co_await core::sleep_until(next_check);
            }
            if (gone || now() < next_check) continue;
            next_check = now() + settings_.timings.drained_check;
            auto inspected = co_await client.inspect_container(program_id_);
            if (!inspected) {
                // The engine itself may be restarting; only a container it no longer knows is gone.
                gone = container_gone(inspected.error());
                continue;
            }
            if (container_runs(inspected->state)) {
                if (!batch_.empty()) co_await flush();
                co_return;
            }
        }
    }

    core::Task<void> process_logs(const std::string& bytes) {
        const std::string text = core::text::lossy_utf8(bytes);
        auto parts = split_log_line(text);
        if (!parts) co_return;
        auto [timestamp, body] = *parts;
        auto time = core::rfc3339::parse(timestamp);
        if (!time || !filter_.keep(*time)) co_return;
        batch_.emplace_back(io_.make_entry(body, timestamp), std::string(body));
        batch_last_timestamp_ = timestamp;
        if (flush_after_line(batch_.size(), now() - last_flush_, settings_.timings.flush_period))
            co_await flush();
    }

    // The stored position never passes a line that did not reach the channel: it moves only
    // after a written batch, to its last line less the replay, and not at all once a batch of
    // this open was lost (the next open sends that batch again, from the position before it).
    core::Task<void> flush() {
        const bool written = co_await io_.send_batch(program_id_, batch_);
        const std::string last = std::move(batch_last_timestamp_);
        clear_batch();
        last_flush_ = now();
        if (!written) {
            unsent_since_open_ = true;
            co_return;
        }
        if (unsent_since_open_) co_return;
        const auto position = co_await read_position(program_id_);
        // Not before where this open started: the replay of the lines before a stored position
        // would otherwise move it back by up to a minute at every reopen.
        if (!position.refresh_tailing) co_await io_.advance_position(program_id_, last, opened_at_);
    }

    void clear_batch() {
        batch_.clear();
        batch_last_timestamp_.clear();
    }

    std::string program_id_;
    TailerIo io_;
    TailerSettings settings_;
    PositionFilter filter_;
    std::optional<std::int64_t> opened_at_;  // the stored position this open started from
    LogBatch batch_;
    std::string batch_last_timestamp_;
    // A batch of this open was not written: positions stay where they were until the next open.
    bool unsent_since_open_ = false;
    core::Clock::time_point last_flush_ = now();
};

}  // namespace

core::Task<void> tail_logs(std::string program_id, TailerIo io, TailerSettings settings) {
    Tailer tailer(std::move(program_id), std::move(io), std::move(settings));
    co_await tailer.run();
}

core::Task<void> program_log_task(std::string program_id, ShutdownReceiver shutdown, TailerIo io,
                                  TailerSettings settings) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto tail = tail_logs(std::move(program_id), std::move(io), std::move(settings));
    auto signal = shutdown.watch.changed();
    // The loser is cancelled; which side is looked at first is left to chance, so that neither
    // a busy log nor a signal that is already there always wins a tie.
    bool signalled = false;
    if (core::detail::random_index(2) == 0)
        signalled = (co_await (std::move(tail) || std::move(signal))).index() == 1;
    else
        signalled = (co_await (std::move(signal) || std::move(tail))).index() == 0;
    if (signalled && shutdown.watch.current())
        core::log::debug(program_logs_target, "Cancellation signal received for program logs.");
}

}  // namespace tamberg::parts::cc
