// Beast's compiled parts (HTTP parser, WebSocket handshake and masking, its deflate code), built
// once here instead of inline in every file that includes Beast (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
