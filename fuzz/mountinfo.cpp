// The mount table parser: any text in, entries out; every entry has the fields a line must have.
#include "orrery/platform/mountinfo.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orrery::fuzz::text_of(data, size);
  for (const orrery::MountEntry& e : orrery::parse_mountinfo(text)) {
    // Unescaping only ever shortens a field.
    FUZZ_CHECK(e.mount_point.size() <= text.size());
    FUZZ_CHECK(!e.fstype.empty() && !e.source.empty());
  }
  return 0;
}
