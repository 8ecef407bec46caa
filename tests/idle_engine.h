// A stand-in copy engine for tests of what only asks whether copies run: every request to copy
// is refused, and `running` says whether one runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orrery/components/components.h"

namespace orrery::test {

struct IdleCopyEngine : CopyComponent {
  std::atomic<bool> running{false};
  bool busy() override { return running; }
  std::vector<Json> active_records() override { return {}; }
  std::string start(const std::vector<std::string>&, const std::vector<std::string>&,
                    const std::optional<std::string>&, const std::string&, bool) override {
    throw std::logic_error("not used");
  }
  std::string start_offload(const std::string&, const std::vector<std::string>&, const std::string&,
                            const std::string&, const std::string&) override {
    throw std::logic_error("not used");
  }
  std::string offload_target(const std::string&, const std::string&, const std::string&,
                             const std::string&) override {
    throw std::logic_error("not used");
  }
  std::int64_t next_card_number(const std::vector<std::string>&, const std::string&,
                                const std::string&, const std::string&) override {
    throw std::logic_error("not used");
  }
  bool cancel(const std::string&) override { return false; }
};

}  // namespace orrery::test
