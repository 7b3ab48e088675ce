#include "net/docker/log_frames.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tamberg::net::docker {

bool is_raw_stream(std::string_view content_type) {
    // Parameters after ";" do not change the form.
    auto type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    std::string lower(type);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Podman labels a terminal's output text/plain (and multiplexed frames application/octet-stream).
    return lower == raw_stream_content_type || lower == "text/plain";
}

void LogFrameDecoder::feed(std::string_view bytes) {
    if (bytes.empty() || failed_) return;
    if (raw_)
        raw_pieces_.emplace_back(bytes);
    else
        pending_.append(bytes);
}

std::optional<core::Result<LogFrame>> LogFrameDecoder::next() {
    if (failed_) return std::nullopt;
    if (raw_) {
        if (raw_pieces_.empty()) return std::nullopt;
        LogFrame f{LogFrame::Stream::Console, std::move(raw_pieces_.front())};
        raw_pieces_.pop_front();
        return core::Result<LogFrame>(std::move(f));
    }
    if (pending_.size() - pos_ < 8) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(pending_[pos_ + i]); };
    LogFrame::Stream stream;
    switch (byte(0)) {
        case 0: stream = LogFrame::Stream::StdIn; break;
        case 1: stream = LogFrame::Stream::StdOut; break;
        case 2: stream = LogFrame::Stream::StdErr; break;
        default:
            failed_ = true;
            return core::Result<LogFrame>(
                core::Error(fmt::format("invalid log frame header: stream type {}", byte(0))));
    }
    const std::uint32_t length = (std::uint32_t(byte(4)) << 24) | (std::uint32_t(byte(5)) << 16) |
                                 (std::uint32_t(byte(6)) << 8) | std::uint32_t(byte(7));
    if (pending_.size() - pos_ - 8 < length) return std::nullopt;
    LogFrame f{stream, pending_.substr(pos_ + 8, length)};
    pos_ += 8 + std::size_t(length);
    // Drop consumed bytes now and then rather than after every frame.
    if (pos_ == pending_.size() || pos_ > 64 * 1024) {
        pending_.erase(0, pos_);
        pos_ = 0;
    }
    return core::Result<LogFrame>(std::move(f));
}

std::optional<core::Error> LogFrameDecoder::finish() const {
    if (!raw_ && !failed_ && pending_.size() > pos_)
        return core::Error(fmt::format("log stream ended inside a frame ({} bytes left)", pending_.size() - pos_));
    return std::nullopt;
}

}  // namespace tamberg::net::docker
