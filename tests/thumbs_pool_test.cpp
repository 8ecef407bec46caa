// The long-lived helper processes behind the thumbnail maker: a helper that crashes or hangs on a
// picture costs that picture alone (it is ended, and the next picture gets a fresh helper), a
// helper is retired after its share of pictures and keeps its memory cap, one that died while
// idle is replaced without losing the picture, and callers beyond the pool's size wait their
// turn.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orrery/thumbs/pool.h"
#include "tests/thumbs_fixture.h"

namespace orrery {
namespace {

using test::ThumbsTest;

// A process id that no longer names a process of ours (killed and reaped).
bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class ThumbsPoolTest : public ThumbsTest {
 protected:
  void SetUp() override {
    ThumbsTest::SetUp();
    if (!have_vips_tools()) GTEST_SKIP() << "the libvips tools (vips, vipsheader) are missing";
    helper = find_thumb_helper();
    if (helper.empty()) GTEST_SKIP() << "no orrery-thumb helper in this build";
    // The helpers started from now on crash or hang on the crafted pictures below.
    ::setenv("ORRERY_THUMB_TEST_FAULTS", "1", 1);
    good = picture("src/good.jpg", 1200, 800);
    std::filesystem::create_directories(root);
  }
  void TearDown() override {
    ::unsetenv("ORRERY_THUMB_TEST_FAULTS");
    ThumbsTest::TearDown();
  }

  std::unique_ptr<HelperPool> pool(int size, int pictures_per_helper = 100) {
    HelperPool::Options options;
    options.size = size;
    options.pictures_per_helper = pictures_per_helper;
    return std::make_unique<HelperPool>(helper, options);
  }

  // Makes the good picture's thumbnail at a fresh name under the thumbnail root.
  bool make_good(HelperPool& p) {
    const std::string out = root + "/" + std::to_string(++outs) + ".jpg";
    return p.make(good, "jpg", out, 30) && whole_jpeg(out);
  }

  std::string helper, good;
  int outs = 0;
};

TEST_F(ThumbsPoolTest, ACrashOrHangCostsOnlyThatPicture) {
  for (const char* fault : {"crash", "hang"}) {
    SCOPED_TRACE(fault);
    auto p = pool(1);
    ASSERT_TRUE(make_good(*p));
    ASSERT_EQ(p->idle_pids().size(), 1u);
    const pid_t first = p->idle_pids()[0];

    const std::string bad =
        dir.write(std::string("src/") + fault + ".jpg", std::string("orrery-test-") + fault + "\n");
    EXPECT_FALSE(p->make(bad, "jpg", root + "/bad.jpg", 0.5));
    EXPECT_FALSE(std::filesystem::exists(root + "/bad.jpg"));
    EXPECT_TRUE(gone(first));  // ended and reaped, not left running
    EXPECT_TRUE(p->idle_pids().empty());

    EXPECT_TRUE(make_good(*p));
    EXPECT_EQ(p->started(), 2);
  }
}

TEST_F(ThumbsPoolTest, HelpersServeManyPicturesThenRetireAndKeepTheirMemoryCap) {
  auto p = pool(1, 2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(make_good(*p)) << i;
  EXPECT_EQ(p->started(), 3);  // two, two, and one still serving
  ASSERT_EQ(p->idle_pids().size(), 1u);
#if !defined(__SANITIZE_ADDRESS__)  // an address-sanitized helper reserves vast ranges: no cap
  std::ifstream limits("/proc/" + std::to_string(p->idle_pids()[0]) + "/limits");
  std::string line, cap;
  while (std::getline(limits, line))
    if (line.rfind("Max address space", 0) == 0) cap = line;
  EXPECT_NE(cap.find("4294967296"), std::string::npos) << cap;
#endif
}

TEST_F(ThumbsPoolTest, AHelperThatDiedWhileIdleIsReplacedForTheNextPicture) {
  auto p = pool(1);
  ASSERT_TRUE(make_good(*p));
  const pid_t idle = p->idle_pids().at(0);
  ASSERT_EQ(::kill(idle, SIGKILL), 0);
  ASSERT_TRUE(test::wait_for([&] {  // all its threads ended (not reaped: the pool does that)
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(idle), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == idle;
  }));
  EXPECT_TRUE(make_good(*p));
  EXPECT_EQ(p->started(), 2);
}

TEST_F(ThumbsPoolTest, CallersBeyondThePoolWaitTheirTurn) {
  auto p = pool(2);
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string out = root + "/t" + std::to_string(t) + ".jpg";
      for (int i = 0; i < 2; ++i)
        if (p->make(good, "jpg", out + std::to_string(i), 30) &&
            whole_jpeg(out + std::to_string(i)))
          ++made;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made, 8);
  EXPECT_LE(p->started(), 2);
}

TEST_F(ThumbsPoolTest, TheMakerGoesOnAfterAHelperIsLost) {
  Thumbs& thumbs = make_thumbs();
  if (!thumbs.available()) GTEST_SKIP() << "no orrery-thumb helper in this build";
  for (const char* fault : {"crash", "hang"}) {
    const std::string bad = dir.write(std::string("src/IMG_") + fault + ".jpg",
                                      std::string("orrery-test-") + fault + "\n");
    EXPECT_FALSE(thumbs.make(bad, std::nullopt, std::nullopt, 0.5)) << fault;
    auto made = thumbs.make(good);
    ASSERT_TRUE(made) << fault;
    std::filesystem::remove(*made);  // to be made again after the next fault
  }
}

}  // namespace
}  // namespace orrery
