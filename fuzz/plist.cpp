// The property-list reader (XML and binary): anything in, a JSON value or nothing out, and the
// value can always be written as the program writes JSON.
#include "fuzz/check.h"
#include "orrery/platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = orrery::parse_plist(orrery::fuzz::text_of(data, size));
  if (value) orrery::dump_json(*value);  // throws (and so fails) on text that is not UTF-8
  return 0;
}
