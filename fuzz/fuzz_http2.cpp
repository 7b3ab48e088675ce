// The local web server's HTTP/2 side (prior knowledge): the client preface, then the input as
// frames, through nghttp2 and the server's own session code.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberg;
    std::string input(web_server::http2_preface);
    input.append(reinterpret_cast<const char*>(data), size);
    (void)fuzz::run_connection(input, [](boost::asio::ip::tcp::socket s, web_server::RequestHandler h) {
        return web_server::serve_http2(std::move(s), {}, std::move(h));
    });
    return 0;
}
