// The local web server's HTTP/1.1 side: request bytes in, answer bytes out, through Beast's
// parser and the server's own connection code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "web_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberg;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto answer = fuzz::run_connection(input, [](boost::asio::ip::tcp::socket s, web_server::RequestHandler h) {
        return web_server::serve_http1(std::move(s), {}, std::move(h));
    });
    // Whatever came in, what goes out is HTTP/1 answers or nothing.
    if (!answer.empty() && !answer.starts_with("HTTP/1.")) std::abort();
    return 0;
}
