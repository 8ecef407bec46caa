// Thumbnail keys, media names and thumbnail paths: the parts shared with the cloud and the
// control panel, where a different byte means a different picture.
#include <gtest/gtest.h>

#include "orrery/components/media.h"
#include "orrery/thumbs/thumbs.h"

namespace orrery {
namespace {

TEST(ThumbsKey, DigestOfNameTabSize) {
  struct Case {
    std::string name;
    Json size;
    const char* key;  // sha1(name + "\t" + size), worked out independently
  };
  const std::string latin1 = "caf\xe9 \xff.jpg";  // not UTF-8: the bytes go in as they are
  const Case cases[] = {
      {"IMG_0001.JPG", 123, "9679b27f82f6bc263a836cdf93d3d7098361e15c"},
      {"IMG_0001.JPG", "123", "9679b27f82f6bc263a836cdf93d3d7098361e15c"},
      {"IMG_0001.JPG", " 0123 ", "9679b27f82f6bc263a836cdf93d3d7098361e15c"},
      {"IMG_0001.JPG", 0, "ea710375d0b632c49003163b8720bd8f0ff740b1"},
      {"IMG_0001.JPG", nullptr, "ea710375d0b632c49003163b8720bd8f0ff740b1"},
      {"IMG_0001.JPG", "", "ea710375d0b632c49003163b8720bd8f0ff740b1"},
      {"IMG_0001.JPG", "-0", "ea710375d0b632c49003163b8720bd8f0ff740b1"},
      {latin1, 5, "7c5b4f12b9a536c941340fe18c3b83111b3da0cc"},
      {"DSC_1.NEF", 24117248, "67450dde40b39fc066a50ab55e90ea401f17bae7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.size.dump());
    EXPECT_EQ(thumb_key(c.name, c.size), c.key);
  }
  EXPECT_EQ(thumb_key("IMG_0001.JPG", std::optional<std::int64_t>(123)), cases[0].key);
  EXPECT_EQ(thumb_key("IMG_0001.JPG", std::optional<std::int64_t>()), cases[3].key);

  for (const Json& bad : {Json("12.5"), Json("1e3"), Json("twelve"), Json("+"), Json::array()})
    EXPECT_THROW(thumb_key("a.jpg", bad), std::invalid_argument) << bad.dump();
}

TEST(ThumbsKey, MediaByExtension) {
  const std::pair<const char*, bool> cases[] = {
      {"a.jpg", true},     {"A.JPG", true},   {".jpg", true},       {"clip.M2TS", true},
      {"x.tar.nef", true}, {"raw.Cr3", true}, {"jpg", false},       {"a.jpg.txt", false},
      {"a.", false},       {"", false},       {"notes.pdf", false}, {"a.jpgx", false},
  };
  for (const auto& [name, media] : cases) EXPECT_EQ(is_media(name), media) << name;
  EXPECT_EQ(PHOTO_EXTENSIONS.size(), 21u);
  EXPECT_EQ(VIDEO_EXTENSIONS.size(), 9u);
  EXPECT_EQ(MEDIA_EXTENSIONS.size(), 30u);
}

TEST(ThumbsKey, OnlyRealKeysNameFiles) {
  EXPECT_TRUE(valid_thumb_key("9679b27f82f6bc263a836cdf93d3d7098361e15c"));
  // A key from a request must never reach outside the thumbnail folder.
  for (const char* bad : {"../../../../etc/passwd", "9679B27F82F6BC263A836CDF93D3D7098361E15C",
                          "9679b27f82f6bc263a836cdf93d3d7098361e15", "", "/",
                          "9679b27f82f6bc263a836cdf93d3d7098361e15c/../x"})
    EXPECT_FALSE(valid_thumb_key(bad)) << bad;
}

}  // namespace
}  // namespace orrery
