// The recursive event source on real folders: folders created, moved in and out, renames paired,
// files made before a new folder's watch took effect, unregistering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "orrery/platform/events.h"
#include "orrery/util/process.h"
#include "support.h"

namespace orrery {
namespace {

using test::TempDir;
using test::wait_for;

class Recorder : public FsEventHandler {
 public:
  void on_any_event(const FsEvent& e) override {
    std::lock_guard g(mu);
    events.push_back(e);
  }
  void on_events_lost() override {
    std::lock_guard g(mu);
    ++lost;
  }
  bool has(const std::string& type, const std::string& src, const std::string& dest = "",
           std::optional<bool> dir = std::nullopt) {
    std::lock_guard g(mu);
    for (auto& e : events)
      if (e.type == type && e.src_path == src && e.dest_path == dest &&
          (!dir || e.is_directory == *dir))
        return true;
    return false;
  }
  bool any_about(const std::string& path) {
    std::lock_guard g(mu);
    for (auto& e : events)
      if (e.src_path == path || e.dest_path == path) return true;
    return false;
  }
  size_t count() {
    std::lock_guard g(mu);
    return events.size();
  }
  std::mutex mu;
  std::vector<FsEvent> events;
  int lost = 0;
};

class EventSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.mkdir("root");
    outside = tmp.mkdir("outside");
    src = make_event_source();
    rec = std::make_shared<Recorder>();
    src->start();
  }
  void TearDown() override { src->stop(); }

  TempDir tmp;
  std::string root, outside;
  std::unique_ptr<EventSource> src;
  std::shared_ptr<Recorder> rec;
};

TEST_F(EventSourceTest, FilesAndFoldersBelowTheRoot) {
  tmp.write("root/old/a.txt", "a");
  src->schedule(rec, root);

  // A file in a folder that existed before registering: watched recursively.
  tmp.write("root/old/b.txt", "bb");
  EXPECT_TRUE(wait_for([&] { return rec->has("modified", root + "/old/b.txt"); }));
  EXPECT_TRUE(rec->has("created", root + "/old/b.txt"));

  // A tree made by another process in one go: files made before the new folders' watches took
  // effect are reported all the same.
  ASSERT_TRUE(run_process({"mkdir", "-p", root + "/new/x/y"}).ok());
  ASSERT_TRUE(run_process({"touch", root + "/new/x/y/deep.jpg", root + "/new/top.jpg"}).ok());
  EXPECT_TRUE(wait_for([&] {
    return rec->any_about(root + "/new/x/y/deep.jpg") && rec->any_about(root + "/new/top.jpg");
  }));

  ::unlink((root + "/old/a.txt").c_str());
  EXPECT_TRUE(wait_for([&] { return rec->has("deleted", root + "/old/a.txt", "", false); }));
}

TEST_F(EventSourceTest, RenamesArePairedAndFollowed) {
  tmp.write("root/shoot/a.jpg", "a");
  src->schedule(rec, root);

  ASSERT_EQ(0, ::rename((root + "/shoot").c_str(), (root + "/renamed").c_str()));
  EXPECT_TRUE(
      wait_for([&] { return rec->has("moved", root + "/shoot", root + "/renamed", true); }));
  // The folder's watch follows it: a change inside carries the new path.
  tmp.write("root/renamed/b.jpg", "b");
  EXPECT_TRUE(wait_for([&] { return rec->has("modified", root + "/renamed/b.jpg"); }));
  EXPECT_FALSE(rec->any_about(root + "/shoot/b.jpg"));

  ASSERT_EQ(0, ::rename((root + "/renamed/a.jpg").c_str(), (root + "/a2.jpg").c_str()));
  EXPECT_TRUE(wait_for(
      [&] { return rec->has("moved", root + "/renamed/a.jpg", root + "/a2.jpg", false); }));
}

TEST_F(EventSourceTest, CrossingTheEdge) {
  tmp.write("root/gone/a.jpg", "a");
  tmp.write("outside/in/sub/c.jpg", "c");
  tmp.write("outside/file.jpg", "f");
  src->schedule(rec, root);

  // Moved out: gone, and the folder's watches are dropped with it.
  ASSERT_EQ(0, ::rename((root + "/gone").c_str(), (outside + "/gone").c_str()));
  EXPECT_TRUE(wait_for([&] { return rec->has("deleted", root + "/gone", "", true); }));
  tmp.write("outside/gone/later.jpg", "x");

  // Moved in: a folder comes as a move onto itself (so it is walked) and is watched below.
  ASSERT_EQ(0, ::rename((outside + "/in").c_str(), (root + "/in").c_str()));
  EXPECT_TRUE(wait_for([&] { return rec->has("moved", root + "/in", root + "/in", true); }));
  tmp.write("root/in/sub/d.jpg", "d");
  EXPECT_TRUE(wait_for([&] { return rec->has("modified", root + "/in/sub/d.jpg"); }));

  ASSERT_EQ(0, ::rename((outside + "/file.jpg").c_str(), (root + "/file.jpg").c_str()));
  EXPECT_TRUE(wait_for([&] { return rec->has("created", root + "/file.jpg", "", false); }));
  EXPECT_FALSE(rec->any_about(root + "/gone/later.jpg"));
}

TEST_F(EventSourceTest, OneHandlerOverTwoFoldersHearsOnceAndUnscheduleEnds) {
  tmp.write("root/inner/x", "");
  auto h1 = src->schedule(rec, root);
  auto h2 = src->schedule(rec, root + "/inner");
  tmp.write("root/inner/y.jpg", "y");
  ASSERT_TRUE(wait_for([&] { return rec->has("modified", root + "/inner/y.jpg"); }));
  {
    std::lock_guard g(rec->mu);
    int n = 0;
    for (auto& e : rec->events) n += e.type == "modified" && e.src_path == root + "/inner/y.jpg";
    EXPECT_EQ(1, n);
  }
  src->unschedule(h1);
  src->unschedule(h2);
  auto other = std::make_shared<Recorder>();
  src->schedule(other, outside);
  tmp.write("root/inner/z.jpg", "z");
  tmp.write("outside/marker", "m");
  // The marker is written after z.jpg: once it is heard, z.jpg would have been heard by now.
  ASSERT_TRUE(wait_for([&] { return other->any_about(outside + "/marker"); }));
  EXPECT_FALSE(rec->any_about(root + "/inner/z.jpg"));
}

TEST_F(EventSourceTest, RegisteringAMissingFolderThrows) {
  EXPECT_THROW(src->schedule(rec, tmp.sub("nope")), std::system_error);
  EXPECT_THROW(src->schedule(rec, tmp.write("plain", "")), std::system_error);
}

}  // namespace
}  // namespace orrery
