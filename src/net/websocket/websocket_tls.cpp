// Beast's code for wss:// connections (the stream over TLS).
#include "net/websocket/stream_impl.hpp"
#include "net/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tamberg::net::websocket::detail {

namespace {

namespace ssl = boost::asio::ssl;

bool is_ip_literal(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

struct TlsLayer {
    using Stream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
    using Context = std::shared_ptr<ssl::context>;
    static constexpr bool secured = true;

    // One context for every connection while the trusted authorities stay the same: a context is
    // some tens of KiB of cipher, group and signature tables, and the settings below are all the
    // same. What differs per connection (the server name, the host name check) is set on the
    // connection itself.
    static Context make_context() {
        auto store = default_trust_store();
        if (!store) return fresh_context(nullptr);
        static std::mutex mutex;
        static std::shared_ptr<const TrustStore> shared_store;
        static Context shared;
        std::lock_guard lock(mutex);
        // Connections opened before a change of the trust file keep the old context to their end.
        if (store != shared_store) {
            shared = fresh_context(store);
            shared_store = std::move(store);
        }
        return shared;
    }

    // SSL_CERT_FILE / SSL_CERT_DIR, else the system store: the shared copy when there is one, else
    // the paths loaded here, as they are.
    static Context fresh_context(const std::shared_ptr<const TrustStore>& store) {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        if (store) {
            store->use_in(ctx->native_handle());
        } else {
            error_code ignored;
            ctx->set_default_verify_paths(ignored);
        }
        ctx->set_verify_mode(ssl::verify_peer);
        return ctx;
    }
    static Stream make_stream(const Connection::Impl::Strand& strand, Context& ctx) { return Stream(strand, *ctx); }

    static core::Task<SecureStep> secure(Stream::next_layer_type& tls_stream, const Target& target) {
        // SNI carries host names only, never address literals.
        if (!is_ip_literal(target.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str())) {
            SecureStep failed{"cannot set the TLS server name for",
                              error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category())};
            co_return failed;
        }
        tls_stream.set_verify_mode(ssl::verify_peer);
        tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
        auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
        SecureStep done{"TLS handshake failed with", hec};
        co_return done;
    }
};

}  // namespace

core::Task<core::Result<std::shared_ptr<Connection>>> open_tls(Target target, ConnectOptions options) {
    co_return co_await open<TlsLayer>(std::move(target), std::move(options));
}

}  // namespace tamberg::net::websocket::detail
