// A cloud client signed in to a stand-in cloud service on a free loopback port, over a fresh
// catalogue and settings in a temp folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "orrery/sync/sync.h"
#include "tests/support.h"
#include "tools/fake_cloud/fake_cloud.h"

namespace orrery::test {

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.start();
    Json values = defaults();
    values["cloud_url"] = cloud.url();
    values["cloud_token"] = FakeCloud::TOKEN;
    cfg = std::make_shared<Settings>(values, tmp.sub("config.json"));
    db = std::make_unique<DB>(tmp.sub("orrery.sqlite"));
    sync = std::make_unique<CloudSync>(*db, cfg, nullptr);
    sync->set_identity("machine-1", "Studio Mac");
  }

  TempDir tmp;
  FakeCloud cloud;
  std::shared_ptr<Settings> cfg;
  std::unique_ptr<DB> db;
  std::unique_ptr<CloudSync> sync;
};

}  // namespace orrery::test
