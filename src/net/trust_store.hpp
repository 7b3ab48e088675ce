#pragma once
// The trusted certificate authorities, read once and shared by every TLS connection that trusts
// them. A bundle such as the system's (some 150 authorities) costs close to a megabyte of memory
// and a few milliseconds to parse; every link, log channel, tunnel and REST client of the agent
// would otherwise hold and parse its own copy. The file is looked at (stat) for every connection
// and read again when it changed, so a rewritten trust file holds from the next connection on.
#include <memory>
#include <string>

using X509_STORE = struct x509_store_st;
using SSL_CTX = struct ssl_ctx_st;

namespace tamberg::net {

class TrustStore {
public:
    // Takes over the store.
    explicit TrustStore(X509_STORE* store) : store_(store) {}
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    ~TrustStore();

    X509_STORE* get() const { return store_; }
    // Puts these authorities in the context in place of its own store. The context holds a
    // reference of its own, so it may outlive this object.
    void use_in(SSL_CTX* ctx) const;

private:
    X509_STORE* store_;
};

// The authorities of this file and (when not empty) hashed directory; none when the file cannot be
// read or holds no certificate, in which case the caller loads the paths itself as it would without
// sharing (and reports what fails as it always did).
std::shared_ptr<const TrustStore> trust_store(const std::string& file, const std::string& dir);

// The store for OpenSSL's default paths as this process sees them now: SSL_CERT_FILE and
// SSL_CERT_DIR when set, else the built-in ones.
std::shared_ptr<const TrustStore> default_trust_store();

}  // namespace tamberg::net
