/*
 * Turns container log bodies into LogFrame values: feed() takes body bytes in any split, and
 * next() hands out frames until it returns nothing. In raw mode each fed piece becomes one Console
 * frame as it came. Otherwise bytes collect in pending_, pos_ marks the first unread frame, and
 * skip_ counts the unkept tail of a cut frame, which feed() and next() drop between them. A bad
 * stream byte stops the decoder for good, and finish() reports a body that ended mid-frame.
 */
#include "net/docker/log_frames.hpp"

#include <algorithm>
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
    if (raw_) {
        raw_pieces_.emplace_back(bytes);
        return;
    }
    // The rest of a cut frame is dropped before it is stored (next() has dropped what was held).
    if (skip_ > 0 && pos_ == pending_.size()) {
        const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
        bytes.remove_prefix(dropped);
        skip_ -= dropped;
    }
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
    if (skip_ > 0) {
        const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, pending_.size() - pos_));
        pos_ += dropped;
        skip_ -= dropped;
        // Every held byte belonged to the cut frame, so the buffer is emptied and feed() drops the
        // remainder as it arrives.
        if (skip_ > 0) {
            pending_.clear();
            pos_ = 0;
            return std::nullopt;
        }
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
    // Bytes 1 to 3 are not read; bytes 00 00 01 00 at 4 to 7 give a 256-byte payload.
    const std::uint32_t length = (std::uint32_t(byte(4)) << 24) | (std::uint32_t(byte(5)) << 16) |
                                 (std::uint32_t(byte(6)) << 8) | std::uint32_t(byte(7));
    const std::size_t kept = std::min<std::size_t>(length, max_log_frame);
    if (pending_.size() - pos_ - 8 < kept) return std::nullopt;
    LogFrame f{stream, pending_.substr(pos_ + 8, kept)};
    pos_ += 8 + kept;
    // For a 3 MiB frame, 1 MiB is kept and 2 MiB is left in skip_ to drop.
    skip_ = length - kept;
    // Drop consumed bytes now and then rather than after every frame.
    if (pos_ == pending_.size() || pos_ > 64 * 1024) {
        pending_.erase(0, pos_);
        pos_ = 0;
    }
    return core::Result<LogFrame>(std::move(f));
}

std::optional<core::Error> LogFrameDecoder::finish() const {
    // Once the rest of a cut frame has been dropped through, the held bytes were cleared, so a
    // body that ends there raises no error.
    if (!raw_ && !failed_ && pending_.size() > pos_)
        return core::Error(fmt::format("log stream ended inside a frame ({} bytes left)", pending_.size() - pos_));
    return std::nullopt;
}

std::size_t LogFrameDecoder::buffered() const {
    std::size_t raw = 0;
    for (const auto& piece : raw_pieces_) raw += piece.size();
    return pending_.size() - pos_ + raw;
}

}  // namespace tamberg::net::docker
