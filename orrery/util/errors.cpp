/*
 * Turns exceptions into short "kind: message" texts for users and logs, and recognises name-lookup
 * failures by their wording.
 */
#include "orrery/util/errors.h"

#include <system_error>

namespace orrery {

std::string describe_error(const std::exception& e) {
  const char* kind = "Error";
  // A KindedError's own kind wins. Otherwise the first matching standard type picks the kind, and
  // anything else is plain "Error".
  if (const auto* k = dynamic_cast<const KindedError*>(&e)) {
    return k->kind + ": " + e.what();
  } else if (dynamic_cast<const std::system_error*>(&e)) {
    kind = "OSError";  // std::filesystem::filesystem_error is one too
  } else if (dynamic_cast<const std::invalid_argument*>(&e) ||
             dynamic_cast<const std::out_of_range*>(&e)) {
    kind = "ValueError";
  }
  return std::string(kind) + ": " + e.what();
}

bool name_lookup_failed(const std::string& text) {
  return text.find("nodename nor servname") != std::string::npos ||
         text.find("Name or service not known") != std::string::npos ||
         text.find("Could not resolve host") != std::string::npos;
}

}  // namespace orrery
