// Pictures and videos as every component names them: the extensions that get previews, and the
// thumbnail key, shared by the thumbnail files, their upload queue and the cloud.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orrery/util/json.h"

namespace orrery {

// Lower-case extensions without the dot.
extern const std::set<std::string> PHOTO_EXTENSIONS;
extern const std::set<std::string> VIDEO_EXTENSIONS;
extern const std::set<std::string> MEDIA_EXTENSIONS;

// The text after the last "." of a name, in lower case ("" without a ".").
std::string ext_of(std::string_view name);

// SHA-1 of the name's bytes, a TAB and the size in decimal. `size` may be null, a number or
// decimal text (null, 0 and "" count as 0); other text throws std::invalid_argument.
std::string thumb_key(std::string_view name, const Json& size);
std::string thumb_key(std::string_view name, std::optional<std::int64_t> size);
std::string thumb_key(std::string_view name, std::int64_t size);
// True when the text after the last "." is, in lower case, one of MEDIA_EXTENSIONS.
bool is_media(std::string_view name);
// 40 lower-case hexadecimal digits: the only keys that name a thumbnail file.
bool valid_thumb_key(std::string_view key);

}  // namespace orrery
