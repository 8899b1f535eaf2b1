// A stand-in for one of the desktop libraries the programs load (WebKit's
// JavaScript engine is one): built without RTTI and without the sanitizers,
// and with the standard library's inline code public, as such a library is
// built.
#include <memory>

namespace {

// Known to this library only, so the control block's vtable is the
// library's own, without type information.
struct Payload {
  long values[4] = {1, 2, 3, 4};
};

}  // namespace

// The last owner goes while a weak reference still lives: the release takes
// the standard library's out-of-line path, which the library calls through
// the dynamic linker.
extern "C" int zv_library_release_last_owner() {
  auto owner = std::make_shared<Payload>();
  std::weak_ptr<Payload> watcher = owner;
  owner.reset();
  return watcher.expired() ? 0 : 1;
}
