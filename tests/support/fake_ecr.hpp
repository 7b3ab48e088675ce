// A stand-in for the Amazon ECR API on loopback (HTTPS with the test CA): it answers
// GetAuthorizationToken as the test says and checks every call's target header, content type,
// body and its Signature Version 4 authorization, recomputed from the secret it shares with the test.
//
//   FakeEcr ecr;                       // trusts the test CA in this process
//   ecr.answer(FakeEcr::token("dXNlcjpwYXNz"));
//   set_ecr_endpoint_for_testing(EcrEndpoint{ecr.url_template(), 2s});
//   ... ecr.faults() is empty when every call was well formed
#pragma once

#include <string>
#include <vector>

#include "support/fake_cloud.hpp"

namespace tamberg::testing {

class FakeEcr {
public:
    FakeEcr();

    // "https://127.0.0.1:{port}/{region}/": the region lands in the path, where the checks see it.
    std::string url_template() const;

    void answer(Reply reply);
    static Reply token(const std::string& authorization_token);
    static Reply error(unsigned status, const std::string& type, const std::string& message);
    static Reply stall();

    // The calls as received, and what was wrong with each (empty: nothing).
    std::vector<RecordedRequest> requests() const { return cloud_.requests(); }
    std::vector<std::string> faults() const;

    // What a well-formed call carries.
    std::string expected_key_id = "AKIDEXAMPLE";
    std::string expected_account = "123456789012";
    std::string expected_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

private:
    FakeCloud cloud_;
    Reply reply_;
};

}  // namespace tamberg::testing
