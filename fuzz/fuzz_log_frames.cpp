// The Docker log-frame decoder: the first byte picks the raw or multiplexed form and the size of
// the pieces the body arrives in; the frames must hold exactly the payload bytes fed, and the
// decoder holds no more than one bounded frame and a piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/docker/log_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberg::net::docker;
    if (size < 1) return 0;
    const bool raw = data[0] & 1;
    const std::size_t piece = 1 + (data[0] >> 1);
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    LogFrameDecoder decoder(raw);
    std::size_t payload = 0;
    bool failed = false;
    for (std::size_t at = 0; at < body.size() && !failed; at += piece) {
        decoder.feed(body.substr(at, piece));
        // A frame's announced length is never held beyond the bound.
        if (decoder.buffered() > max_log_frame + 8 + piece) std::abort();
        while (auto frame = decoder.next()) {
            if (!*frame) {
                failed = true;
                break;
            }
            payload += (*frame)->bytes.size();
        }
    }
    if (!failed) (void)decoder.finish();
    // Raw bodies are all payload; multiplexed ones never give more payload than they hold.
    if (!failed && raw && payload != body.size()) std::abort();
    if (payload > body.size()) std::abort();
    return 0;
}
