# Writes OUT: a C++ file defining zovazizor::app::lgpl_text() from the licence
# text IN, each form feed (a page break) written as U+240C.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REPLACE "'\\x0c'," "'\\xe2','\\x90','\\x8c'," bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.
#include \"app/invoke.hpp\"

namespace zovazizor::app {
namespace {
const char kText[] = {${bytes} 0};
}  // namespace

std::string_view lgpl_text() {
  return std::string_view(kText, sizeof kText - 1);
}

}  // namespace zovazizor::app
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
