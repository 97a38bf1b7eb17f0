// The entry of a child role: the test program run again with a role in its environment
// runs only this, which hands over to the role and leaves with its exit code.
#include "forked_child.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vemto::media_test {
namespace {

TEST(DISABLED_ChildRole, Run) {
  const char* name = std::getenv(kRoleVariable);
  if (!name) GTEST_SKIP() << "only in a child started by ForkedChild";
  const char* args = std::getenv(kRoleArgsVariable);
  const auto it = child_roles().find(name);
  int code = 3;
  if (it != child_roles().end()) {
    try {
      code = it->second(kRoleIn, kRoleOut, args ? args : "");
    } catch (...) {
      code = 100;
    }
  }
  std::_Exit(code);
}

}  // namespace
}  // namespace vemto::media_test
