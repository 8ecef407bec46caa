// UUIDs in lower-case 8-4-4-4-12 form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orrery {

// A random (version 4) UUID.
std::string uuid4();

// The name-based (version 5, SHA-1) UUID of a name in the DNS namespace of RFC 4122.
std::string uuid5_dns(std::string_view name);

// `n` random lower-case hexadecimal digits (job ids and the like).
std::string random_hex(std::size_t n);

}  // namespace orrery
