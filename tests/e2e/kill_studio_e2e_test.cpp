// The short form of the kill benchmark: the real program killed with SIGKILL at random
// moments of its work, and after each kill every data file old or new and no partial file
// under a final name. Labelled slow, so ctest -LE slow can leave it out.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "tests/e2e/kill_rounds.h"

namespace vemto::e2e {
namespace {

TEST(KillStudio, EveryKillLeavesOldOrNewDataAndNoPartialFileUnderAFinalName) {
  kill::Options opt;
  opt.rounds = 25;
  opt.seed = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count() % 1000000007);
  opt.keep_going = true;
  // Well inside the entry's time-out on a loaded machine, whatever the rounds take.
  opt.time_limit = std::chrono::seconds(150);
  const auto f = kill::run_rounds(opt, std::cout);
  kill::print_figures(opt, f, std::cout);
  EXPECT_GT(f.rounds_ready, 0) << "no round got past the start-up before its kill";
  EXPECT_EQ(f.total_faults(), 0) << "replay with: bench_kill_studio --seed " << opt.seed
                                 << " --rounds " << opt.rounds;
  for (const auto& line : f.fault_lines) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace vemto::e2e
