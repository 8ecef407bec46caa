// The preview route of the control panel against the whole program: a real photo on a folder
// standing in for a drive made into a thumbnail by the real maker, the stand-in cloud asked for
// pictures that no connected drive holds, and paths that would leave the drive refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "orrery/components/media.h"
#include "orrery/util/process.h"
#include "tests/panel_fixture.h"
#include "tools/fake_cloud/fake_cloud.h"

namespace orrery::test {
namespace {

namespace fs = std::filesystem;

const std::string kJpeg =
    std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, 'j') + std::string("\xFF\xD9", 2);

class ThumbRoute : public PanelTest {
 protected:
  ThumbRoute() {
    cloud.start();
    settings->update({{"cloud_url", cloud.url()}, {"cloud_token", FakeCloud::TOKEN}});
  }
  // The agent goes before the stand-in, so nothing of it still talks to the service.
  ~ThumbRoute() override {
    if (app) app->stop();
    if (server.joinable()) server.join();
    if (agent) agent->shutdown();
    agent.reset();
  }

  std::string thumb_url(const std::string& name, const std::string& size, const std::string& drive,
                        const std::string& rel) {
    return "/api/thumb?n=" + httplib::detail::encode_query_param(name) + "&s=" + size +
           "&d=" + drive + "&p=" + httplib::detail::encode_query_param(rel);
  }
  // The keys the cloud was asked for, in order.
  std::vector<std::string> cloud_asked() {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests("/api/agent/thumb"))
      out.push_back(r.param("k").value_or(""));
    return out;
  }

  FakeCloud cloud;
};

TEST_F(ThumbRoute, RefusesOtherFilesAndPathsThatLeaveTheDrive) {
  plug("Shoot");
  // A real picture beside the drive, which only a path leaving the drive would reach.
  const std::string outside = tmp_.sub("Volumes/outside.jpg");
  if (!run_process({"vips", "black", outside, "90", "60"}).ok())
    tmp_.write("Volumes/outside.jpg", kJpeg);
  start_panel();
  agent->scan_volumes();
  const std::string shoot = id_of("Shoot");
  ASSERT_FALSE(shoot.empty());

  const Json kind = {{"error", "No preview for this kind of file"}};
  for (const std::string name : {"notes.txt", "", "jpg", "archive.jpg.zip"}) {
    auto r = get(thumb_url(name, "3", shoot, name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << name;
    EXPECT_EQ(parse_json(r->body), kind) << name;
  }

  const Json none = {{"error", "No preview yet"}};
  const std::string size = std::to_string(fs::file_size(outside));
  for (const std::string& rel : std::vector<std::string>{"../outside.jpg", "DCIM/../../outside.jpg",
                                                         volumes_root + "/outside.jpg", ""}) {
    auto r = get(thumb_url("outside.jpg", size, shoot, rel));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << rel;
    EXPECT_EQ(parse_json(r->body), none) << rel;
  }
  // The file's own name decides, not the one asked for: a picture on the drive under another
  // name, or a file of another kind, makes no preview for the name asked.
  fs::copy_file(outside, tmp_.sub("Volumes/Shoot/other.jpg"));
  fs::copy_file(outside, tmp_.sub("Volumes/Shoot/notes.txt"));
  for (const std::string& rel : std::vector<std::string>{"other.jpg", "notes.txt"}) {
    auto r = get(thumb_url("outside.jpg", size, shoot, rel));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << rel;
  }
  // Nothing was made, and the cloud was still asked, with the key only.
  const std::string key = thumb_key("outside.jpg", std::stoll(size));
  EXPECT_FALSE(fs::exists(thumbs_maker().path_for(key)));
  EXPECT_EQ(cloud_asked(), std::vector<std::string>(6, key));

  // A size that is not a whole number is a failure of the request.
  EXPECT_EQ(get(thumb_url("a.jpg", "12kb", shoot, "a.jpg"))->status, 500);
}

TEST_F(ThumbRoute, MakesThePreviewOfAPhotoOnAConnectedDrive) {
  plug("Shoot");
  const std::string photo = tmp_.sub("Volumes/Shoot/DCIM/100/IMG 1.jpg");
  fs::create_directories(fs::path(photo).parent_path());
  ProcessResult made = run_process({"vips", "black", photo, "900", "600", "--bands", "3"});
  if (!made.ok()) GTEST_SKIP() << "the libvips tools are missing: " << made.error << made.err;
  start_panel();
  if (!thumbs_maker().can_make("x.jpg")) GTEST_SKIP() << "no photo thumbnails on this computer";
  agent->scan_volumes();

  const std::string size = std::to_string(fs::file_size(photo));
  auto r = get(thumb_url("IMG 1.jpg", size, id_of("Shoot"), "DCIM/100/IMG 1.jpg"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "public, max-age=86400");
  const std::string picture = thumbs_maker().path_for(thumb_key("IMG 1.jpg", std::stoll(size)));
  EXPECT_EQ(r->body, slurp(picture));
  EXPECT_EQ(r->body.compare(0, 3, "\xFF\xD8\xFF"), 0);
  EXPECT_TRUE(cloud_asked().empty());

  // Once made, it is served without the drive.
  fs::remove(photo);
  auto again = get(thumb_url("IMG 1.jpg", size, "", ""));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, r->body);
}

TEST_F(ThumbRoute, FetchesFromTheCloudWhatNoConnectedDriveHolds) {
  start_panel();
  const std::string key = thumb_key("IMG_7.CR3", std::int64_t{123456});
  cloud.put_thumb(key, kJpeg);
  const std::string junk_key = thumb_key("junk.jpg", std::int64_t{5});
  cloud.put_thumb(junk_key, "<html>not a picture</html>");

  auto r = get(thumb_url("IMG_7.CR3", "123456", "drive-gone", "DCIM/IMG_7.CR3"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, kJpeg);
  EXPECT_EQ(slurp(thumbs_maker().path_for(key)), kJpeg);
  // Stored: the next request does not ask again.
  EXPECT_EQ(get(thumb_url("IMG_7.CR3", "123456", "", ""))->status, 200);
  EXPECT_EQ(cloud_asked(), std::vector<std::string>{key});

  // What the cloud sends that is no picture is neither kept nor shown; nor is what it lacks.
  EXPECT_EQ(get(thumb_url("junk.jpg", "5", "", ""))->status, 404);
  EXPECT_FALSE(fs::exists(thumbs_maker().path_for(junk_key)));
  EXPECT_EQ(get(thumb_url("other.mov", "", "", ""))->status, 404);
  EXPECT_EQ(cloud_asked().back(), thumb_key("other.mov", std::int64_t{0}));
}

}  // namespace
}  // namespace orrery::test
