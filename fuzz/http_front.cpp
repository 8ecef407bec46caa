// Raw bytes into the panel's front door, as one connection. Rules: the output is a sequence of
// whole answers; an answer of 400 or more is the connection's last and says it closes, so no
// request after a refusal is ever served; no handler runs without its answer being written.
#include <atomic>
#include <memory>

#include "fuzz/check.h"
#include "fuzz/panel.h"

namespace {

std::atomic<int> g_runs{0};

orrery::fuzz::Panel& panel() {
  static auto* p = [] {
    auto* made = new orrery::fuzz::Panel({}, nullptr);
    orrery::App& app = made->app();
    app.get("/", [](const orrery::Request&, orrery::Response& res) {
      ++g_runs;
      res.set_content("page", "text/html");
    });
    app.get("/api/status", [made](const orrery::Request&, orrery::Response& res) {
      ++g_runs;
      orrery::send_json(res, orrery::status_document(made->agent()));
    });
    app.get("/api/item/<id>", [](const orrery::Request& req, orrery::Response& res) {
      ++g_runs;
      orrery::send_json(res, {{"id", req.matches[1]}, {"q", req.get_param_value("q")}});
    });
    app.post("/api/echo/<id>", [](const orrery::Request& req, orrery::Response& res) {
      ++g_runs;
      orrery::send_json(res, {{"id", req.matches[1]}, {"body", orrery::json_body(req)}});
    });
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& p = panel();
  const int before = g_runs;
  const std::string out = p.exchange(orrery::fuzz::text_of(data, size));
  const int runs = g_runs - before;
  bool whole = false;
  const auto answers = orrery::fuzz::answers_in(out, whole);
  FUZZ_CHECK(whole);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].status >= 400) {
      FUZZ_CHECK(i + 1 == answers.size());
      FUZZ_CHECK(answers[i].closes);
    }
  }
  FUZZ_CHECK(runs <= static_cast<int>(answers.size()));
  return 0;
}
