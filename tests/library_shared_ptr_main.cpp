// library-shared-ptr-check: a library built without RTTI releases a
// shared_ptr of its own inside a program built like every test program.
// The release must run the library's own copy of the standard library's
// inline code: were the program's instrumented copy to take the call over,
// the sanitizer would find no type information behind the control block and
// stop the program (as it once did in the web view check, inside WebKit's
// JavaScript engine, under load). Prints "PASS" and exits 0.
#include <cstdio>
#include <memory>

extern "C" int zv_library_release_last_owner();

int main() {
  // The program's own release on the same path, so that it has a copy of
  // that code to offer.
  auto own = std::make_shared<int>(1);
  std::weak_ptr<int> watcher = own;
  own.reset();
  if (!watcher.expired()) {
    std::puts("FAIL: the program's own object outlived its last owner");
    return 1;
  }
  if (zv_library_release_last_owner() != 0) {
    std::puts("FAIL: the library's object outlived its last owner");
    return 1;
  }
  std::puts("PASS");
  return 0;
}
