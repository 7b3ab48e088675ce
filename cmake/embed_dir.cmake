# Turns every file below ROOT into a C++ table of (path, bytes), written to OUT.
# The bytes go in through the assembler's .incbin, so a large file costs no C++ parsing at all;
# each file's SHA-256 is written beside it so that a changed file changes the generated source.
# They go to .lrodata, which the linker puts in a read-only segment of its own: the kernel maps
# the pages around each page a process reads of a file (fault-around), and in .rodata the files'
# pages stood beside the constants the agent reads all the time.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(blobs "")
set(decls "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(SIZE ${ROOT}/${f} size)
  file(SHA256 ${ROOT}/${f} digest)
  set(abs "${ROOT}/${f}")
  string(REPLACE "\\" "\\\\" abs_asm "${abs}")
  string(REPLACE "\"" "\\\"" abs_asm "${abs_asm}")
  # The asm text sits inside a C++ string literal: escape it once more.
  string(REPLACE "\\" "\\\\" abs_asm "${abs_asm}")
  string(REPLACE "\"" "\\\"" abs_asm "${abs_asm}")
  string(REPLACE "\\" "\\\\" f_cpp "${f}")
  string(REPLACE "\"" "\\\"" f_cpp "${f_cpp}")
  string(APPEND blobs "// ${f_cpp}: ${size} bytes, sha256 ${digest}\n")
  string(APPEND blobs "asm(\".section .lrodata,\\\"a\\\"\\n.balign 16\\n.hidden varnoke_ui_file_${i}\\n.globl varnoke_ui_file_${i}\\n"
                      "varnoke_ui_file_${i}:\\n.incbin \\\"${abs_asm}\\\"\\n.byte 0\\n.previous\\n\");\n")
  string(APPEND decls "extern \"C\" const unsigned char varnoke_ui_file_${i}[];\n")
  string(APPEND table "  {\"${f_cpp}\", varnoke_ui_file_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  set(table_def "const EmbeddedFile* const files = nullptr;")
else()
  set(table_def "const EmbeddedFile files[] = {\n${table}};")
endif()
file(WRITE ${OUT}.tmp "// Generated from the web/ folder. Do not edit.
#include <cstddef>
#include <span>
#include <string_view>
#include \"web_server/embedded_files.hpp\"

${blobs}
${decls}
namespace tamberg::web_server {
namespace {
${table_def}
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return {files, ${i}}; }
}  // namespace tamberg::web_server
")
file(RENAME ${OUT}.tmp ${OUT})
