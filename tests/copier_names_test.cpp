// The copier's naming rules: short sizes, numbered names, existing copies, the never-replacing
// rename, safe folder names and month folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "orrery/copier/copier.h"
#include "orrery/util/errors.h"
#include "tests/copier_support.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::slurp;
using test::TempDir;

// Sets both access and modification time to the whole seconds of t; the cast to time_t drops any
// fraction. A failed ASSERT here ends only this helper, not the calling test.
void set_mtime(const std::string& path, double t) {
  const timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Only a dot inside the last path component counts, and a name's leading dot never starts an
// extension: ".profile" and "..x" have none, ".x.y" gives ".y", and the dot in "/d.x" is ignored.
TEST(CopierNames, SplitExtKeepsOnlyTheLastPartAndDotFiles) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/d/IMG_0001.JPG", "/d/IMG_0001", ".JPG"},
      {"/d/a.tar.gz", "/d/a.tar", ".gz"},
      {"/d/.profile", "/d/.profile", ""},
      {"/d/..x", "/d/..x", ""},
      {"/d/README", "/d/README", ""},
      {"/d.x/README", "/d.x/README", ""},
      {"/d/.x.y", "/d/.x", ".y"},
  };
  for (const auto& [path, root, ext] : cases) {
    auto [r, e] = split_ext(path);
    EXPECT_EQ(r, root) << path;
    EXPECT_EQ(e, ext) << path;
  }
}

TEST(CopierNames, ExistingCopyAndFreeName) {
  TempDir t;
  const double mtime = 1'600'000'000;
  const std::string want = t.sub("IMG_0001.JPG");

  // Nothing there: no copy, and the name itself is free.
  EXPECT_EQ(existing_copy(want, 5, mtime), std::nullopt);
  EXPECT_EQ(free_name(want), want);

  // Other content under the wanted name: numbered names, up to the first one not taken.
  t.write("IMG_0001.JPG", "other content");
  // The plain name now holds 13 bytes with the same mtime, so a 5-byte copy is not there.
  // Numbering starts at " (2)", placed before the extension.
  set_mtime(want, mtime);
  EXPECT_EQ(existing_copy(want, 5, mtime), std::nullopt);
  EXPECT_EQ(free_name(want), t.sub("IMG_0001 (2).JPG"));

  // Five bytes with an mtime one second off still count as the same file (see the tolerance test
  // below), so " (2)" is the copy and the next free name is " (3)".
  t.write("IMG_0001 (2).JPG", "12345");
  set_mtime(t.sub("IMG_0001 (2).JPG"), mtime + 1);
  EXPECT_EQ(existing_copy(want, 5, mtime), t.sub("IMG_0001 (2).JPG"));
  EXPECT_EQ(free_name(want), t.sub("IMG_0001 (3).JPG"));

  // A dangling link holds its name; a gap ends the search for copies.
  ASSERT_EQ(::symlink("/nonexistent", t.sub("IMG_0001 (3).JPG").c_str()), 0);
  EXPECT_EQ(free_name(want), t.sub("IMG_0001 (4).JPG"));
  t.write("IMG_0001 (5).JPG", "12345");
  set_mtime(t.sub("IMG_0001 (5).JPG"), mtime);
  EXPECT_EQ(existing_copy(t.sub("x/IMG_0001.JPG"), 5, mtime), std::nullopt);
}

// The mtime must differ by less than two seconds: 1.5 either way passes, exactly 2.0 either way
// fails. The size must match exactly, and a folder or a missing path is never the same file.
TEST(CopierNames, SameFileToleratesLessThanTwoSeconds) {
  TempDir t;
  const std::string p = t.write("a.bin", "12345");
  set_mtime(p, 1'600'000'000);
  EXPECT_TRUE(same_file(p, 5, 1'600'000'001.5));
  EXPECT_TRUE(same_file(p, 5, 1'599'999'998.5));
  EXPECT_FALSE(same_file(p, 5, 1'600'000'002.0));
  EXPECT_FALSE(same_file(p, 5, 1'599'999'998.0));
  EXPECT_FALSE(same_file(p, 6, 1'600'000'000));
  EXPECT_FALSE(same_file(t.path(), 5, 1'600'000'000));  // a folder
  EXPECT_FALSE(same_file(t.sub("missing"), 5, 1'600'000'000));
}

TEST(CopierNames, LinkOrRenameNeverReplaces) {
  TempDir t;
  const std::string tmp = t.write(".a.job-x.dbpart", "new");
  const std::string taken = t.write("a", "old");
  try {
    // The target already exists, so the call must throw rather than overwrite it.
    _link_or_rename(tmp, taken);
    FAIL() << "replaced an existing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
    // The error carries EEXIST and names the target path, and both files stay as they were.
    EXPECT_NE(std::string(e.what()).find(taken), std::string::npos);
  }
  EXPECT_EQ(slurp(taken), "old");
  EXPECT_EQ(slurp(tmp), "new");

  // On success the content appears under the new name and the temporary name is gone.
  _link_or_rename(tmp, t.sub("b"));
  EXPECT_EQ(slurp(t.sub("b")), "new");
  EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
}

// File systems without hard links (vfat, some shares) get an exclusive rename; those without
// that either get a rename right after a check. Neither may replace an existing file.
TEST(CopierNames, LinkOrRenameWithoutHardLinks) {
  // On top of NoHardLinks' EPERM links, failing the exclusive rename with EINVAL leaves only the
  // check-then-rename path.
  struct NoExclusiveRename : test::NoHardLinks {
    int rename_noreplace(int, const char*, int, const char*) override {
      errno = EINVAL;
      return -1;
    }
  };
  test::NoHardLinks no_links;
  NoExclusiveRename no_exclusive;
  // The casts give both entries the same FileOps* type for the initializer list. Each pass gets
  // its own TempDir.
  for (FileOps* files : {static_cast<FileOps*>(&no_links), static_cast<FileOps*>(&no_exclusive)}) {
    TempDir t;
    const std::string tmp = t.write(".a.job-x.dbpart", "new");
    const std::string taken = t.write("a", "old");
    EXPECT_THROW(_link_or_rename(tmp, taken, *files), std::system_error);
    EXPECT_EQ(slurp(taken), "old");
    _link_or_rename(tmp, t.sub("b"), *files);
    EXPECT_EQ(slurp(t.sub("b")), "new");
    EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
  }
}

TEST(CopierNames, SafeName) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Anna / Ben  ", "Anna - Ben"},
      {"A:B\\C", "A-B-C"},
      {"A//::B", "A-B"},
      {"a \t\xC2\xA0 b", "a b"},
      {"   ", "Untitled"},
      {"", "Untitled"},
      {"..", "Untitled"},
      {std::string("A\0n\x01"
                   "a\x7F",
                   6),
       "Ana"},  // control characters are left out
      {std::string(".\0.", 3), "Untitled"},
      {"Zo\xC3\xAB & Ana", "Zo\xC3\xAB & Ana"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "\xC3\xA9\xC3\xA9", std::string(119, 'x') + "\xC3\xA9"},
  };
  // Separator runs (/, :, \) become one "-"; whitespace runs, including tab and no-break space,
  // become one space; ends are trimmed; control bytes are dropped. Empty, blank or ".." results
  // become "Untitled". The cap is 120 characters, not bytes: 119 x plus "éé" (123 bytes) keeps one
  // é, 121 bytes.
  for (const auto& [in, want] : cases) EXPECT_EQ(CopyEngine::safe_name(in), want) << in;
}

TEST(CopierNames, MonthFolder) {
  // "YYYY-MM-DD" becomes "YYYY-MM" plus the English month name. The year is kept as written,
  // leading zero included.
  EXPECT_EQ(CopyEngine::month_folder("2024-06-15"), "2024-06 June");
  EXPECT_EQ(CopyEngine::month_folder("0999-01-01"), "0999-01 January");
  EXPECT_EQ(CopyEngine::month_folder("2025-12-31"), "2025-12 December");
  // A month outside 01–12, an empty text or a bare year throws UserError.
  for (const char* bad : {"2024-00-10", "2024-13-01", "", "2024"})
    EXPECT_THROW(CopyEngine::month_folder(bad), UserError) << bad;
}

}  // namespace
}  // namespace orrery
