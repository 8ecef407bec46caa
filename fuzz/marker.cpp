// The marker reader: any file content in, JSON or null out; the id is taken only from text.
#include "fuzz/check.h"
#include "orrery/drives/drives.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orrery::Json marker = orrery::parse_marker(orrery::fuzz::text_of(data, size));
  if (marker.is_object()) {
    auto id = marker.find("id");
    if (id != marker.end() && id->is_string()) orrery::dump_json(*id);
  }
  return 0;
}
