/*
 * Keeps one shared, immutable OpenSSL certificate store for each pair of resolved file and
 * directory paths, and rebuilds it when the file's identity or contents change. trust_store hands
 * every call to a single function-local Stores. Stores::lookup resolves both paths, stats the
 * file, and then, under one mutex, compares device, inode, size and modification time with the
 * cached entry. It builds a fresh store only when these differ.
 */
#include "net/trust_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace tamberg::net {

TrustStore::~TrustStore() { X509_STORE_free(store_); }

void TrustStore::use_in(SSL_CTX* ctx) const { SSL_CTX_set1_cert_store(ctx, store_); }

namespace {

class Stores {
public:
    std::shared_ptr<const TrustStore> lookup(const std::string& given_file, const std::string& given_dir) {
        // By the paths' real names: OpenSSL's defaults and curl's name the system store by links
        // of their own, and both kinds of connection should share one copy.
        const std::string file = real_path(given_file);
        const std::string dir = given_dir.empty() ? given_dir : real_path(given_dir);
        struct stat st;
        if (file.empty() || ::stat(file.c_str(), &st) != 0) return nullptr;
        std::lock_guard lock(mutex_);
        // On first use, operator[] creates an empty entry; its null store makes `same` false, so
        // the first call always loads.
        Loaded& l = loaded_[{file, dir}];
        // A bundle rewritten in place keeps its device and inode, but its size or mtime changes,
        // which forces a reload.
        const bool same = l.store && l.dev == st.st_dev && l.ino == st.st_ino && l.size == st.st_size &&
                          l.mtime.tv_sec == st.st_mtim.tv_sec && l.mtime.tv_nsec == st.st_mtim.tv_nsec;
        if (!same) {
            X509_STORE* fresh = X509_STORE_new();
            if (!fresh || X509_STORE_load_file(fresh, file.c_str()) != 1 ||
                (!dir.empty() && X509_STORE_load_path(fresh, dir.c_str()) != 1)) {
                X509_STORE_free(fresh);
                // Clearing the entry makes the next lookup try loading again instead of returning
                // a store from before the failure.
                l = Loaded{};
                return nullptr;
            }
            // Connections still running under the old store keep it to their end.
            l = Loaded{st.st_dev, st.st_ino, st.st_size, st.st_mtim, std::make_shared<const TrustStore>(fresh)};
        }
        return l.store;
    }

private:
    static std::string real_path(const std::string& path) {
        if (path.empty()) return path;
        char* real = ::realpath(path.c_str(), nullptr);
        // When realpath fails, the given path is kept, so the stat below decides the outcome.
        if (!real) return path;
        std::string out(real);
        std::free(real);
        return out;
    }

    struct Loaded {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        std::shared_ptr<const TrustStore> store;
    };

    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Loaded> loaded_;  // a handful at most
};

}  // namespace

std::shared_ptr<const TrustStore> trust_store(const std::string& file, const std::string& dir) {
    // A function-local static is constructed once, thread-safely, on the first call.
    static Stores stores;
    return stores.lookup(file, dir);
}

std::shared_ptr<const TrustStore> default_trust_store() {
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    return trust_store(file ? file : X509_get_default_cert_file(), dir ? dir : X509_get_default_cert_dir());
}

}  // namespace tamberg::net
