// Digests, ids, timestamps, the stop signal, the log and the file-system helpers.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "orrery/util/errors.h"
#include "orrery/util/event.h"
#include "orrery/util/fs.h"
#include "orrery/util/hash.h"
#include "orrery/util/log.h"
#include "orrery/util/process.h"
#include "orrery/util/text.h"
#include "orrery/util/time.h"
#include "orrery/util/uuid.h"
#include "tests/support.h"

namespace orrery {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Byte values 0..255 forty times over (10,240 bytes): long enough for XXH3's striped path.
std::string pattern() {
  // The pattern is 40 rounds of all 256 byte values, 10,240 bytes in total.
  std::string s;
  for (int r = 0; r < 40; ++r)
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

TEST(Hash, Xxh128MatchesXxhsum) {
  // Values printed by `xxhsum -H2`.
  EXPECT_EQ(xxh128_hex("abc"), "06b05ab6733a618578af5f94892f3950");
  EXPECT_EQ(xxh128_hex(""), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(xxh128_hex(pattern()), "1cb22534d0d96975c03d2231ab9348f3");
}

TEST(Hash, StreamingEqualsOneShot) {
  const std::string data = pattern();
  // The chunk sizes cut the input unevenly, and min() shortens the final piece. With chunks of
  // 4096, the pieces are 4096, 4096 and 2048.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{240}, std::size_t{4096}, data.size()}) {
    Xxh128 h;
    for (std::size_t pos = 0; pos < data.size(); pos += chunk)
      h.update(data.data() + pos, std::min(chunk, data.size() - pos));
    EXPECT_EQ(h.hex_digest(), "1cb22534d0d96975c03d2231ab9348f3") << chunk;
    EXPECT_EQ(h.hex_digest(), h.hex_digest());  // reading the digest does not end the stream
  }
  // A hasher that was never updated gives the same digest as the one-shot hash of empty input.
  EXPECT_EQ(Xxh128().hex_digest(), xxh128_hex(""));
}

TEST(Hash, Sha1) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Uuid, Forms) {
  // Reference values from Python's uuid.uuid5(uuid.NAMESPACE_DNS, name).
  EXPECT_EQ(uuid5_dns("example.com"), "cfbff0d1-9375-5685-968c-48ce8b15ae17");
  EXPECT_EQ(uuid5_dns("studio-mac.local"), "ea2e9452-86e9-50f3-8a14-898f2efad05d");

  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = uuid4();
    EXPECT_THAT(
        id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);

  // Odd and zero lengths must also come back at exactly n lowercase hex characters.
  for (std::size_t n : {0, 1, 12, 33}) {
    const std::string h = random_hex(n);
    EXPECT_EQ(h.size(), n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(random_hex(32), random_hex(32));
}

TEST(Time, IsoFromSeconds) {
  const struct {
    double seconds;
    const char* iso;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1700000000.999, "2023-11-14T22:13:20+00:00"},  // the fraction is cut, not rounded
      {-0.5, "1969-12-31T23:59:59+00:00"},            // before 1970 it is cut downwards
      {-1, "1969-12-31T23:59:59+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {4102444799.9, "2099-12-31T23:59:59+00:00"},
      {-2209032000.0, "1899-12-31T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_from_seconds(c.seconds), c.iso) << c.seconds;
    // Parsing back gives the floored seconds: 1700000000.999 gives 1700000000, and -0.5 gives -1.
    EXPECT_EQ(seconds_from_iso(c.iso), std::floor(c.seconds)) << c.iso;
  }
  // A bare date, free text and a space in place of "T" are all refused with nullopt.
  for (const char* bad : {"", "2026-06-13", "yesterday at noon", "2026-06-13 09:30:00+00:00"})
    EXPECT_EQ(seconds_from_iso(bad), std::nullopt) << bad;
  EXPECT_EQ(ts_iso(std::nullopt), std::nullopt);
  EXPECT_EQ(ts_iso(0.0), "1970-01-01T00:00:00+00:00");
  EXPECT_THAT(now_iso(),
              MatchesRegex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\+00:00"));
  // A NaN and values far outside the calendar's range throw rather than print.
  for (double bad : {std::nan(""), 1e300, -1e300})
    EXPECT_THROW(iso_from_seconds(bad), std::invalid_argument) << bad;
}

TEST(Log, LineUsesLocalTimeWithMilliseconds) {
  {
    // EST5 is a fixed offset of UTC-5, so 22:13:20 UTC is shown as 17:13:20. The milliseconds are
    // cut rather than rounded, so .9996 gives 999 and the second does not roll over.
    test::ScopedEnv tz("TZ", "EST5");
    tzset();
    // Line breaks, carriage returns, ESC and DEL are escaped as \n, \r, \x1b and \x7f, while the
    // tab is kept as it is.
    EXPECT_EQ(log_line("hello", 1700000000.9996), "2023-11-14 17:13:20,999 hello");
    // A name or path with a line break cannot forge a line of its own.
    EXPECT_EQ(
        log_line("copy of a\n2023-11-14 17:13:20,041 forged\r\x1b[2J\x7f\tend", 1700000000.0419),
        "2023-11-14 17:13:20,041 copy of a\\n2023-11-14 17:13:20,041 forged\\r\\x1b[2J\\x7f\tend");
  }
  tzset();
}

TEST(Log, LoggerAppendsWholeLines) {
  test::TempDir dir;
  const std::string path = dir.write("agent.log", "earlier line\n");
  {
    Logger log(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 50; ++i)
          log.log("thread " + std::to_string(t) + " message " + std::to_string(i));
      });
    for (auto& th : threads) th.join();
    // Flushed per line: the file holds everything before the logger goes away.
    const std::string so_far = test::slurp(path);
    // Four threads each log 50 lines, giving 200 lines, plus the one earlier line, for 201 line
    // ends in total.
    EXPECT_EQ(std::count(so_far.begin(), so_far.end(), '\n'), 201);
  }
  const std::string text = test::slurp(path);
  // The earlier content is still at the start, so the logger appends rather than truncating.
  ASSERT_EQ(text.rfind("earlier line\n", 0), 0u);
  std::size_t pos = text.find('\n') + 1, lines = 0;
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} thread [0-3] message \d+)");
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    // Every line must match the whole shape, so no two threads' messages are mixed within a line.
    EXPECT_TRUE(std::regex_match(text.substr(pos, end - pos), shape))
        << text.substr(pos, end - pos);
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(Log, FallsBackToStandardError) {
  test::TempDir dir;
  // The parent folder does not exist, so the file cannot be opened, and the line goes to standard
  // error instead.
  Logger log(dir.sub("missing/agent.log"));
  ::testing::internal::CaptureStderr();
  log.log("still heard");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(" still heard\n"));
}

TEST(EventTest, SetWakesWaiters) {
  Event ev;
  EXPECT_FALSE(ev.is_set());
  // A timed wait returns false when it runs out. A negative wait returns false at once.
  EXPECT_FALSE(ev.wait_for(0.01));
  EXPECT_FALSE(ev.wait_for(-1));

  std::thread setter([&ev] { ev.set(); });
  EXPECT_TRUE(ev.wait_for(60));  // returns as soon as it is set, not after a minute
  setter.join();
  EXPECT_TRUE(ev.is_set());
  EXPECT_TRUE(ev.wait_for(0));

  // clear() makes the event unset again, and wait() blocks until the other thread sets it. An
  // infinite limit is accepted and returns true on a set event.
  ev.clear();
  EXPECT_FALSE(ev.is_set());
  std::thread setter2([&ev] { ev.set(); });
  ev.wait();
  setter2.join();
  EXPECT_TRUE(ev.wait_for(std::numeric_limits<double>::infinity()));
}

TEST(Errors, DescribeByKind) {
  // Exception types map to kind names: invalid_argument and out_of_range both become ValueError,
  // system errors become OSError with their message, any other runtime_error becomes Error, and a
  // KindedError uses its own kind.
  EXPECT_EQ(describe_error(KindedError("DatabaseError", "locked")), "DatabaseError: locked");
  EXPECT_EQ(describe_error(std::invalid_argument("bad number")), "ValueError: bad number");
  EXPECT_EQ(describe_error(std::out_of_range("too far")), "ValueError: too far");
  EXPECT_EQ(describe_error(std::runtime_error("odd")), "Error: odd");
  EXPECT_EQ(describe_error(std::system_error(ENOENT, std::generic_category(), "/x")),
            "OSError: /x: No such file or directory");
  EXPECT_THAT(describe_error(std::filesystem::filesystem_error(
                  "cannot copy", std::make_error_code(std::errc::permission_denied))),
              MatchesRegex("OSError: .*cannot copy.*"));
}

TEST(Fs, RealPathResolvesLinksAndKeepsMissingTail) {
  test::TempDir tmp;
  // The root is resolved once so that the expected paths match even when the temporary area sits
  // behind a link.
  const std::string root = real_path(tmp.path());  // $TMPDIR may itself be a link
  const std::string target = tmp.mkdir("a/b");
  ASSERT_EQ(::symlink("a/b", tmp.sub("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere/deeper", tmp.sub("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", tmp.sub("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", tmp.sub("loop2").c_str()), 0);

  EXPECT_EQ(real_path(tmp.sub("link")), root + "/a/b");
  EXPECT_EQ(real_path(tmp.sub("link/new/file.jpg")), root + "/a/b/new/file.jpg");
  // ".." is applied after the link is followed: link becomes a/b, and ".." then leads to a, giving
  // a/x.
  EXPECT_EQ(real_path(tmp.sub("link/../x")), root + "/a/x");  // ".." after the link's target
  // "gone" does not exist, so the ".." after it only drops that name, giving a/b/y.
  EXPECT_EQ(real_path(tmp.sub("link/gone/../y")), root + "/a/b/y");
  // A dangling link is still followed to its target path, and the rest of the path is kept.
  EXPECT_EQ(real_path(tmp.sub("dangling/z")), root + "/nowhere/deeper/z");
  // The two links point at each other, so resolution gives up and keeps the name as written.
  EXPECT_EQ(real_path(tmp.sub("loop1")), root + "/loop1");  // a loop stays unresolved
  // The doubled slash, the "." and the trailing slash are all dropped.
  EXPECT_EQ(real_path(tmp.path() + "//./link/"), root + "/a/b");

  EXPECT_TRUE(is_symlink(tmp.sub("link")));
  EXPECT_TRUE(is_dir(tmp.sub("link")));
  EXPECT_TRUE(is_symlink(tmp.sub("dangling")));
  EXPECT_FALSE(path_exists(tmp.sub("dangling")));
  // is_file is false for a directory.
  EXPECT_FALSE(is_file(target));
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
}

TEST(Fs, PathsThatStayInside) {
  // A name that merely contains dots, such as "a..b", still stays inside.
  for (const char* rel : {"a", "a/b.jpg", "a..b/..c", ".hidden/x", "a/./b"})
    EXPECT_TRUE(stays_inside(rel)) << rel;
  // These are refused: an empty path, an absolute path, any path that climbs above the start,
  // "a/..", which comes back to the start itself, and a path with an embedded NUL.
  for (const std::string& rel :
       {std::string(""), std::string("/etc"), std::string(".."), std::string("../x"),
        std::string("a/../../x"), std::string("a/.."), std::string("a\0b", 3)})
    EXPECT_FALSE(stays_inside(rel)) << rel;
}

// Whether a drive's file system folds case decides which rows a deleted folder takes with it.
TEST(Fs, FoldsCaseTellsTheFileSystemsApart) {
  test::TempDir dir;
  dir.write("disk/Photo.jpg", "x");
  // The temporary folder here is case-sensitive, so the answer is false. An empty folder or a
  // missing one gives false because there is no name to test.
  EXPECT_FALSE(folds_case(dir.sub("disk")));
  dir.mkdir("empty");
  EXPECT_FALSE(folds_case(dir.sub("empty")));  // nothing to tell by
  EXPECT_FALSE(folds_case(dir.sub("missing")));

  // exFAT, as on most cards and many drives (here through FUSE on a loop device).
  if (!test::is_root() || ::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs root and /dev/fuse to mount an exFAT image";
  const std::string image = dir.sub("exfat.img"), mnt = dir.mkdir("exfat");
  if (!run_process({"truncate", "-s", "8M", image}).ok() ||
      !run_process({"mkfs.exfat", image}).ok())
    GTEST_SKIP() << "cannot make an exFAT image here (exfatprogs)";
  const ProcessResult loop = run_process({"losetup", "-f", "--show", image});
  if (!loop.ok()) GTEST_SKIP() << "no loop device here";
  // On every exit after this point, including a skip, the destructor unmounts the image if it was
  // mounted and then detaches the loop device.
  struct Undo {
    std::string mnt, dev;
    bool mounted = false;
    ~Undo() {
      if (mounted) run_process({"umount", mnt});
      run_process({"losetup", "-d", dev});
    }
  } undo{mnt, std::string(strip(loop.out))};
  undo.mounted = run_process({"mount.exfat-fuse", undo.dev, mnt}).ok();
  if (!undo.mounted) GTEST_SKIP() << "cannot mount exFAT through FUSE here (exfat-fuse)";
  dir.write("exfat/Photo.jpg", "x");
  // Photo.jpg written on the exFAT mount shows that this file system folds case.
  EXPECT_TRUE(folds_case(mnt));
}

TEST(Fs, BaseAndFolderNames) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {
      {"a.jpg", "a.jpg", ""},
      {"DCIM/100/a.jpg", "a.jpg", "DCIM/100"},
      {"/a.jpg", "a.jpg", "/"},
      {"/Volumes/X/a", "a", "/Volumes/X"},
      {"folder/", "", "folder"},
      {"", "", ""},
      {"/", "", "/"},
  };
  // A trailing slash leaves an empty base name, a bare name has an empty folder, and "/" stays "/"
  // as its own folder.
  for (const Case& c : cases) {
    EXPECT_EQ(base_name(c.path), c.base) << c.path;
    EXPECT_EQ(dir_name(c.path), c.dir) << c.path;
  }
}

TEST(Fs, MakeDirsAndReadFile) {
  test::TempDir tmp;
  // umask can only be read by setting it, so it is set and then restored at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);

  const std::string deep = tmp.sub("x/y/z");
  make_dirs(deep, 0750);
  EXPECT_TRUE(is_dir(deep));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.sub("x").c_str(), &st), 0);
  // Parents get the requested mode minus the umask. With a umask of 022, 0750 & ~022 is still
  // 0750, and with a umask of 027 it is also 0750.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);  // parents get the mode too

  ::chmod(deep.c_str(), 0755);
  // An existing folder is accepted and keeps its mode, so it stays at 0755 rather than becoming
  // 0700.
  make_dirs(deep + "/", 0700);  // already there: fine, and left as it is
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const std::string file = tmp.write("x/file", std::string("bytes\0more", 10));
  // The file is read as raw bytes, so all 10 bytes survive, including the NUL.
  EXPECT_EQ(read_file(file), std::string("bytes\0more", 10));
  EXPECT_TRUE(is_file(file));
  // Making a folder where a file already exists, or below a file, throws system_error.
  EXPECT_THROW(make_dirs(file), std::system_error);
  EXPECT_THROW(make_dirs(file + "/sub"), std::system_error);
  try {
    read_file(tmp.sub("missing.txt"));
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // The error names the missing path and carries ENOENT.
    EXPECT_THAT(e.what(), HasSubstr("missing.txt"));
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(Fs, HomeAndProgramDir) {
  {
    test::ScopedEnv home("HOME", "/studio/home");
    EXPECT_EQ(home_dir(), "/studio/home");
  }
  {
    test::ScopedEnv home("HOME", std::nullopt);
    // Even with HOME unset, home_dir still returns a non-empty path.
    EXPECT_FALSE(home_dir().empty());
  }
  // program_dir is the folder of the running test binary, which is named util_misc_test.
  EXPECT_TRUE(is_file(join_path(program_dir(), "util_misc_test")));
}

}  // namespace
}  // namespace orrery
