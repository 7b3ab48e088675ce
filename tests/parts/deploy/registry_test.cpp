/*
 * Tests how an external container image source becomes registry credentials, in three parts.
 * First, the providers that need no network call are checked case by case through a helper that
 * renders each result as one string. Second, the Amazon ECR authorization token decoder is checked
 * on its own. Third, the Amazon ECR path is driven against a fake service, which the fixture
 * installs as the endpoint in SetUp and removes in TearDown. The fake keeps every request and
 * reports faults such as a bad signature, so tests check both the result text and what the service
 * received.
 */
#include "parts/deploy/registry/registry.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "core/base64.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "support/fake_ecr.hpp"
#include "support/run_async.hpp"

namespace tamberg::parts::deploy::registry {
namespace {

using namespace std::chrono_literals;
using manifest::ExternalContainerImageCredentials;
using manifest::ExternalContainerImageSource;

// Only the status and body are set; every other Reply field keeps its default.
testing::Reply reply(unsigned status, std::string body) {
    testing::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The secret access key sent with every ECR call. The stall test checks that this text never
// appears in the error message.
const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// The default host matches the host inside image_reference. One case passes "" to show that an
// empty host comes out as an empty server address.
ExternalContainerImageSource source(std::string provider, std::optional<ExternalContainerImageCredentials> creds,
                                    std::string host = "reg.example:5000") {
    ExternalContainerImageSource s;
    s.provider = std::move(provider);
    s.registry_host = std::move(host);
    s.image_reference = "reg.example:5000/app:1";
    s.credentials = std::move(creds);
    return s;
}

// A nullopt argument leaves the field unset, which differs from an empty string. The table shows
// that both forms give the same "is required" error.
ExternalContainerImageCredentials login(std::optional<std::string> user, std::optional<std::string> token) {
    ExternalContainerImageCredentials c;
    c.username = std::move(user);
    c.access_token = std::move(token);
    return c;
}

// Only the four AWS fields are filled; every other credential field stays unset.
ExternalContainerImageCredentials aws(std::optional<std::string> account, std::optional<std::string> region,
                                      std::optional<std::string> key, std::optional<std::string> key_secret) {
    ExternalContainerImageCredentials c;
    c.aws_account_id = std::move(account);
    c.region = std::move(region);
    c.aws_access_key_id = std::move(key);
    c.aws_secret_access_key = std::move(key_secret);
    return c;
}

// What a result shows: "none", the error text, or the credential record's fields.
std::string shown(const CredentialsResult& r) {
    // An error is checked first. A success holding no record then shows as "none". Unset fields
    // print as "-" while empty strings print as nothing, so "server=-" and "server= " can be told
    // apart.
    if (!r) return "error: " + r.error().message;
    if (!*r) return "none";
    const auto& c = **r;
    auto f = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    return fmt::format("user={} pass={} auth={} email={} server={} identity={} registry={}", f(c.username),
                       f(c.password), f(c.auth), f(c.email), f(c.serveraddress), f(c.identitytoken),
                       f(c.registrytoken));
}

// Custom and docker-hub sources without credentials yield no record. With a login, the password is
// the access token and the auth value is base64 of "user:token". Docker-hub takes the build's hub
// index as its server instead of registry_host. Azure maps the client id and client secret to user
// and password, with no auth value. Provider names must match exactly: "Custom", "custom " and ""
// are all refused as unsupported.
TEST(RegistryCredentials, ProvidersWithoutANetworkCall) {
    ExternalContainerImageCredentials azure_creds;
    azure_creds.client_id = "cid";
    azure_creds.client_secret = "csecret";
    ExternalContainerImageCredentials azure_no_secret;
    azure_no_secret.client_id = "cid";
    // The auth value encodes "me" + ":" + "tok:en". The colon inside the token is kept as it is,
    // so the decoder must split at the first colon.
    const std::string auth = core::base64_encode("me:tok:en");
    const std::string hub(build::docker_hub_index);
    struct Case {
        ExternalContainerImageSource in;
        std::string out;
    };
    const Case cases[] = {
        {source("custom", std::nullopt), "none"},
        {source("docker-hub", std::nullopt), "none"},
        {source("custom", login("me", "tok:en")),
         "user=me pass=tok:en auth=" + auth + " email=- server=reg.example:5000 identity=- registry=-"},
        {source("docker-hub", login("me", "tok:en")),
         "user=me pass=tok:en auth=" + auth + " email=- server=" + hub + " identity=- registry=-"},
        {source("custom", login("me", "tok:en"), ""),
         "user=me pass=tok:en auth=" + auth + " email=- server= identity=- registry=-"},
        {source("custom", login("", std::nullopt)), "error: imageSource.credentials.username is required."},
        {source("docker-hub", login(std::nullopt, "t")), "error: imageSource.credentials.username is required."},
        {source("custom", login("me", "")), "error: imageSource.credentials.accessToken is required."},
        {source("custom", ExternalContainerImageCredentials{}), "error: imageSource.credentials.username is required."},
        {source("azure-container-registry", azure_creds),
         "user=cid pass=csecret auth=- email=- server=reg.example:5000 identity=- registry=-"},
        {source("azure-container-registry", std::nullopt),
         "error: imageSource.credentials is required for Azure Container Registry."},
        {source("azure-container-registry", azure_no_secret), "error: imageSource.credentials.clientSecret is required."},
        {source("azure-container-registry", login("u", "t")), "error: imageSource.credentials.clientId is required."},
        {source("amazon-ecr", std::nullopt), "error: imageSource.credentials is required for Amazon ECR."},
        {source("amazon-ecr", aws("", "eu-west-1", "k", "s")), "error: imageSource.credentials.awsAccountId is required."},
        {source("amazon-ecr", aws("1", std::nullopt, std::nullopt, "s")), "error: imageSource.credentials.region is required."},
        {source("amazon-ecr", aws("1", "eu-west-1", "", "s")), "error: imageSource.credentials.awsAccessKeyId is required."},
        {source("amazon-ecr", aws("1", "eu-west-1", "k", std::nullopt)),
         "error: imageSource.credentials.awsSecretAccessKey is required."},
        {source("Custom", login("me", "t")), "error: Unsupported external container image provider 'Custom'."},
        {source("custom ", login("me", "t")), "error: Unsupported external container image provider 'custom '."},
        {source("", std::nullopt), "error: Unsupported external container image provider ''."},
    };
    // Each source runs through the coroutine to completion. The provider name is streamed into the
    // failure message to identify the failing case.
    for (const auto& c : cases) {
        auto r = testing::run_async(external_image_credentials(c.in));
        EXPECT_EQ(shown(r), c.out) << c.in.provider;
    }
}

// A token that is not valid base64 fails first. The three malformed inputs are rejected by strict
// decoding: no padding, set trailing bits, and an embedded blank. A decoded value is split at its
// first colon, so "AWS:pa:ss" gives "AWS" and "pa:ss". Both halves must be non-empty and valid
// UTF-8. The empty string passes decoding but has no colon, so it gets the format error.
TEST(RegistryCredentials, EcrTokenDecoding) {
    struct Case {
        std::string token;
        std::string out;
    };
    const Case cases[] = {
        {core::base64_encode("AWS:pa:ss"), "AWS|pa:ss"},
        {core::base64_encode(":pass"), "Amazon ECR authorization token included an empty username or password."},
        {core::base64_encode("user:"), "Amazon ECR authorization token included an empty username or password."},
        {"", "Amazon ECR authorization token was not in username:password format."},
        {core::base64_encode("nocolon"), "Amazon ECR authorization token was not in username:password format."},
        {core::base64_encode("a\xFF:b"), "Amazon ECR authorization token was not valid UTF-8."},
        {"QVdTOnBhc3M", "Amazon ECR returned an invalid authorization token."},     // unpadded
        {"QVdTOnBhc3N=", "Amazon ECR returned an invalid authorization token."},    // trailing bits set
        {"QVdT OnBhc3M=", "Amazon ECR returned an invalid authorization token."},   // a blank
    };
    for (const auto& c : cases) {
        auto r = ecr::decode_authorization_token(c.token);
        // Joining the pair with "|" lets a single comparison check both halves and where the split
        // fell.
        EXPECT_EQ(r ? r->first + "|" + r->second : r.error().message, c.out) << c.token;
    }
}

// The fixture points the ECR client at the fake with a three-second bound before each test, and
// restores the production endpoint afterwards, so a test that changes the endpoint cannot affect
// later ones. call always uses the same account, key id and secret, and only the region varies.
class EcrCall : public ::testing::Test {
protected:
    void SetUp() override { ecr::set_ecr_endpoint_for_testing(ecr::EcrEndpoint{fake.url_template(), 3s}); }
    void TearDown() override { ecr::set_ecr_endpoint_for_testing(std::nullopt); }
    // The default region is "eu-west-1"; the region test passes its own values.
    CredentialsResult call(std::string region = "eu-west-1") {
        return testing::run_async(
            external_image_credentials(source("amazon-ecr", aws("123456789012", region, "AKIDEXAMPLE", secret))));
    }
    // The fake keeps requests and faults for the whole test, across every call made in it.
    testing::FakeEcr fake;
};

// The answer holds two entries, and the result uses the first. Its proxyEndpoint does not change
// the server, which stays the source's registry_host. The region appears as the request path, so
// "eu-west-1" gives "/eu-west-1/". No faults means the fake accepted the signature.
TEST_F(EcrCall, ASignedCallGivesTheRegistryLogin) {
    const std::string token = core::base64_encode("AWS:eyJwYXlsb2FkIjoi:x");
    fake.answer(reply(200,
                               R"({"authorizationData":[{"authorizationToken":")" + token +
                                   R"(","proxyEndpoint":"https://elsewhere"},{"authorizationToken":")" +
                                   core::base64_encode("second:one") + R"("}]})"));
    auto r = call();
    // The auth value is the canonical form of the token itself.
    EXPECT_EQ(shown(r), "user=AWS pass=eyJwYXlsb2FkIjoi:x auth=" + token +
                            " email=- server=reg.example:5000 identity=- registry=-");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, "/eu-west-1/");
    EXPECT_EQ(fake.faults(), std::vector<std::string>{});
}

// Covers replies that carry no usable login. These are an empty or missing data list, an entry
// without a token, and a token that decodes without a colon. For a service error, the message
// shows only the part of __type after "#". A bare status shows its reason phrase. Deeply nested
// JSON is still read for its type and message. A data field of the wrong type gives a generic text
// that does not echo the body.
TEST_F(EcrCall, AnswersWithoutALoginAndRefusals) {
    struct Case {
        testing::Reply reply;
        std::string out;
    };
    const Case cases[] = {
        {reply(200, R"({"authorizationData":[]})"), "error: Amazon ECR did not return authorization data."},
        {reply(200, R"({})"), "error: Amazon ECR did not return authorization data."},
        {reply(200, R"({"authorizationData":[{"expiresAt":1}]})"),
         "error: Amazon ECR authorization data did not include a token."},
        {testing::FakeEcr::token("bm9jb2xvbg=="),
         "error: Amazon ECR authorization token was not in username:password format."},
        {testing::FakeEcr::error(400, "com.amazonaws.ecr#UnrecognizedClientException",
                                 "The security token included in the request is invalid."),
         "error: Could not authenticate with Amazon ECR: UnrecognizedClientException: The security token included in "
         "the request is invalid. (400 Bad Request)"},
        {reply(503, ""), "error: Could not authenticate with Amazon ECR: the service answered 503 Service Unavailable"},
        // Nested deeper than a JSON parser's usual default limit (32), still the service's words.
        {reply(400, R"({"__type":"com.amazonaws.ecr#ThrottlingException","message":"Rate exceeded","detail":)" +
                        std::string(40, '[') + std::string(40, ']') + "}"),
         "error: Could not authenticate with Amazon ECR: ThrottlingException: Rate exceeded (400 Bad Request)"},
        {reply(200, R"({"authorizationData":")" + secret + R"("})"),
         "error: Could not authenticate with Amazon ECR: the service's answer could not be read"},
    };
    for (const auto& c : cases) {
        // Each reply replaces the one before it, so every call sees only its own case.
        fake.answer(c.reply);
        EXPECT_EQ(shown(call()), c.out) << c.reply.body;
    }
    EXPECT_EQ(fake.faults(), std::vector<std::string>{});
}

// The service's signature check, done by the fake from the secret: a wrong secret is refused.
TEST_F(EcrCall, TheSignatureIsTheOneTheSecretGives) {
    // The first call is signed with the secret the fake expects, so there are no faults.
    ASSERT_TRUE(call());
    EXPECT_EQ(fake.faults(), std::vector<std::string>{});
    // No new call follows this change, yet a fault appears. faults() therefore checks the already
    // recorded request against the current expected_secret, and one signature fault results.
    fake.expected_secret = "another-secret";
    ASSERT_EQ(fake.faults().size(), 1u);
    EXPECT_TRUE(fake.faults()[0].starts_with("signature: ")) << fake.faults()[0];
}

// The production bounds (the other tests put in their own time-out): a minute for the call, and
// an answer of at most 1 MiB, past which the call fails without reading on.
TEST_F(EcrCall, ProductionBoundsAreAMinuteAndOneMebibyte) {
    // Clearing the override exposes the production endpoint so its one-minute timeout can be read.
    // The fake is then reinstated for the size checks.
    ecr::set_ecr_endpoint_for_testing(std::nullopt);
    EXPECT_EQ(ecr::ecr_endpoint().timeout, 60s);
    EXPECT_EQ(ecr::ecr_answer_limit, 1024u * 1024u);
    ecr::set_ecr_endpoint_for_testing(ecr::EcrEndpoint{fake.url_template(), 3s});
    const std::string token = core::base64_encode("AWS:pass");
    const std::string head = R"({"authorizationData":[{"authorizationToken":")" + token + R"("}],"pad":")";
    // Builds a body of exactly total bytes: the head, then total minus head size minus 2 filler
    // bytes, then the two closing characters. At ecr_answer_limit the call succeeds; one byte more
    // and it fails.
    const auto padded = [&](std::size_t total) { return head + std::string(total - head.size() - 2, 'x') + "\"}"; };
    fake.answer(reply(200, padded(ecr::ecr_answer_limit)));
    EXPECT_TRUE(call());
    fake.answer(reply(200, padded(ecr::ecr_answer_limit + 1)));
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Could not authenticate with Amazon ECR: ")) << r.error().message;
}

TEST_F(EcrCall, AStalledServiceIsGivenUpAfterTheBound) {
    // A 300 ms bound against an answer that never comes. The five-second ceiling below leaves wide
    // room while still failing a call that waits the full minute.
    ecr::set_ecr_endpoint_for_testing(ecr::EcrEndpoint{fake.url_template(), 300ms});
    fake.answer(testing::FakeEcr::stall());
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(r.error().message.starts_with("Could not authenticate with Amazon ECR: ")) << r.error().message;
    // The error text must not carry the secret access key.
    EXPECT_EQ(r.error().message.find(secret), std::string::npos);
}

TEST_F(EcrCall, ARegionThatIsNoHostNameLabelIsRefusedUnsent) {
    // Each region breaks the rule in one way: a dot, upper case, a blank, a slash, a colon or a
    // non-ASCII letter. All get the same refusal.
    for (const std::string region : {"eu-west-1.evil.example", "EU-WEST-1", "eu west", "eu-west-1/", "a:1", "é"}) {
        auto r = call(region);
        EXPECT_EQ(shown(r),
                  "error: Could not authenticate with Amazon ECR: the region may hold only lower-case letters, digits "
                  "and \"-\"")
            << region;
    }
    // No request reached the fake, so the region is checked before anything is sent.
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace tamberg::parts::deploy::registry
