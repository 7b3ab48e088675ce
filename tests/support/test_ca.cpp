/*
 * Generates a P-256 authority and a server certificate signed by it, writes both with their keys
 * as PEM files into a fresh temporary directory, and builds Boost.Asio TLS contexts from them.
 * instance() creates the one authority lazily and never deletes it. server_context_for() reads the
 * authority back from its files to sign a new certificate for other names.
 */
#include "support/test_ca.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

namespace tamberg::testing {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Every OpenSSL step that can fail goes through here, so a failure becomes an exception that names
// the step.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
    Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(k != nullptr, "key generation");
    return k;
}

// The context names issuer and subject so that key identifier extensions can be computed from
// their keys.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// With issuer null the certificate is self-signed: it names itself as issuer and is signed with
// its own key. Validity runs from one hour back (3600 s) to seven days ahead (604800 s), so small
// clock differences do not make it not yet valid.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
               const char* names = "IP:127.0.0.1,DNS:localhost") {
    Cert cert(X509_new());
    // Version value 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // An authority may only sign certificates and revocation lists; a leaf is limited to server
    // use for the given names and carries its signer's key identifier.
    if (ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, names);
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Writes the certificate when cert is non-null, otherwise the unencrypted private key; the file is
// closed before a failed write is reported.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open file");
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "write PEM");
}

}  // namespace

// Serials 1 and 2 belong to the authority and the first server certificate; server_context_for
// counts from 100 so that its serials differ.
TestCa::TestCa() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnoke-test-ca-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr, "temp dir");
    dir_ = tmpl;
    ca_cert_ = dir_ + "/ca.pem";
    ca_key_ = dir_ + "/ca.key";
    server_cert_ = dir_ + "/server.pem";
    server_key_ = dir_ + "/server.key";

    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Varnoke Test CA", nullptr, nullptr, 1, true);
    Key server_key = make_key();
    Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
    write_pem(ca_cert_, ca.get(), nullptr);
    write_pem(ca_key_, nullptr, ca_key.get());
    write_pem(server_cert_, server.get(), nullptr);
    write_pem(server_key_, nullptr, server_key.get());
}

const TestCa& TestCa::instance() {
    // Never deleted, so no destructor runs at exit.
    static const TestCa* ca = new TestCa();  // files stay for the life of the process
    return *ca;
}

std::shared_ptr<boost::asio::ssl::context> TestCa::server_context() const {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(server_cert_);
    ctx->use_private_key_file(server_key_, boost::asio::ssl::context::pem);
    return ctx;
}

std::shared_ptr<boost::asio::ssl::context> TestCa::server_context_for(const std::string& names) const {
    // Opens a PEM file, reads one object with the given OpenSSL reader and returns the raw
    // pointer, which the caller wraps at once.
    auto read = [](const std::string& path, auto reader) {
        FILE* f = std::fopen(path.c_str(), "r");
        check(f != nullptr, "open file");
        auto* out = reader(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        check(out != nullptr, "read PEM");
        return out;
    };
    Cert ca(read(ca_cert_, PEM_read_X509));
    Key ca_key(read(ca_key_, PEM_read_PrivateKey));
    Key key = make_key();
    // Shared by all calls and threads, so each fresh certificate gets its own serial: 100, then
    // 101, and so on.
    static std::atomic<long> serial{100};
    Cert cert = make_cert(key.get(), "localhost", ca.get(), ca_key.get(), serial++, false, names.c_str());
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    // This certificate exists only in memory, so it is set on the native handle rather than loaded
    // from a file.
    check(SSL_CTX_use_certificate(ctx->native_handle(), cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx->native_handle(), key.get()) == 1,
          "server context");
    return ctx;
}

std::shared_ptr<boost::asio::ssl::context> TestCa::client_context() const {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    ctx->load_verify_file(ca_cert_);
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    return ctx;
}

void TestCa::trust_in_process() const { ::setenv("SSL_CERT_FILE", ca_cert_.c_str(), 1); }

}  // namespace tamberg::testing
