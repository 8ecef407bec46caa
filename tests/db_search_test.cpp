// The search's index answers exactly what the catalogue's scan answers: the same rows in the
// same order, for a table of queries over one catalogue, before and after the writes that change
// what a search may find. A second DB on the same file, whose index is never built, scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#include "orrery/db/db.h"
#include "tests/support.h"

namespace orrery {
namespace {

// Queries with the limits that cut them: case, LIKE's "%" and "_", text that is not ASCII, bytes
// that are not UTF-8 (SQLite reads a stray byte as U+FFFD, and an overlong form as the character
// it spells), texts of two characters, misses.
const std::vector<std::pair<std::string, int>> kQueries = {
    {"img", 300},
    {"IMG", 7},
    {"jpg", 300},
    {"JpG", 3},
    {"0001", 300},
    {"smith", 300},
    {"Smith/Card 2", 300},
    {"card", 5},
    {"100%", 300},
    {"%done", 300},
    {"a_b", 300},
    {"_", 4},
    {"%_%", 300},
    {"%%", 6},
    {"caf\xc3\xa9", 300},
    {"CAF\xc3\x89", 300},
    {"\xc3\xa9", 300},
    {"\xc3\x89", 300},
    {"\xef\xbf\xbd", 300},
    {"\xff", 300},
    {"name\xfe", 300},
    {"n\xc3", 300},
    {"ts", 300},
    {"Wx", 300},
    {"e/", 300},
    {"/", 9},
    {"nothing here", 300},
    {"zq", 300},
    {"IMG_0042", 300},
    {"g_004", 300},
    {"0", 300},
    {"", 5},
    {std::string("ab\0cd", 5), 300},
};

class DbSearch : public ::testing::Test {
 protected:
  DbSearch() : path(dir.sub("orrery.sqlite")), db(path) {
    db.upgrade();
    auto tx = db.write();
    add_drive("a", "Alpha", "Studio A");
    add_drive("b", "Beta", std::nullopt);
    add_drive("c", "Gamma", std::nullopt);
    // Shoot folders of generated names spanning many blocks of rows, each file newer than the
    // last, and the same photos again on a second drive.
    double t = 1000;
    for (int card = 1; card <= 3; ++card)
      for (int i = 0; i < 150; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Weddings/Smith/Card %d/IMG_%04d.JPG", card,
                      card * 1000 + i);
        db.put_file("a", name, 1000 + i, t += 1);
        if (i % 3 == 0) db.put_file("b", name, 1000 + i, t += 1);
      }
    // Odd names: case, wildcards, accents, bytes that are not UTF-8, no time at all.
    const std::vector<std::string> odd = {
        "docs/100%_done.txt",
        "docs/a_b.txt",
        "docs/axb.txt",
        "Caf\xc3\xa9 No\xc3\xabl.jpg",
        "\xc3\x89"
        "COLE/plan.png",
        "raw/bad\xff\xfename.jpg",
        "raw/n\xc3(x).jpg",
        "raw/\xe0\x83\xa9t\xc3\xa9.txt",
        "raw/lone\x80\xbf.txt",
        "TS/Wx.txt",
    };
    for (const auto& p : odd) db.put_file("c", p, 7, t += 1);
    db.put_file("c", "untimed/IMG_0042.JPG", 1, std::nullopt);
    db.put_file("b", "untimed/other.jpg", 1, std::nullopt);
    // Gone, and gone then back.
    db.remove_file("a", "Weddings/Smith/Card 1/IMG_1005.JPG");
    db.remove_file("a", "Weddings/Smith/Card 1/IMG_1006.JPG");
    db.put_file("a", "Weddings/Smith/Card 1/IMG_1006.JPG", 1, t += 1);
  }

  void add_drive(const std::string& id, const std::string& name,
                 const std::optional<std::string>& label) {
    DriveRecord d;
    d.id = id;
    d.volume_name = name;
    d.kind = "external";
    db.upsert_drive(d);
    if (label) db.x("UPDATE drives SET label = ? WHERE id = ?", {*label, id});
  }

  // The index's answers against the scan's, for every query.
  void expect_same_as_scan(const std::string& when) {
    DB plain(path);
    expect_same_as(plain, when);
  }
  void expect_same_as(const DB& plain, const std::string& when) {
    ASSERT_TRUE(db.search_index_ready());
    for (const auto& [text, limit] : kQueries) {
      const auto expected = plain.search(text, limit);
      const auto got = db.search(text, limit);
      EXPECT_EQ(Json(got), Json(expected)) << when << ": '" << text << "' limit " << limit;
    }
  }

  test::TempDir dir;
  std::string path;
  DB db;
};

TEST_F(DbSearch, TheIndexAnswersAsTheScanDoes) {
  // Before the build, searches scan: the same answers, found the slow way.
  const auto before = db.search("img");
  EXPECT_FALSE(db.search_index_ready());
  db.build_search_index();
  EXPECT_EQ(Json(db.search("img")), Json(before));
  expect_same_as_scan("built");

  // Writes after the build: new files, newer times for old ones, files gone and back.
  db.put_file("c", "new/IMG_9999.jpg", 5, 1e9);
  db.put_file("a", "Weddings/Smith/Card 1/IMG_1000.JPG", 1000, 2e9);
  db.remove_file("a", "Weddings/Smith/Card 2/IMG_2001.JPG");
  db.remove_file("c", "docs/a_b.txt");
  db.put_file("c", "docs/a_b.txt", 7, 3e9);
  db.remove_present_below("a", "Weddings/Smith/Card 3/");
  // A unit that fails leaves its rows out of the catalogue, whatever the index took in.
  try {
    auto tx = db.write();
    db.put_file("c", "rolled/back_smith.jpg", 1, 4e9);
    throw std::runtime_error("undo");
  } catch (const std::runtime_error&) {
  }
  expect_same_as_scan("after writes");

  // Drives removed and restored: a drive row gone hides its files; forgotten, its files go.
  db.drop_duplicate_drive("b");
  expect_same_as_scan("drive row removed");
  add_drive("b", "Beta", std::nullopt);
  expect_same_as_scan("drive row restored");
  db.forget_drive("c");
  expect_same_as_scan("drive forgotten");
  add_drive("c", "Gamma", std::nullopt);
  db.put_file("c", "docs/a_b.txt", 7, 5e9);
  expect_same_as_scan("drive back with one file");

  // Row ids handed out again once the highest rows were deleted: the newest rows, over more
  // than one block, are purged and their ids go to other paths, which share text only with rows
  // that were in later blocks.
  std::vector<std::pair<std::string, std::string>> tail = {{"c", "docs/a_b.txt"}};
  {
    auto tx = db.write();
    for (int i = 0; i < 80; ++i) {
      tail.emplace_back("a", (i < 40 ? "tail/pad_" : "tail/smith_") + std::to_string(i) + ".jpg");
      db.put_file("a", tail.back().second, 1, 6e9 + i);
    }
  }
  db.purge_files(tail);
  db.put_file("c", "reused/Zq smith.txt", 1, 7e9);
  db.put_file("c", "reused/caf\xc3\xa9.txt", 1, 7e9 + 1);
  EXPECT_EQ(db.search("zq smith").size(), 1u);
  expect_same_as_scan("row ids reused");

  EXPECT_GT(db.search_index_bytes(), 0u);
}

// Files written from another thread while the index is being built are found once it is done,
// whether they landed before, during or after the build's batch.
TEST_F(DbSearch, WritesDuringTheBuildAreFound) {
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i)
      db.put_file("c", "live/clip_" + std::to_string(i) + ".mov", i, 9e9 + i);
  });
  db.build_search_index();
  writer.join();
  EXPECT_EQ(db.search("clip_", 1000).size(), 60u);
  expect_same_as_scan("written during the build");
}

// While another thread's unit holds rows it has not committed (the index has them already), a
// search answers what is committed, as the scan does, and finds the unit's rows once it commits.
TEST_F(DbSearch, ASearchDuringAnOpenUnitSeesWhatIsCommitted) {
  db.build_search_index();
  const DB plain(path);  // opened now: opening writes
  std::promise<void> open, end;
  std::thread writer([&] {
    auto tx = db.write();
    // Over several blocks of new rows, some newer than every committed file.
    for (int i = 0; i < 100; ++i)
      db.put_file("c", "open/IMG_" + std::to_string(5000 + i) + ".JPG", 1, 8e9 + i);
    db.put_file("a", "Weddings/Smith/Card 2/IMG_2002.JPG", 1, 9e9);
    open.set_value();
    end.get_future().wait();
  });
  open.get_future().wait();
  const auto during = db.search("img");
  expect_same_as(plain, "a unit open");
  end.set_value();
  writer.join();
  EXPECT_EQ(during.size(), 300u);
  EXPECT_EQ(db.search("open/img", 1000).size(), 100u);
  expect_same_as_scan("the unit committed");
}

}  // namespace
}  // namespace orrery
