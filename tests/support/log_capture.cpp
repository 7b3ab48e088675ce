/*
 * Installs log settings at the given level with Docker and HTTP client output turned off, then
 * sends every record to a sink that keeps the record and its formatted line under a mutex. Every
 * query reads under the same lock, and the destructor removes the sink.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "net/docker/docker_client.hpp"
#include "net/http/http_client.hpp"

namespace tamberg::testing {

LogCapture::LogCapture(core::log::Level level) {
    core::log::Settings s;
    s.level = level;
    s.off_prefixes = {std::string(net::docker::log_target), std::string(net::http::log_target)};
    core::log::install(std::move(s));
    // The sink can be called from any logging thread, so each append takes the lock.
    core::log::set_sink_for_testing([this](const core::log::Record& r, const std::string& line) {
        std::lock_guard l(m_);
        records_.push_back(r);
        text_ += line;
    });
}

LogCapture::~LogCapture() { core::log::set_sink_for_testing(std::nullopt); }

std::vector<core::log::Record> LogCapture::records() const {
    std::lock_guard l(m_);
    return records_;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
}

std::string LogCapture::text() const {
    std::lock_guard l(m_);
    return text_;
}

// Compares whole messages for equality, not substrings.
bool LogCapture::contains(const std::string& message) const { return count(message) > 0; }

bool LogCapture::contains(core::log::Level level, const std::string& message) const {
    std::lock_guard l(m_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const auto& r) { return r.level == level && r.message == message; });
}

std::size_t LogCapture::count(const std::string& message) const {
    std::lock_guard l(m_);
    return std::count_if(records_.begin(), records_.end(), [&](const auto& r) { return r.message == message; });
}

// Clears both the records and the text, so later queries see only what is logged after this call.
void LogCapture::clear() {
    std::lock_guard l(m_);
    records_.clear();
    text_.clear();
}

}  // namespace tamberg::testing
