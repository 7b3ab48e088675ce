/*
 * Lets the kernel pick a free port by binding port 0, reads the number, and releases it when the
 * acceptor closes on return.
 */
#include "support/free_port.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tamberg::testing {

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::any(), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace tamberg::testing
