// Screenshot layouts and background pictures of the local service over a real vault.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::outcome;
using testing::ServiceVault;

records::ScreenshotTemplate layout(std::string name, std::optional<std::string> background) {
  records::ScreenshotTemplate t;
  t.id = "tpl:" + util::new_uuid_v4();
  t.name = std::move(name);
  t.background = "#ffffff";
  t.text_color = "#101010";
  t.logo_position = "topLeft";
  if (background) t.background_image = records::ScreenshotBackgroundImage{*background, 0, 0, 1, 1};
  return t;
}

records::ScreenshotTemplateCollection collection(std::vector<records::ScreenshotTemplate> layouts) {
  records::ScreenshotTemplateCollection c;
  c.schema_version = 1;
  c.templates = std::move(layouts);
  return c;
}

class Screenshots : public ::testing::Test {
 protected:
  std::string store_picture(const std::string& bytes = "picture") {
    const std::string name = util::new_uuid_v4() + ".png";
    vault.service().store_screenshot_background(name, records::Bytes(bytes.begin(), bytes.end()));
    return name;
  }
  fs::path picture(const std::string& name) const {
    return vault.data_folder() / "templates" / "backgrounds" / name;
  }
  void age(const std::string& name, std::chrono::hours by) const {
    fs::last_write_time(picture(name), fs::file_time_type::clock::now() - by);
  }
  ServiceVault vault;
};

TEST_F(Screenshots, PicturesAreSealedAndOnlyMintedNamesAreServed) {
  const std::string name = store_picture("png bytes");
  std::ifstream in(picture(name), std::ios::binary);
  const std::string on_disk{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(on_disk.starts_with("KDEF"));
  EXPECT_EQ(vault.service().get_template_background(name),
            records::Bytes({'p', 'n', 'g', ' ', 'b', 'y', 't', 'e', 's'}));
  for (const std::string bad :
       {"ABCDEF00-0000-4000-8000-000000000000.png", "abcdef00-0000-4000-8000-000000000000.jpeg",
        "abcdef00-0000-4000-8000-000000000000.PNG", "../x.png"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(outcome([&] { vault.service().get_template_background(bad); }),
              "ValidationError: not a stored background file name");
    EXPECT_FALSE(vault.service().delete_screenshot_background(bad));
  }
  EXPECT_EQ(outcome([&] { vault.service().get_template_background(util::new_uuid_v4() + ".jpg"); }),
            "NotFound: screenshot background");
  EXPECT_TRUE(outcome([&] {
                vault.service_without_keys()->store_screenshot_background(
                    util::new_uuid_v4() + ".png", records::Bytes{1});
              }).starts_with("CryptoError"));
  EXPECT_TRUE(vault.service().delete_screenshot_background(name));
  EXPECT_FALSE(vault.service().delete_screenshot_background(name));
}

TEST_F(Screenshots, SavesAreGuardedByTheDigestAndDropUnreferencedPictures) {
  const std::string kept = store_picture();
  const std::string dropped = store_picture();
  const auto empty = vault.service().get_screenshot_templates();
  EXPECT_TRUE(empty.collection.templates.empty());
  const auto first = vault.service().set_screenshot_templates(
      collection({layout("Front", kept), layout("Side", dropped)}), empty.digest);
  EXPECT_EQ(first.templates, 2u);
  const auto stored = vault.service().get_screenshot_templates();
  EXPECT_NE(stored.digest, empty.digest);

  // A save from a stale view is refused and changes nothing.
  EXPECT_EQ(
      outcome([&] { vault.service().set_screenshot_templates(collection({}), empty.digest); }),
      "Conflict: The screenshot templates were changed by another session. Please reload "
      "and try again.");
  EXPECT_EQ(vault.service().get_screenshot_templates(), stored);

  // A layout naming a picture that is not stored is refused.
  EXPECT_EQ(outcome([&] {
              vault.service().set_screenshot_templates(
                  collection({layout("Ghost", util::new_uuid_v4() + ".png")}), std::nullopt);
            }),
            "ValidationError: a screenshot template refers to a background picture that is not "
            "stored");

  const auto second =
      vault.service().set_screenshot_templates(collection({layout("Front", kept)}), stored.digest);
  EXPECT_EQ(second.dropped_backgrounds, 1u);
  EXPECT_EQ(second.removed_backgrounds, 1u);
  EXPECT_FALSE(fs::exists(picture(dropped)));
  EXPECT_TRUE(fs::exists(picture(kept)));
}

TEST_F(Screenshots, ReclaimRemovesOnlyOldUnreferencedPictures) {
  EXPECT_EQ(vault.service().reclaim_unreferenced_backgrounds(0ns).found, 0u);
  const std::string referenced = store_picture();
  const std::string old_orphan = store_picture();
  const std::string fresh_orphan = store_picture();
  vault.service().set_screenshot_templates(collection({layout("Front", referenced)}), std::nullopt);
  age(referenced, 48h);
  age(old_orphan, 48h);
  std::ofstream(picture("notes.png")) << "not ours";
  fs::last_write_time(picture("notes.png"), fs::file_time_type::clock::now() - 48h);

  const auto day = vault.service().reclaim_unreferenced_backgrounds(24h);
  EXPECT_EQ(day.found, 1u);
  EXPECT_EQ(day.removed, 1u);
  EXPECT_FALSE(fs::exists(picture(old_orphan)));
  EXPECT_TRUE(fs::exists(picture(fresh_orphan)));
  EXPECT_TRUE(fs::exists(picture(referenced)));
  EXPECT_TRUE(fs::exists(picture("notes.png")));

  const auto now = vault.service().reclaim_unreferenced_backgrounds(0ns);
  EXPECT_EQ(now.removed, 1u);
  EXPECT_FALSE(fs::exists(picture(fresh_orphan)));
  EXPECT_TRUE(fs::exists(picture(referenced)));
}

}  // namespace
}  // namespace keldrin::service
