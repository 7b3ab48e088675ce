// The HTTP client's AWS Signature Version 4 reproduces AWS's published example: the IAM
// ListUsers GET of 2015-08-30T12:36:00Z signed with the example key.
#include <gtest/gtest.h>

#include "net/http/http_client.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_async.hpp"

namespace tamberg::net::http {
namespace {

TEST(HttpAwsSigV4, ReproducesThePublishedExample) {
    testing::FakeCloud server(testing::FakeCloud::Options{false, 0});
    server.on("GET", "/", testing::Reply{200, "{}"});
    Request request;
    request.url = server.base_url() + "/?Action=ListUsers&Version=2010-05-08";
    // The example's host and time, given as headers: the call itself stays on loopback.
    request.headers = {{"Host", "iam.amazonaws.com"},
                       {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                       {"X-Amz-Date", "20150830T123600Z"}};
    request.aws_sigv4 = AwsSigV4{"aws:amz:us-east-1:iam", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
    auto answer = testing::run_async([&]() -> core::Task<core::Result<Response>> {
        auto client = HttpClient::create();
        co_return co_await client->send(request);
    }());
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-date, "
              "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

}  // namespace
}  // namespace tamberg::net::http
