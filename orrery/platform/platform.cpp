#include "orrery/platform/platform.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>

namespace orrery {
namespace {

std::unique_ptr<Platform> make_native_platform() {
#ifdef __APPLE__
  return make_macos_platform();
#else
  return make_linux_platform();
#endif
}

// The system's own platform lives for the whole process; a test's replacement is owned by its
// ScopedPlatform.
std::atomic<Platform*> current{nullptr};

Platform& native() {
  static std::unique_ptr<Platform> p = make_native_platform();
  return *p;
}

}  // namespace

Platform& platform() {
  Platform* p = current.load(std::memory_order_acquire);
  return p ? *p : native();
}

ScopedPlatform::ScopedPlatform(std::unique_ptr<Platform> p)
    : mine_(std::move(p)), previous_(current.exchange(mine_.get(), std::memory_order_acq_rel)) {}

ScopedPlatform::~ScopedPlatform() {
  current.store(previous_, std::memory_order_release);
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace orrery
