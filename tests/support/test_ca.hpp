// A certificate authority made at test time (no keys in the repository) and a server certificate
// for 127.0.0.1 and localhost signed by it, written as PEM files to a temporary directory.
#pragma once

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace tamberg::testing {

class TestCa {
public:
    // One authority per test process, made on first use.
    static const TestCa& instance();

    const std::string& directory() const { return dir_; }
    const std::string& ca_cert_path() const { return ca_cert_; }
    const std::string& server_cert_path() const { return server_cert_; }
    const std::string& server_key_path() const { return server_key_; }

    // A TLS server context holding the server certificate and key.
    std::shared_ptr<boost::asio::ssl::context> server_context() const;
    // A TLS server context with a fresh certificate from this authority for these names only
    // (the subject alternative names in OpenSSL's form: "DNS:localhost", "IP:127.0.0.1,DNS:a").
    std::shared_ptr<boost::asio::ssl::context> server_context_for(const std::string& names) const;
    // A TLS client context that trusts only this authority and verifies the peer.
    std::shared_ptr<boost::asio::ssl::context> client_context() const;

    // Makes OpenSSL's default verify paths (and so the agent's clients) trust this authority:
    // sets SSL_CERT_FILE to the CA file. Call before creating the clients under test.
    void trust_in_process() const;

private:
    TestCa();
    std::string dir_, ca_cert_, ca_key_, server_cert_, server_key_;
};

}  // namespace tamberg::testing
