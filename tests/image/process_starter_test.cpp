// The real starter: programs by argument vector, reaped when they end, without the
// studio's open files.
#include "platform/process_starter.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/image/image_fixture.h"

namespace vemto::testing {
namespace {

bool ends_soon(const ChildProcess& c) {
  for (int i = 0; i < 5000 && !c.has_ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return c.has_ended();
}

class ProcessStarterTest : public BackendTest {};

TEST_F(ProcessStarterTest, StartsWithoutAShellAndReapsTheChild) {
  auto s = make_system_process_starter();
  EXPECT_EQ(s->platform(), "linux");
  const fs::path made = root / "a; touch injected";
  StartResult r = s->start({"touch", made.string()});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(ends_soon(*r.child));  // has_ended is set only after waitpid reaped it
  EXPECT_TRUE(fs::exists(made));
  EXPECT_FALSE(fs::exists("injected"));
}

TEST_F(ProcessStarterTest, AMissingProgramIsAFailureWithItsText) {
  StartResult r = make_system_process_starter()->start({"vemto-no-such-program", "x"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "vemto-no-such-program: No such file or directory");
  EXPECT_FALSE(make_system_process_starter()->start({}).ok());
}

// A program started here may outlive the studio; it must not hold the studio's
// descriptors (a listening socket would keep the port taken).
TEST_F(ProcessStarterTest, TheChildGetsNoneOfOurDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(fd, 3);
  const fs::path closed = root / "closed";
  StartResult r =
      make_system_process_starter()->start({"sh", "-c", "test -e /proc/self/fd/$1 || touch \"$2\"",
                                            "sh", std::to_string(fd), closed.string()});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_TRUE(ends_soon(*r.child));
  ::close(fd);
  EXPECT_TRUE(fs::exists(closed)) << "descriptor " << fd << " reached the child";
}

}  // namespace
}  // namespace vemto::testing
