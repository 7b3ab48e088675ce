#include "net/trust_store.hpp"

#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_ca.hpp"
#include "support/trust_file.hpp"

namespace tamberg::net {
namespace {

std::size_t authorities_in(const TrustStore& store) {
    return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())));
}

// One copy of the authorities serves every connection while the file stays as it is, whatever
// name (a link, say) the file is given by; a changed file is read afresh, and what cannot be read
// is left to the caller.
TEST(TrustStore, OneCopyPerFileUntilTheFileChanges) {
    const testing::TrustFile trust;
    ASSERT_FALSE(trust.test_ca().empty());
    ASSERT_FALSE(trust.system_cas().empty());
    const std::string path = trust.path().string();
    const std::string link = (trust.path().parent_path() / "link.pem").string();
    trust.write(trust.test_ca());
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);

    auto first = trust_store(path, "");
    auto again = trust_store(path, "");
    auto by_link = trust_store(link, "");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, by_link);
    EXPECT_EQ(authorities_in(*first), 1u);

    trust.write(trust.system_cas());
    auto rewritten = trust_store(link, "");
    ASSERT_TRUE(rewritten);
    EXPECT_NE(rewritten, first);
    EXPECT_GT(authorities_in(*rewritten), 1u);
    // The old copy lives on for whoever still holds it.
    EXPECT_EQ(authorities_in(*first), 1u);
    EXPECT_EQ(trust_store(path, ""), rewritten);

    trust.write("not a certificate\n");
    EXPECT_FALSE(trust_store(path, ""));
    EXPECT_FALSE(trust_store(::testing::TempDir() + "no-such-trust-file.pem", ""));
    EXPECT_FALSE(trust_store("", ""));
}

TEST(TrustStore, TheDefaultStoreFollowsSslCertFile) {
    const auto& ca = testing::TestCa::instance();
    ca.trust_in_process();
    auto store = default_trust_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store, trust_store(ca.ca_cert_path(), X509_get_default_cert_dir()));
    ::setenv("SSL_CERT_FILE", ca.server_key_path().c_str(), 1);  // no certificate in it
    EXPECT_FALSE(default_trust_store());
    ca.trust_in_process();
}

}  // namespace
}  // namespace tamberg::net
