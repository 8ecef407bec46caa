// Apple's previewer path, run on any system with fake qlmanage and sips on PATH: the exact
// commands, the niceness, the time-outs, the temporary folder, and the library fallback.
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "tests/thumbs_fixture.h"

namespace orrery {
namespace {

using test::MacThumbsTest;
using test::ScopedEnv;
using test::slurp;
using test::tiny_jpeg_bytes;

// Each test gets a private TMPDIR so that the previewer's temporary folders can be checked for
// leftovers afterwards.
class QuickLookTest : public MacThumbsTest {
 protected:
  void SetUp() override {
    MacThumbsTest::SetUp();
    // TMPDIR is set only after the base SetUp has made `dir`, and it is held in the fixture so the
    // setting lasts for the whole test.
    tmp_env.emplace("TMPDIR", dir.mkdir("tmp"));
  }
  // No "orrery-thumb-…" folder is left in the temporary area.
  bool tmp_empty() const {
    // Only entries whose names start with "orrery-thumb-" count, so other files in the temporary
    // area do not fail the check.
    for (auto& e : std::filesystem::directory_iterator(dir.sub("tmp")))
      if (e.path().filename().string().rfind("orrery-thumb-", 0) == 0) return false;
    return true;
  }

  std::optional<ScopedEnv> tmp_env;
};

TEST_F(QuickLookTest, RunsThePreviewerNicelyThenSips) {
  make_thumbs("");  // no library: Quick Look alone
  ASSERT_TRUE(thumbs->available());
  const std::string src = dir.write("card/DCIM/IMG 7.HEIC", "not really a picture");
  auto made = thumbs->make(src, std::nullopt, std::nullopt, 3);
  ASSERT_TRUE(made);
  EXPECT_EQ(slurp(*made), tiny_jpeg_bytes());

  // The fake tools log one line per call in call order, so the first line is the qlmanage call and
  // the second is the sips call.
  std::istringstream calls(tools.calls());
  std::string ql, sips;
  std::getline(calls, ql);
  std::getline(calls, sips);
  // qlmanage -t -s 320 -o {tmp}/orrery-thumb-XXXXXX {src}
  const std::string head = "qlmanage -t -s 320 -o ";
  ASSERT_EQ(ql.rfind(head, 0), 0u) << ql;
  ASSERT_EQ(ql.substr(ql.size() - src.size() - 1), " " + src) << ql;
  // The temporary folder is whatever lies between the fixed head and " " + src. The head is 22
  // characters long, so it is ql.substr(22, ql.size() - src.size() - 1 - 22).
  const std::string tmp = ql.substr(head.size(), ql.size() - src.size() - 1 - head.size());
  EXPECT_EQ(tmp.rfind(dir.sub("tmp") + "/orrery-thumb-", 0), 0u) << tmp;
  EXPECT_EQ(sips, "sips -s format jpeg -s formatOptions 62 -Z 320 " + tmp + "/IMG 7.HEIC.png" +
                      " --out " + *made + ".part");
  const int base = ::getpriority(PRIO_PROCESS, 0);
  // The fake tools record their niceness in ".nice". The expected value is the test's own niceness
  // plus 15, capped at 19: a base of 0 gives 15, and a base of 10 gives 19.
  EXPECT_EQ(std::stoi(test::slurp(tools.dir() + "/.nice")), std::min(base + 15, 19));
  EXPECT_TRUE(tmp_empty());
  EXPECT_FALSE(std::filesystem::exists(*made + ".part"));
}

TEST_F(QuickLookTest, FailuresAndTimeOutsLeaveNothing) {
  make_thumbs("");
  struct Case {
    const char* what;
    const char* qlmanage;
    const char* sips;
  };
  // Each case breaks one tool. The sips scripts use eval to take their last argument, the --out
  // path, and leave partial bytes there before failing, hanging or stopping short.
  const Case cases[] = {
      {"no preview", "exit 0", nullptr},
      {"previewer hangs", "sleep 30", nullptr},
      {"sips fails", nullptr, "eval out=\\${$#}; printf half > \"$out\"; exit 1"},
      {"sips hangs", nullptr, "eval out=\\${$#}; printf half > \"$out\"; sleep 30"},
      {"sips writes a cut-off file", nullptr,
       "eval out=\\${$#}; printf '\\377\\330\\377ab' > \"$out\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The broken tools are declared inside the loop, so each fault applies to its own case only.
    test::FakeTools broken;
    if (c.qlmanage) broken.add("qlmanage", c.qlmanage);
    if (c.sips) broken.add("sips", c.sips);
    // Each case uses a distinct source name (p0.jpg, p1.jpg, …), so no case reuses an earlier
    // case's key.
    const std::string src = dir.write("d/p" + std::to_string(n++) + ".jpg", "x");
    EXPECT_FALSE(thumbs->make(src, std::nullopt, std::nullopt, 0.5));
    EXPECT_TRUE(tmp_empty());
  }
  EXPECT_TRUE(thumb_files().empty());
}

TEST_F(QuickLookTest, LibraryTakesOverPhotosQuickLookCannotDo) {
  if (!have_vips_tools()) GTEST_SKIP() << "the libvips tools are missing";
  tools.add("qlmanage", "log_call \"$0\" \"$@\"; exit 1");
  make_thumbs();
  const std::string src = picture("d/real.jpg", 800, 600);
  auto made = thumbs->make(src);
  ASSERT_TRUE(made);
  // An 800x600 picture scaled to fit within 320 keeps its aspect ratio and becomes 320x240 with 3
  // bands.
  EXPECT_EQ(header(*made), "320x240x3 jpegload");
  EXPECT_NE(tools.calls().find("qlmanage"), std::string::npos);
}

TEST_F(QuickLookTest, OneMakePerKeyAtATime) {
  // A slow sips writes its file in two steps: two makes sharing the ".part" file would mix.
  tools.add("sips",
            "log_call \"$0\" \"$@\"\n"
            "eval out=\\${$#}\n"
            "head -c 20 '" +
                jpeg +
                "' > \"$out\"; sleep 0.2\n"
                "tail -c +21 '" +
                jpeg + "' >> \"$out\"\n");
  make_thumbs("");
  const std::string src = dir.write("d/burst.jpg", "same bytes");
  std::vector<std::optional<std::string>> got(3);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = thumbs->make(src, "burst.jpg", 10, 10); });
  for (auto& t : threads) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(slurp(*g), tiny_jpeg_bytes());
  }
  EXPECT_EQ(previewed().size(), 1u);
}

}  // namespace
}  // namespace orrery
