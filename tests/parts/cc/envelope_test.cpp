/*
 * Checks the envelope on its own: strict base64 and UTF-8 decoding of the payload, and the exact
 * text of an acknowledgement frame.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "parts/cc/envelope.hpp"

namespace tamberg::parts::cc {
namespace {

TEST(MessageEnvelope, DecodesStrictBase64AndUtf8) {
    MessageEnvelope e{"id", core::base64_encode("{\"type\":\"x\"}")};
    EXPECT_EQ(*e.decode_payload(), "{\"type\":\"x\"}");
    // A trailing newline makes the payload non-strict base64, so decoding fails with the prefixed
    // message.
    e.payload = "eyJ0eXBlIjoieCJ9\n";
    EXPECT_EQ(e.decode_payload().error().message.rfind("Message envelope base64 decode error: ", 0), 0u);
}

TEST(Acknowledgement, IsCompactWithAckFirst) {
    EXPECT_EQ(acknowledgement_frame("abc"), R"({"ack":true,"messageId":"abc"})");
    EXPECT_EQ(acknowledgement_frame("q\"\\\x01"), R"({"ack":true,"messageId":"q\"\\\u0001"})");
}

}  // namespace
}  // namespace tamberg::parts::cc
