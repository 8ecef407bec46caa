// The skip rules and the folder walk over real temporary trees: which names are never tracked,
// which folders only the indexer leaves out, links, odd entries and the walk's order.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "orrery/config/config.h"
#include "orrery/indexer/indexer.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::TempDir;

// Settings start from the defaults and are tied to a config.json path inside this test's temporary
// folder, so a test that changes them touches nothing outside its own tree.
Settings default_settings(const TempDir& tmp) {
  return Settings(defaults(), tmp.sub("config.json"));
}

// The walk is taken by value and drained: next() gives entries until it returns an empty result.
// Paths are kept in the order the walk gives them, so a test that compares vectors also checks
// that order.
std::vector<std::string> all_paths(Walk w) {
  std::vector<std::string> out;
  while (auto e = w.next()) out.push_back(e->path);
  return out;
}

// `rfind(root + "/", 0) == 0` is a starts-with test. A path outside the root fails the expectation
// but is still inserted, cut at the same length. For example, root "/t/vol" turns
// "/t/vol/Shoot/IMG_1.CR3" into "Shoot/IMG_1.CR3", which lets the result be compared with a fixed
// set whatever the temporary location.
std::set<std::string> relative_set(const std::vector<std::string>& paths, const std::string& root) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    EXPECT_EQ(p.rfind(root + "/", 0), 0u) << p;
    out.insert(p.substr(root.size() + 1));
  }
  return out;
}

TEST(SkipRules, DefaultLists) {
  TempDir tmp;
  Settings s = default_settings(tmp);
  struct Case {
    std::string name;
    bool skip, skip_dir;
  };
  // In each row, skip means the name is never tracked and skip_dir means the indexer also leaves
  // out a folder of that name. Every row with skip also has skip_dir. The bare "._" still counts
  // as a resource-fork name. Names ending in ".lrdata" or ".fcpcache" count as cache folders, even
  // a bare ".lrdata", but a name with more after that ending does not.
  const std::vector<Case> cases = {
      {".DS_Store", true, true},
      {".Trashes", true, true},
      {".orrery.json", true, true},
      {"System Volume Information", true, true},
      {"._IMG_0001.CR3", true, true},
      {"._", true, true},
      {"IMG_0001.CR3", false, false},
      {".ds_store", false, false},  // exact and case-sensitive
      {"x.DS_Store", false, false},
      {"Render Files", false, true},
      {"render files", false, false},
      {"Render Files 2", false, false},
      {"CacheClip", false, true},
      {"Catalog.lrdata", false, true},
      {"Catalog.lrdata.zip", false, false},
      {"Library.fcpcache", false, true},
      {".lrdata", false, true},
      {".Trash-1000", true, true},  // the freedesktop Trash of a drive (Linux)
      {".Trash", true, true},
      {"Trash", false, false},
  };
  // The free functions and a SkipRules built once from the same settings must give the same answer
  // for every row.
  SkipRules rules(s);
  for (const Case& c : cases) {
    EXPECT_EQ(should_skip(c.name, s), c.skip) << c.name;
    EXPECT_EQ(skip_dir(c.name, s), c.skip_dir) << c.name;
    EXPECT_EQ(rules.should_skip(c.name), c.skip) << c.name;
    EXPECT_EQ(rules.skip_dir(c.name), c.skip_dir) << c.name;
  }
}

TEST(SkipRules, InSkippedDirLooksAtFoldersOnly) {
  TempDir tmp;
  Settings s = default_settings(tmp);
  // Only the path's parts before the last one are judged as folders. A name that should_skip
  // rejects, such as "._hidden" or ".Trashes", also marks everything below it. The empty path has
  // no folders at all.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Project/Render Files/clip.mov", true},
      {"Project/Render Files", false},  // the folder itself is not inside a skipped folder
      {"Render Files", false},
      {"a/b/Cat.lrdata/previews/x.jpg", true},
      {".Trashes/501/x.jpg", true},
      {"a/._hidden/x.jpg", true},
      {"a/b/._x.jpg", false},  // the item itself: should_skip's business
      {"Weddings/2024-05/IMG_1.CR3", false},
      {"", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(in_skipped_dir(path, s), expected) << path;
}

TEST(SkipRules, FollowsSettingsAsTheyChange) {
  TempDir tmp;
  Settings s = default_settings(tmp);
  EXPECT_FALSE(should_skip("Thumbs.db", s));
  // The same Settings object is changed in place, and the next call already sees the new
  // ignore_names entry. So the rule reads the settings at each call and does not keep an earlier
  // copy.
  s.change([](Json& v) { v["ignore_names"].push_back("Thumbs.db"); });
  EXPECT_TRUE(should_skip("Thumbs.db", s));
}

// A tree with every kind of thing the walk must judge.
class WalkTree : public ::testing::Test {
 protected:
  // The tree holds plain files one to four levels deep, resource-fork and system names, an editor
  // cache folder and a catalog cache (left out only by the indexer), a trash folder and a "._"
  // folder (always left out). It also holds links, a loop and a FIFO, and neither expected set
  // lists any of those.
  void SetUp() override {
    root_ = tmp_.mkdir("vol");
    tmp_.write("vol/a.jpg", "aaa");
    tmp_.write("vol/._a.jpg", "resource fork");
    tmp_.write("vol/.DS_Store", "x");
    tmp_.write("vol/Shoot/IMG_1.CR3", "12345");
    tmp_.write("vol/Shoot/._IMG_1.CR3", "x");
    tmp_.write("vol/Shoot/deep/er/x.mov", "");
    tmp_.write("vol/Project/Render Files/r.mov", "render");
    tmp_.write("vol/Project/edit.prproj", "p");
    tmp_.write("vol/Cat.lrdata/prev.jpg", "p");
    tmp_.write("vol/.Trashes/501/old.jpg", "t");
    tmp_.write("vol/._dir/inside.jpg", "t");
    ASSERT_EQ(::symlink((root_ + "/a.jpg").c_str(), (root_ + "/link.jpg").c_str()), 0);
    // If the walk followed this folder link, it would list Shoot's files a second time under
    // "linkdir".
    ASSERT_EQ(::symlink((root_ + "/Shoot").c_str(), (root_ + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("..", (root_ + "/Shoot/up").c_str()), 0);  // a loop
    ASSERT_EQ(::symlink("loop", (root_ + "/loop").c_str()), 0);    // resolves to itself
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  }

  TempDir tmp_;
  std::string root_;
};

// The third argument false gives the copy walk. It enters the cache folders but still drops every
// name that should_skip rejects, so .Trashes, ._dir and the resource forks stay out of both sets.
TEST_F(WalkTree, IndexWalkLeavesCacheFoldersCopyWalkEntersThem) {
  Settings s = default_settings(tmp_);
  const std::set<std::string> indexed = {"a.jpg", "Shoot/IMG_1.CR3", "Shoot/deep/er/x.mov",
                                         "Project/edit.prproj"};
  EXPECT_EQ(relative_set(all_paths(walk(root_, s)), root_), indexed);

  std::set<std::string> copied = indexed;
  copied.insert("Project/Render Files/r.mov");
  copied.insert("Cat.lrdata/prev.jpg");
  EXPECT_EQ(relative_set(all_paths(walk(root_, s, false)), root_), copied);
}

TEST_F(WalkTree, EntriesCarrySizeAndTimeAndJoinWithOneSlash) {
  Settings s = default_settings(tmp_);
  // times[0] uses UTIME_OMIT, so the access time is left as it is. times[1] sets the modification
  // time to 1714550000 s and 250000000 ns, which the entry must report as 1714550000.25 seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1714550000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/Shoot/IMG_1.CR3").c_str(), times, 0), 0);
  // The root is given with a trailing slash to check that joining does not double it: no entry
  // path may contain "//".
  Walk w = walk(root_ + "/", s);
  bool found = false;
  while (const WalkEntry* e = w.next_ref()) {
    EXPECT_EQ(e->path.find("//"), std::string::npos) << e->path;
    if (e->path == root_ + "/Shoot/IMG_1.CR3") {
      found = true;
      // "12345" was written, which is 5 bytes.
      EXPECT_EQ(e->size, 5);
      EXPECT_DOUBLE_EQ(e->mtime, 1714550000.25);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(WalkTree, MissingRootOrFileRootGivesNothing) {
  Settings s = default_settings(tmp_);
  std::vector<std::string> blocked;
  // A missing root and a root that is a plain file both give an empty walk. Neither is added to
  // the blocked-folder list passed in.
  EXPECT_TRUE(all_paths(walk(root_ + "/nothing-here", s, true, &blocked)).empty());
  EXPECT_TRUE(all_paths(walk(root_ + "/a.jpg", s, true, &blocked)).empty());
  EXPECT_TRUE(blocked.empty());
}

// Listing order of one folder, as the file system gives it.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  // A folder that cannot be opened gives an empty list: d is null, the loop never runs, and
  // closedir is skipped.
  DIR* d = ::opendir(dir.c_str());
  while (d) {
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) ::closedir(d);
  return out;
}

TEST(Walk, DepthFirstLastFoundFolderFirst) {
  TempDir tmp;
  Settings s = default_settings(tmp);
  std::string root = tmp.mkdir("r");
  for (const char* f : {"one", "two", "three"}) {
    tmp.write(std::string("r/") + f + "/f1", "");
    tmp.write(std::string("r/") + f + "/sub/f2", "");
  }
  tmp.write("r/top1", "");
  tmp.write("r/top2", "");

  // Files of a folder come as it lists them; then its folders, the last listed first.
  std::vector<std::string> expected;
  // The expected order is built with a stack: files come in listing order, and subfolders are
  // pushed, so the one listed last is opened next. For example, if r lists "one, top1, two", then
  // top1 comes first, then two's files, then one's.
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = stack.back();
    stack.pop_back();
    for (const auto& n : listing(dir)) {
      struct stat st;
      // lstat judges each entry by itself and does not follow it.
      ASSERT_EQ(::lstat((dir + "/" + n).c_str(), &st), 0);
      if (S_ISDIR(st.st_mode))
        stack.push_back(dir + "/" + n);
      else
        expected.push_back(dir + "/" + n);
    }
  }
  EXPECT_EQ(all_paths(walk(root, s)), expected);
}

TEST(Walk, NamesThatAreNotUtf8KeepTheirBytes) {
  TempDir tmp;
  Settings s = default_settings(tmp);
  std::string root = tmp.mkdir("r");
  // The folder and file names hold bytes that are not valid UTF-8. The walk must give them back
  // exactly, with nothing replaced or re-encoded.
  const std::string dir = "\xff\xfe";
  const std::string file = "caf\xe9 \xc3(.jpg";
  tmp.write("r/" + dir + "/" + file, "x");
  EXPECT_EQ(all_paths(walk(root, s)), std::vector<std::string>{root + "/" + dir + "/" + file});
}

}  // namespace
}  // namespace orrery
