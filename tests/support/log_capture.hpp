// Captures the agent's log records for the duration of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tamberg::testing {

class LogCapture {
public:
    explicit LogCapture(core::log::Level level = core::log::Level::Trace);
    ~LogCapture();

    std::vector<core::log::Record> records() const;
    std::vector<std::string> messages() const;  // messages only
    std::string text() const;                   // every formatted line, joined
    bool contains(const std::string& message) const;                    // exact message
    bool contains(core::log::Level level, const std::string& message) const;
    std::size_t count(const std::string& message) const;
    void clear();

private:
    mutable std::mutex m_;
    std::vector<core::log::Record> records_;
    std::string text_;
};

}  // namespace tamberg::testing
