// Asio's compiled parts (the scheduler, the reactor, error categories, the TLS context), built
// once here instead of inline in every file that includes Asio (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
