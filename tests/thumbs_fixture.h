// Shared by the thumbnail tests: a real agent (database, settings, log) in a temporary data
// folder, a copy engine whose busy() the test sets, pictures made with the libvips tools, and
// Apple's previewer stood in for by fake tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/platform/platform.h"
#include "orrery/thumbs/thumbs.h"
#include "orrery/util/process.h"
#include "tests/idle_engine.h"
#include "tests/support.h"

namespace orrery::test {

// The thumbnail maker only asks whether copies run; it counts the questions, and can fail them.
class FakeEngine : public IdleCopyEngine {
 public:
  bool busy() override {
    ++asked;
    if (fail) throw std::runtime_error("engine gone");
    return running.load();
  }

  std::atomic<bool> fail{false};
  std::atomic<int> asked{0};
};

inline void write_file(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The data folder is fixed for the life of the process: one for every test of the file.
inline const std::string& test_home() {
  static TempDir home;
  static bool set = ::setenv("ORRERY_HOME", home.path().c_str(), 1) == 0;
  (void)set;
  return home.path();
}

// A JPEG as far as the thumbnail checks go (start and end markers), for the fake tools to copy.
inline std::string tiny_jpeg_bytes() {
  return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(32, 'x') + std::string("\xFF\xD9", 2);
}

class ThumbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_home();
    auto settings = std::make_shared<Settings>(defaults(), dir.sub("config.json"));
    agent = std::make_unique<Agent>(settings, dir.sub("orrery.sqlite"));
    log_file = log_path();  // before a test swaps the platform, which moves the data folder
    engine = std::make_shared<FakeEngine>();
    agent->engine = engine;
    root = dir.sub("thumbs");
  }
  void TearDown() override {
    thumbs.reset();
    agent.reset();
  }

  // A maker with the real helper (or the one given; "" for none).
  Thumbs& make_thumbs(std::optional<std::string> helper = std::nullopt) {
    thumbs = std::make_unique<Thumbs>(*agent->db, agent->cfg, agent->services(), root,
                                      std::move(helper));
    return *thumbs;
  }

  // A picture made by `vips` from a blank canvas: "vips black OUT W H --bands B".
  std::string picture(const std::string& rel, int width, int height, int bands = 3) {
    std::string out = dir.sub(rel);
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    ProcessResult r = run_process({"vips", "black", out, std::to_string(width),
                                   std::to_string(height), "--bands", std::to_string(bands)});
    EXPECT_TRUE(r.ok()) << r.err;
    return out;
  }

  // Width, height and bands of a picture as vipsheader reads it.
  static std::string header(const std::string& path) {
    ProcessResult r = run_process({"vipsheader", "-f", "width", path});
    ProcessResult h = run_process({"vipsheader", "-f", "height", path});
    ProcessResult b = run_process({"vipsheader", "-f", "bands", path});
    ProcessResult l = run_process({"vipsheader", "-f", "vips-loader", path});
    return strip_nl(r.out) + "x" + strip_nl(h.out) + "x" + strip_nl(b.out) + " " + strip_nl(l.out);
  }

  static std::string strip_nl(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  static bool whole_jpeg(const std::string& path) {
    std::string d = slurp(path);
    return d.size() > 4 && d.compare(0, 3, "\xFF\xD8\xFF") == 0 &&
           d.compare(d.size() - 2, 2, "\xFF\xD9") == 0;
  }

  // Every file below the thumbnail root, relative to it.
  std::vector<std::string> thumb_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::int64_t upload_rows(const std::string& key) {
    auto row = agent->db->one("SELECT COUNT(*) AS n FROM thumb_upload WHERE key = ?", {key});
    return row ? row->at("n").get<std::int64_t>() : -1;
  }

  static bool have_vips_tools() {
    return run_process({"vips", "--version"}).ok() && run_process({"vipsheader", "--help"}).started;
  }

  TempDir dir;
  std::string log_file;
  std::unique_ptr<Agent> agent;
  std::shared_ptr<FakeEngine> engine;
  std::string root;
  std::unique_ptr<Thumbs> thumbs;
};

// Apple's previewer on any system: the macOS platform with fake qlmanage and sips on PATH. The
// fake qlmanage writes "{name}.png" into its output folder and logs its niceness; sips copies
// `jpeg` to its --out path.
class MacThumbsTest : public ThumbsTest {
 protected:
  void SetUp() override {
    ThumbsTest::SetUp();
    // The agent is made first: it reads the data folder of the system it runs on.
    mac_platform.emplace(make_macos_platform(5));
    jpeg = dir.write("fixture.jpg", tiny_jpeg_bytes());
    tools.add("qlmanage",
              "log_call \"$0\" \"$@\"\n"
              "nice >> \"$(dirname \"$0\")/.nice\"\n"
              "out=\"$5\"; src=\"$6\"\n"
              "printf png > \"$out/$(basename \"$src\").png\"\n");
    tools.add("sips",
              "log_call \"$0\" \"$@\"\n"
              "eval out=\\${$#}\n"
              "cp '" +
                  jpeg + "' \"$out\"\n");
  }

  // The source names qlmanage was asked for, in order.
  std::vector<std::string> previewed() const {
    std::vector<std::string> out;
    std::istringstream in(tools.calls());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("qlmanage ", 0) == 0) out.push_back(line.substr(line.rfind('/') + 1));
    return out;
  }

  std::string jpeg;
  FakeTools tools;
  std::optional<ScopedPlatform> mac_platform;
};

}  // namespace orrery::test
