#include "support/fake_ecr.hpp"

#include <regex>

#include "support/test_ca.hpp"

namespace tamberg::testing {

FakeEcr::FakeEcr() : cloud_(FakeCloud::Options{true, 0}), reply_(token("dXNlcjpwYXNz")) {
    TestCa::instance().trust_in_process();
    answer(reply_);
}

std::string FakeEcr::url_template() const { return cloud_.base_url() + "/{region}/"; }

void FakeEcr::answer(Reply reply) {
    reply_ = std::move(reply);
    for (const char* region : {"/eu-west-1/", "/us-east-1/", "/ap-south-2/"}) cloud_.on("POST", region, reply_);
}

namespace {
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
        if (!std::regex_match(authorization, form)) out.push_back("authorization: " + authorization);
    }
    return out;
}

}  // namespace tamberg::testing
