// Making thumbnails with the real makers of this system (libvips and LibRaw through the helper
// program, ffmpegthumbnailer for videos) from real files, and what must never happen: a broken
// file making a thumbnail, a file written beside the source, two makes spoiling each other.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "orrery/components/media.h"
#include "orrery/util/process.h"
#include "tests/thumbs_fixture.h"

namespace orrery {
namespace {

using test::slurp;
using test::ThumbsTest;

// A minimal DNG as cameras write them: IFD0 is a JPEG preview, its sub-IFD a small CFA raw
// image; enough for LibRaw to take it as a raw file and give its preview.
std::string dng_with_preview(const std::string& jpeg, int width, int height, int orientation) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string value;
  };
  auto u16 = [](std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += {static_cast<char>(x & 0xff), static_cast<char>(x >> 8 & 0xff)};
    return s;
  };
  auto u32 = [](std::uint32_t x) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(x >> (8 * i) & 0xff);
    return s;
  };
  // One IFD at `at`, values that do not fit in four bytes right after it.
  auto ifd = [&](std::vector<Entry> entries, std::uint32_t at) {
    std::string head = u16({static_cast<int>(entries.size())}), extra;
    const std::uint32_t extra_at = at + 2 + 12 * entries.size() + 4;
    for (auto& e : entries) {
      head += u16({e.tag, e.type}) + u32(e.count);
      if (e.value.size() <= 4) {
        head += e.value + std::string(4 - e.value.size(), '\0');
      } else {
        head += u32(extra_at + extra.size());
        extra += e.value + std::string(e.value.size() % 2, '\0');
      }
    }
    return head + u32(0) + extra;
  };
  const int rw = 64, rh = 64;
  const std::string raw(rw * rh * 2, '\0');
  std::string ifd0, sub;
  std::uint32_t sub_at = 0, jpeg_at = 0, raw_at = 0;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass knows the offsets
    ifd0 = ifd({{254, 4, 1, u32(1)},
                {256, 4, 1, u32(width)},
                {257, 4, 1, u32(height)},
                {258, 3, 3, u16({8, 8, 8})},
                {259, 3, 1, u16({7})},
                {262, 3, 1, u16({6})},
                {271, 2, 5, std::string("Test", 5)},
                {272, 2, 4, std::string("Cam", 4)},
                {273, 4, 1, u32(jpeg_at)},
                {274, 3, 1, u16({orientation})},
                {277, 3, 1, u16({3})},
                {278, 4, 1, u32(height)},
                {279, 4, 1, u32(jpeg.size())},
                {330, 4, 1, u32(sub_at)},
                {50706, 1, 4, std::string("\x01\x04\x00\x00", 4)},
                {50708, 2, 9, std::string("Test Cam", 9)}},
               8);
    sub_at = 8 + ifd0.size();
    sub = ifd({{254, 4, 1, u32(0)},
               {256, 4, 1, u32(rw)},
               {257, 4, 1, u32(rh)},
               {258, 3, 1, u16({16})},
               {259, 3, 1, u16({1})},
               {262, 3, 1, u16({32803})},
               {273, 4, 1, u32(raw_at)},
               {277, 3, 1, u16({1})},
               {278, 4, 1, u32(rh)},
               {279, 4, 1, u32(raw.size())},
               {33421, 3, 2, u16({2, 2})},
               {33422, 1, 4, std::string("\x00\x01\x01\x02", 4)},
               {50717, 4, 1, u32(65535)}},
              sub_at);
    jpeg_at = sub_at + sub.size();
    raw_at = jpeg_at + jpeg.size() + jpeg.size() % 2;
  }
  return std::string("II*\0", 4) + u32(8) + ifd0 + sub + jpeg + std::string(jpeg.size() % 2, '\0') +
         raw;
}

class ThumbsMakeTest : public ThumbsTest {
 protected:
  void SetUp() override {
    ThumbsTest::SetUp();
    if (!have_vips_tools()) GTEST_SKIP() << "the libvips tools (vips, vipsheader) are missing";
    make_thumbs();
    if (!thumbs->available()) GTEST_SKIP() << "no orrery-thumb helper in this build";
  }
};

TEST_F(ThumbsMakeTest, PhotosShrinkToFitAndAreQueuedForUpload) {
  struct Case {
    std::string rel;
    int w, h, bands;
    std::string expect;  // width x height x bands of the thumbnail
  };
  const Case cases[] = {
      {"card/DCIM/wide.jpg", 1200, 800, 3, "320x213x3"},
      {"card/DCIM/tall.TIF", 500, 1000, 3, "160x320x3"},
      {"card/DCIM/tiny.png", 100, 50, 4, "100x50x3"},  // never enlarged; alpha flattened
      {"card/DCIM/grey.png", 640, 640, 1, "320x320x3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string src = picture(c.rel, c.w, c.h, c.bands);
    const std::string before = slurp(src);
    auto made = thumbs->make(src);
    ASSERT_TRUE(made);
    const std::string name = c.rel.substr(c.rel.rfind('/') + 1);
    const std::string key = thumb_key(name, static_cast<std::int64_t>(before.size()));
    EXPECT_EQ(*made, thumbs->path_for(key));
    EXPECT_EQ(*made, root + "/" + key.substr(0, 2) + "/" + key + ".jpg");
    EXPECT_TRUE(whole_jpeg(*made));
    EXPECT_EQ(header(*made), c.expect + " jpegload");
    EXPECT_EQ(upload_rows(key), 1);
    EXPECT_EQ(slurp(src), before);
  }
  // The source folder holds only what we put there: nothing was written beside the sources.
  std::vector<std::string> in_card;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.sub("card")))
    if (e.is_regular_file()) in_card.push_back(e.path().filename().string());
  EXPECT_EQ(in_card.size(), 4u);
  EXPECT_EQ(thumb_files().size(), 4u);  // no ".part" left behind
}

TEST_F(ThumbsMakeTest, RawFilesGiveTheirEmbeddedPreview) {
  const std::string preview = slurp(picture("p/preview.jpg", 1200, 800));
  struct Case {
    const char* name;
    int orientation;
    const char* expect;
  };
  for (const Case& c : {Case{"DSC_0001.NEF", 1, "320x213x3"}, Case{"IMG_0002.dng", 6, "213x320x3"},
                        Case{"A7_0003.ARW", 3, "320x213x3"}}) {
    const std::string src = dir.write(std::string("raw/") + c.name,
                                      dng_with_preview(preview, 1200, 800, c.orientation));
    auto made = thumbs->make(src);
    ASSERT_TRUE(made) << c.name;
    EXPECT_EQ(header(*made), std::string(c.expect) + " jpegload") << c.name;
  }
}

// Photoshop files go through ImageMagick under rules that let it read them and nothing else.
TEST_F(ThumbsMakeTest, PhotoshopFilesThroughImageMagickAlone) {
  if (!thumbs->can_make("x.psd")) GTEST_SKIP() << "no Photoshop previews on this computer";
  const std::string psd = dir.sub("p/layered.psd");
  std::filesystem::create_directories(dir.sub("p"));
  if (!run_process({"convert-im6.q16", "-size", "600x400", "xc:red", psd}).ok())
    GTEST_SKIP() << "ImageMagick's convert is missing: no test Photoshop file can be made";
  auto made = thumbs->make(psd);
  ASSERT_TRUE(made);
  EXPECT_EQ(header(*made), "320x213x3 jpegload");
}

TEST_F(ThumbsMakeTest, OnePhotoOnTwoDrivesMakesOneThumbnailOnce) {
  const std::string a = picture("driveA/shoot/IMG_1.jpg", 900, 600);
  std::filesystem::create_directories(dir.sub("driveB/backup/2024"));
  std::filesystem::copy_file(a, dir.sub("driveB/backup/2024/IMG_1.jpg"));
  const std::string b = dir.sub("driveB/backup/2024/IMG_1.jpg");

  auto first = thumbs->make(a);
  ASSERT_TRUE(first);
  struct stat st1;
  ASSERT_EQ(::stat(first->c_str(), &st1), 0);
  auto second = thumbs->make(b);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  struct stat st2;
  ASSERT_EQ(::stat(second->c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // found, not made again
  EXPECT_EQ(thumb_files().size(), 1u);

  // Once made, the source is not needed any more.
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(a));
  std::filesystem::remove(a);
  std::filesystem::remove(b);
  EXPECT_EQ(thumbs->make(a, "IMG_1.jpg", size), first);
  EXPECT_FALSE(thumbs->make(a));  // without a size, the gone source has none
}

TEST_F(ThumbsMakeTest, UploadOffMakesButDoesNotQueue) {
  agent->cfg->update({{"thumbs_upload", false}});
  const std::string src = picture("d/x.jpg", 400, 300);
  auto made = thumbs->make(src);
  ASSERT_TRUE(made);
  const std::string key = std::filesystem::path(*made).stem().string();
  EXPECT_EQ(upload_rows(key), 0);
}

TEST_F(ThumbsMakeTest, BrokenOrForeignFilesYieldNothing) {
  const std::string good = picture("d/good.jpg", 2000, 1500);
  const std::string jpeg = slurp(good);
  std::string random(20000, '\0');
  unsigned x = 12345;
  for (char& ch : random) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);

  const std::pair<std::string, std::string> bad[] = {
      {"d/truncated.jpg", jpeg.substr(0, jpeg.size() / 2)},
      {"d/DSC_0001.NEF", random},
      {"d/noise.jpg", random},
      {"d/empty.png", ""},
      // Loaders beyond ordinary photo formats stay shut, whatever the extension claims.
      {"d/vector.jpg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"900\"></svg>"},
      {"d/page.tif", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n"},
      // Named as a Photoshop file, it would be read by ImageMagick, which goes by content: a
      // drawing that shows a picture from elsewhere on the computer.
      {"d/drawing.psd",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
       "width=\"900\" height=\"900\"><image xlink:href=\"" +
           good + "\" width=\"900\" height=\"900\"/></svg>"},
  };
  for (const auto& [rel, content] : bad) {
    const std::string path = dir.write(rel, content);
    EXPECT_FALSE(thumbs->make(path)) << rel;
  }
  // Neither a folder nor a file that is not a photo or video.
  dir.mkdir("d/folder.jpg");
  EXPECT_FALSE(thumbs->make(dir.sub("d/folder.jpg")));
  EXPECT_FALSE(thumbs->make(dir.write("d/notes.txt", "hello")));
  EXPECT_FALSE(thumbs->make(dir.sub("d/missing.jpg")));

  EXPECT_TRUE(thumb_files().empty());
  auto rows = agent->db->one("SELECT COUNT(*) AS n FROM thumb_upload");
  EXPECT_EQ(rows->at("n"), 0);
}

TEST_F(ThumbsMakeTest, ConcurrentMakesOfOneKeyAgree) {
  const std::string src = picture("d/same.jpg", 3000, 2000);
  std::vector<std::optional<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = thumbs->make(src); });
  for (auto& t : threads) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, *got[0]);
  }
  EXPECT_TRUE(whole_jpeg(*got[0]));
  EXPECT_EQ(thumb_files().size(), 1u);
}

TEST_F(ThumbsMakeTest, VideoFrame) {
  if (!run_process({"ffmpeg", "-version"}).ok())
    GTEST_SKIP() << "ffmpeg is missing: no test video can be made";
  if (find_on_path("ffmpegthumbnailer").empty()) {
    // Honest without the tool: no thumbnail, and nothing queued.
    EXPECT_FALSE(thumbs->can_make("clip.mp4"));
    GTEST_SKIP() << "ffmpegthumbnailer is missing";
  }
  struct Case {
    const char* name;
    const char* size;
    const char* expect;
  };
  for (const Case& c :
       {Case{"clip.MOV", "640x360", "320x180x3"}, Case{"small.mp4", "160x120", "160x120x3"}}) {
    const std::string src = dir.sub(std::string("v/") + c.name);
    std::filesystem::create_directories(dir.sub("v"));
    ProcessResult r = run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   std::string("testsrc=size=") + c.size + ":rate=10", "-t", "1",
                                   "-pix_fmt", "yuv420p", "-f", "mp4", src});
    ASSERT_TRUE(r.ok()) << r.err;
    auto made = thumbs->make(src);
    ASSERT_TRUE(made) << c.name;
    EXPECT_EQ(header(*made), std::string(c.expect) + " jpegload");
  }
  EXPECT_FALSE(thumbs->make(dir.write("v/junk.mov", std::string(5000, 'j'))));
}

TEST_F(ThumbsMakeTest, WithoutAnyMakerNothingIsPromised) {
  Thumbs none(*agent->db, agent->cfg, agent->services(), root, "");
  EXPECT_FALSE(none.available());
  const std::string src = picture("d/a.jpg", 100, 100);
  EXPECT_FALSE(none.make(src));
  none.queue_file(src, "a.jpg", 10);
  EXPECT_TRUE(none.pending_jobs().empty());

  // Switched off: the same, with a working maker.
  agent->cfg->update({{"thumbs_enabled", false}});
  EXPECT_FALSE(thumbs->available());
  EXPECT_FALSE(thumbs->make(src));
}

}  // namespace
}  // namespace orrery
