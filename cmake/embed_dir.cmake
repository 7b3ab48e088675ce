# Turns every file below ROOT into a C++ table of (path, bytes), written to OUT.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(READ ${ROOT}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "static const unsigned char file_${i}[] = {${bytes}0x00};\n")
  string(APPEND table "  {\"${f}\", file_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the web/ folder. Do not edit.
#include <cstddef>
#include <span>
#include <string_view>
#include \"web_server/embedded_files.hpp\"

namespace tamberg::web_server {
namespace {
${body}
const EmbeddedFile files[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return {files, ${i}}; }
}  // namespace tamberg::web_server
")
file(RENAME ${OUT}.tmp ${OUT})
