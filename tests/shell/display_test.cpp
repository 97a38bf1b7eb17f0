// Whether the web view may composite on the GPU: wrongly yes, a machine without one draws
// every frame on software GL; wrongly no, a machine with one loses it.
#include "shell/display.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;

TEST(HasGpu, ARenderNodeOrADriversOwnDeviceThisUserMayUse) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // made under the device folder
    std::vector<std::string> folders;
    bool want;
  } cases[] = {
      {"no device folder at all", {}, {}, false},
      {"a display card without its render node", {"dri/card0"}, {"dri"}, false},
      {"a render node", {"dri/card0", "dri/renderD128"}, {"dri"}, true},
      {"the second render node", {"dri/renderD129"}, {"dri/renderD128"}, true},
      {"a render node that is no device", {}, {"dri/renderD128"}, false},
      {"a driver's own device and no render node", {"nvidia0"}, {"dri"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dev("has_gpu");
    for (const auto& f : c.folders) fs::create_directories(dev.path() / f);
    for (const auto& f : c.files) {
      fs::create_directories((dev.path() / f).parent_path());
      std::ofstream(dev.path() / f) << "";
    }
    EXPECT_EQ(has_gpu(dev.str()), c.want);
  }
}

}  // namespace
}  // namespace vemto
