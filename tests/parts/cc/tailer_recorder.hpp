// A tailer's sender and position store for tests: records every batch and every stored position.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "parts/cc/log_tailer.hpp"

namespace tamberg::testing {

using parts::cc::LogBatch;
using parts::cc::TailerIo;

// What the tailer sent (written batches only) and stored.
struct TailerRecorder {
    mutable std::mutex m;
    std::vector<std::vector<std::string>> batches;  // entry frames per send
    std::vector<std::string> advances;              // timestamps whose position was stored
    // Also stores them for real, when set.
    std::function<tamberg::core::Task<void>(std::string, std::string, std::optional<std::int64_t>)> advance;
    // A batch it refuses is not written (as when the channel is gone), when set.
    std::function<bool(const std::vector<std::string>& frames)> refuse;
    std::vector<std::vector<std::string>> refused;  // entry frames per refused send

    TailerIo io() {
        TailerIo io;
        io.make_entry = [](std::string_view body, std::string_view ts) { return std::string(ts) + "|" + std::string(body); };
        io.advance_position = [this](std::string program, std::string ts,
                                     std::optional<std::int64_t> not_before) -> tamberg::core::Task<void> {
            {
                std::lock_guard l(m);
                advances.push_back(ts);
            }
            if (advance) co_await advance(std::move(program), std::move(ts), not_before);
        };
        io.send_batch = [this](std::string, const LogBatch& batch) -> tamberg::core::Task<bool> {
            std::vector<std::string> frames;
            for (const auto& [frame, body] : batch) frames.push_back(frame);
            std::lock_guard l(m);
            if (refuse && refuse(frames)) {
                refused.push_back(std::move(frames));
                co_return false;
            }
            batches.push_back(std::move(frames));
            co_return true;
        };
        return io;
    }
    std::vector<std::vector<std::string>> sent() const {
        std::lock_guard l(m);
        return batches;
    }
    std::vector<std::string> all_sent() const {
        std::vector<std::string> out;
        for (const auto& b : sent()) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    std::vector<std::string> stored() const {
        std::lock_guard l(m);
        return advances;
    }
};

}  // namespace tamberg::testing
