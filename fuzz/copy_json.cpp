// JSON bodies into the copy and offload routes (the first byte picks the route). Rule: the
// answer is the job's id (200) or a refusal in the error shape (400), never 500 or a crash. The
// copy engine is a stand-in that checks what the real one checks without touching files, so
// no input can copy anything anywhere.
#include "fuzz/check.h"
#include "fuzz/panel.h"
#include "orrery/copier/copier.h"
#include "orrery/util/errors.h"

namespace {

class StandInEngine : public orrery::CopyComponent {
 public:
  bool busy() override { return false; }
  std::vector<orrery::Json> active_records() override { return {}; }
  std::string start(const std::vector<std::string>& sources, const std::vector<std::string>& dests,
                    const std::optional<std::string>& title, const std::string& mode,
                    bool) override {
    if (sources.empty()) throw orrery::UserError("Choose something to copy.");
    if (dests.empty()) throw orrery::UserError("Choose at least one destination.");
    FUZZ_CHECK(mode == "copy");
    return "job-" + std::to_string(sources.size() + dests.size() + (title ? 1 : 0));
  }
  std::string start_offload(const std::string&, const std::vector<std::string>& mounts,
                            const std::string& date, const std::string& couple,
                            const std::string& card_type) override {
    FUZZ_CHECK(!mounts.empty());
    // The pure checks and name building of the real engine.
    const std::string month = orrery::CopyEngine::month_folder(date);
    const std::string folder = orrery::CopyEngine::safe_name(couple);
    FUZZ_CHECK(!month.empty() && !folder.empty());
    return "job-" + card_type;
  }
  std::string offload_target(const std::string& mount, const std::string&, const std::string&,
                             const std::string&) override {
    return mount;
  }
  std::int64_t next_card_number(const std::vector<std::string>&, const std::string&,
                                const std::string&, const std::string&) override {
    return 1;
  }
  bool cancel(const std::string&) override { return false; }
};

orrery::fuzz::Panel& panel() {
  static auto* p = [] {
    orrery::ComponentMakers makers;
    makers.engine = [](orrery::Agent&) { return std::make_shared<StandInEngine>(); };
    auto* made = new orrery::fuzz::Panel(std::move(makers), [](const std::string& volumes) {
      // A card ("card-CARD") and a backup drive whose marker names it "drv-backup".
      std::filesystem::create_directories(volumes + "/CARD/DCIM");
      std::filesystem::create_directories(volumes + "/Backup");
      std::FILE* f = std::fopen((volumes + "/Backup/.orrery.json").c_str(), "w");
      std::fputs("{\"id\": \"drv-backup\"}", f);
      std::fclose(f);
    });
    orrery::add_copy_routes(made->app());
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& p = panel();
  const std::string path = data[0] % 2 ? "/api/offload" : "/api/copy";
  const std::string_view body = orrery::fuzz::text_of(data + 1, size - 1);
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:0\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              std::string(body);
  bool whole = false;
  const auto answers = orrery::fuzz::answers_in(p.exchange(request), whole);
  FUZZ_CHECK(whole && answers.size() == 1);
  const auto& a = answers[0];
  FUZZ_CHECK(a.status == 200 || a.status == 400);
  const orrery::Json answer = orrery::parse_json(a.body);
  FUZZ_CHECK(answer.is_object() && answer.size() == 1);
  FUZZ_CHECK(a.status == 200 ? answer.contains("id") : answer["error"].is_string());
  return 0;
}
