// Splits the body of a container log answer into frames. A container without a terminal sends a
// multiplexed stream: an 8-byte header (byte 0 the stream: 0 stdin, 1 stdout, 2 stderr; bytes 4-7
// the big-endian payload length) before each payload. A container with a terminal sends its
// output as it comes ("application/vnd.docker.raw-stream"), which becomes Console frames.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "net/docker/docker_client.hpp"

namespace tamberg::net::docker {

inline constexpr std::string_view raw_stream_content_type = "application/vnd.docker.raw-stream";

// True when an answer with that Content-Type carries the raw (terminal) form: Docker's
// raw-stream type, or text/plain, which podman sends for a container with a terminal.
bool is_raw_stream(std::string_view content_type);

// The largest payload a frame keeps. The engine cuts log lines at 16 KiB; a longer frame is cut
// here, and the rest of it is dropped as it comes, never held: a frame's length is the engine's
// word, up to 4 GiB.
inline constexpr std::size_t max_log_frame = 1024 * 1024;

class LogFrameDecoder {
public:
    explicit LogFrameDecoder(bool raw) : raw_(raw) {}

    // Adds body bytes; complete frames become available to next().
    void feed(std::string_view bytes);
    // The next complete frame, an error for a malformed header, or nothing yet.
    std::optional<core::Result<LogFrame>> next();
    // At the end of the body: an error when it stopped inside a frame (not inside the dropped
    // rest of a cut one: all that frame keeps was delivered).
    std::optional<core::Error> finish() const;
    // Bytes held and not yet delivered.
    std::size_t buffered() const;

private:
    bool raw_;
    bool failed_ = false;
    std::string pending_;
    std::size_t pos_ = 0;  // start of the first unread frame in pending_
    std::uint64_t skip_ = 0;  // bytes of a cut frame still to drop
    std::deque<std::string> raw_pieces_;
};

}  // namespace tamberg::net::docker
