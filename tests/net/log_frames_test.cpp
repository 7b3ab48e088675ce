#include "net/docker/log_frames.hpp"

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "support/fake_engine.hpp"

namespace tamberg::net::docker {
namespace {

using testing::FakeEngine;

// A header that announces `length` bytes of standard output.
std::string header(std::uint32_t length) {
    std::string h(8, '\0');
    h[0] = 1;
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    return h;
}

struct Decoded {
    std::vector<std::string> frames;
    std::vector<std::string> errors;
    std::size_t most_buffered = 0;
    std::optional<core::Error> at_end;
};

// Feeds `body` in pieces as a socket would hand them over, taking every frame after each piece.
Decoded decode(const std::string& body, std::size_t piece) {
    LogFrameDecoder decoder(false);
    Decoded out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        decoder.feed(std::string_view(body).substr(at, piece));
        out.most_buffered = std::max(out.most_buffered, decoder.buffered());
        while (auto item = decoder.next()) {
            if (*item) out.frames.push_back(std::move((*item)->bytes));
            else out.errors.push_back(item->error().message);
        }
    }
    out.at_end = decoder.finish();
    return out;
}

// A frame longer than the bound is cut at it, its rest dropped as it comes without being held,
// and the frames after it come as usual: the stream goes on.
TEST(LogFrameDecoder, AFrameLongerThanTheBoundIsCutAndTheStreamGoesOn) {
    constexpr std::size_t piece = 64 * 1024;
    struct Case {
        const char* name;
        std::size_t length;
    };
    for (const auto& c : {Case{"at the bound", max_log_frame}, Case{"one byte over", max_log_frame + 1},
                          Case{"five times over", 5 * max_log_frame}}) {
        SCOPED_TRACE(c.name);
        std::string payload(c.length, 'x');
        for (std::size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>('a' + i / 4096 % 26);
        const auto after = FakeEngine::frame(2, "2024-01-01T00:00:01Z after\n");
        const auto got = decode(FakeEngine::frame(1, "2024-01-01T00:00:00Z before\n") + header(c.length) + payload + after, piece);
        EXPECT_TRUE(got.errors.empty());
        EXPECT_FALSE(got.at_end);
        ASSERT_EQ(got.frames.size(), 3u);
        EXPECT_EQ(got.frames[0], "2024-01-01T00:00:00Z before\n");
        EXPECT_EQ(got.frames[1], payload.substr(0, max_log_frame));
        EXPECT_EQ(got.frames[2], "2024-01-01T00:00:01Z after\n");
        EXPECT_LE(got.most_buffered, max_log_frame + 8 + piece);
    }
}

// The engine's word for a length is not trusted: a header announcing 4 GiB holds no more than the
// bound, and an end inside the dropped rest is no broken stream.
TEST(LogFrameDecoder, AHeaderAnnouncingFourGibibytesHoldsOnlyTheBound) {
    const std::string start(3 * max_log_frame, 'y');
    const auto got = decode(header(0xffffffffu) + start, 16 * 1024);
    EXPECT_TRUE(got.errors.empty());
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].size(), max_log_frame);
    EXPECT_LE(got.most_buffered, max_log_frame + 8 + 16 * 1024);
    EXPECT_FALSE(got.at_end);
    // Inside a frame that was not cut, the end is still an error.
    const auto broken = decode(header(100) + "abc", 16);
    ASSERT_TRUE(broken.at_end);
    EXPECT_EQ(broken.at_end->message, "log stream ended inside a frame (11 bytes left)");
}

}  // namespace
}  // namespace tamberg::net::docker
