/*
 * Fakes the registry token service on a TLS FakeCloud and answers POSTs for three regions with one
 * Reply that can be changed. Afterwards faults() checks each recorded request for the target and
 * content-type headers, a body naming expected_account, the x-amz-date form, and an Authorization
 * header in Signature Version 4 form. It also checks the signature against one recomputed from
 * expected_secret. Each mismatch becomes a line of text, and the list is empty when every request
 * passes.
 */
#include "support/fake_ecr.hpp"

#include <openssl/evp.h>

#include <regex>

#include "support/test_ca.hpp"

namespace tamberg::testing {

FakeEcr::FakeEcr() : cloud_(FakeCloud::Options{true, 0}), reply_(token("dXNlcjpwYXNz")) {
    TestCa::instance().trust_in_process();
    answer(reply_);
}

// The caller fills in {region}, giving for example base_url() + "/eu-west-1/".
std::string FakeEcr::url_template() const { return cloud_.base_url() + "/{region}/"; }

void FakeEcr::answer(Reply reply) {
    reply_ = std::move(reply);
    // Only these three region paths are routed; a request for any other region gets FakeCloud's
    // 404.
    for (const char* region : {"/eu-west-1/", "/us-east-1/", "/ap-south-2/"}) cloud_.on("POST", region, reply_);
}

namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // The high nibble comes first, so the byte 0xa5 becomes "a5".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    return hex(digest, n);
}

std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t n = 0;
    // The raw MAC bytes are returned rather than hex, because each derived key is fed into the
    // next hmac call.
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &n);
    return std::string(reinterpret_cast<const char*>(out), n);
}

// The Signature Version 4 signature of the call as the service computes it: the canonical
// request over the four signed headers and the body, signed with the key derived from the secret.
std::string expected_signature(const RecordedRequest& r, const std::string& secret, const std::string& date,
                               const std::string& region) {
    // The canonical request is the method, the path, an empty query line, the four lowercase
    // header lines in sorted order, a blank line, the signed-header list and the hex SHA-256 of
    // the body.
    const std::string canonical = "POST\n" + r.path + "\n\n" +
                                  "content-type:" + r.header("content-type").value_or("") + "\n" +
                                  "host:" + r.header("host").value_or("") + "\n" +
                                  "x-amz-date:" + date + "\n" +
                                  "x-amz-target:" + r.header("x-amz-target").value_or("") + "\n\n" +
                                  "content-type;host;x-amz-date;x-amz-target\n" + sha256_hex(r.body);
    // The scope uses only the date part, the first eight characters (YYYYMMDD) before the 'T'.
    const std::string day = date.substr(0, 8);
    const std::string scope = day + "/" + region + "/ecr/aws4_request";
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256_hex(canonical);
    // The signing key is chained: the secret prefixed with "AWS4" signs the day, that result signs
    // the region, then the service name, then "aws4_request".
    const std::string key = hmac(hmac(hmac(hmac("AWS4" + secret, day), region), "ecr"), "aws4_request");
    const std::string mac = hmac(key, to_sign);
    // A SHA-256 MAC is 32 bytes, so the hex signature has 64 characters, matching the regex in
    // faults().
    return hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

Reply amz_json(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/x-amz-json-1.1";
    return r;
}
}  // namespace

Reply FakeEcr::token(const std::string& authorization_token) {
    return amz_json(200, R"({"authorizationData":[{"authorizationToken":")" + authorization_token +
                             R"(","expiresAt":1.7e9,"proxyEndpoint":"https://proxy.invalid"}]})");
}

Reply FakeEcr::error(unsigned status, const std::string& type, const std::string& message) {
    return amz_json(status, R"({"__type":")" + type + R"(","message":")" + message + R"("})");
}

Reply FakeEcr::stall() {
    Reply r;
    r.never_answer = true;
    return r;
}

std::vector<std::string> FakeEcr::faults() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests()) {
        // A path such as "/eu-west-1/" loses its first and last character and gives "eu-west-1"; a
        // path of two characters or fewer gives an empty region.
        const auto region = r.path.size() > 2 ? r.path.substr(1, r.path.size() - 2) : std::string();
        if (r.header("x-amz-target") != "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken")
            out.push_back("target header: " + r.header("x-amz-target").value_or("<none>"));
        if (r.header("content-type") != "application/x-amz-json-1.1")
            out.push_back("content type: " + r.header("content-type").value_or("<none>"));
        if (r.body != R"({"registryIds":[")" + expected_account + R"("]})") out.push_back("body: " + r.body);
        const auto date = r.header("x-amz-date").value_or("");
        if (!std::regex_match(date, std::regex(R"(\d{8}T\d{6}Z)"))) out.push_back("x-amz-date: " + date);
        // Credential scope: key/date/region/service/aws4_request; the signed headers cover the
        // host, the date and both of the call's own headers.
        const std::regex form("AWS4-HMAC-SHA256 Credential=" + expected_key_id + "/" + date.substr(0, 8) + "/" +
                              region +
                              "/ecr/aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-target, "
                              "Signature=[0-9a-f]{64}");
        const auto authorization = r.header("authorization").value_or("<none>");
        // When the header's form is wrong, no signature can be extracted, so the signature check
        // is skipped.
        if (!std::regex_match(authorization, form)) {
            out.push_back("authorization: " + authorization);
            continue;
        }
        // The form ends with the 64 hex digits, so the signature is the header's last 64
        // characters.
        const auto signature = authorization.substr(authorization.size() - 64);
        const auto expected = expected_signature(r, expected_secret, date, region);
        if (signature != expected) out.push_back("signature: " + signature + ", the secret gives " + expected);
    }
    return out;
}

}  // namespace tamberg::testing
