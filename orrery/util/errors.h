// Error kinds shared by every module.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace orrery {

// A refusal the user must read: its message is a finished sentence shown as it is.
struct UserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "{kind}: {message}" for an unexpected failure shown to the user or logged, with a short kind
// name of our own (for example "OSError", "DatabaseError", "ValueError").
std::string describe_error(const std::exception& e);

// Errors that carry their short kind name.
struct KindedError : std::runtime_error {
  KindedError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind(std::move(kind)) {}
  std::string kind;
};

// Whether an error text says a service's name could not be looked up (macOS's resolver, glibc's,
// or libcurl's own words).
bool name_lookup_failed(const std::string& text);

}  // namespace orrery
