// Beast's code for ws:// connections (the stream without TLS).
#include "net/websocket/stream_impl.hpp"

namespace tamberg::net::websocket::detail {

namespace {

// Supplies open<> with the plain stream type, built on the connection's strand, and an empty
// context. Unlike TlsLayer, it defines no secure step; secured is false.
struct PlainLayer {
    using Stream = ws::stream<beast::tcp_stream>;
    struct Context {};
    static constexpr bool secured = false;

    static Context make_context() { return {}; }
    static Stream make_stream(const Connection::Impl::Strand& strand, Context&) { return Stream(strand); }
};

}  // namespace

core::Task<core::Result<std::shared_ptr<Connection>>> open_plain(Target target, ConnectOptions options) {
    co_return co_await open<PlainLayer>(std::move(target), std::move(options));
}

}  // namespace tamberg::net::websocket::detail
