# Turns the file IN into a C++ source OUT that defines `std::string_view FUNCTION()` in NAMESPACE,
# returning the file's bytes.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(SHA256 ${IN} digest)
file(WRITE ${OUT}.tmp "// Generated from ${IN} (sha256 ${digest}). Do not edit.
#include <string_view>

namespace {
const unsigned char bytes[] = {${bytes} 0};
}  // namespace

namespace ${NAMESPACE} {
std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(bytes), sizeof bytes - 1}; }
}  // namespace ${NAMESPACE}
")
file(RENAME ${OUT}.tmp ${OUT})
