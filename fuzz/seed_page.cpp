// A page of the cloud's listing of a drive, as the agent reads it when it seeds a drive: the
// answer's text parsed, its last row's cursor taken, its rows read. Anything the cloud may send
// either reads or is refused with an error, never a crash.
#include "fuzz/check.h"
#include "orrery/agent/seed.h"
#include "orrery/sync/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orrery::Json page;
  try {
    page = orrery::parse_json(orrery::fuzz::text_of(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!page.is_array() || page.empty()) return 0;
  const std::vector<orrery::Json> rows(page.begin(), page.end());
  try {
    orrery::seed_cursor(rows.back());
  } catch (const std::exception&) {
  }
  try {
    for (const auto& folder : orrery::parse_seed_page(rows))
      for (const auto& file : folder.files) FUZZ_CHECK(!file.name.empty());
  } catch (const std::exception&) {
  }
  return 0;
}
