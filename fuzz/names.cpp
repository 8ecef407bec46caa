// The copier's name helpers. safe_name makes one folder name of any text: never empty, "." or
// "..", never a "/" or NUL. split_ext splits a path without losing a byte, the extension within
// the final name. The numbered names free_name tries stay in the same folder.
#include "fuzz/check.h"
#include "orrery/copier/copier.h"
#include "orrery/util/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(orrery::fuzz::text_of(data, size));

  const std::string safe = orrery::CopyEngine::safe_name(text);
  FUZZ_CHECK(!safe.empty() && safe != "." && safe != "..");
  FUZZ_CHECK(safe.find('/') == std::string::npos);
  FUZZ_CHECK(safe.find('\0') == std::string::npos);

  const auto [root, ext] = orrery::split_ext(text);
  FUZZ_CHECK(root + ext == text);
  FUZZ_CHECK(ext.empty() || (ext[0] == '.' && ext.find('/') == std::string::npos));

  const std::string base(orrery::base_name(text));
  if (!base.empty() && base != "." && base != "..") {
    const std::string numbered = orrery::numbered_name(text, 2);
    FUZZ_CHECK(orrery::dir_name(numbered) == orrery::dir_name(text));
    const std::string numbered_base(orrery::base_name(numbered));
    FUZZ_CHECK(numbered_base != "." && numbered_base != ".." && numbered_base != base);
  }
  return 0;
}
