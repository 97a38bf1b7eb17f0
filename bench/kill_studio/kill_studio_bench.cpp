// Kills the real program with SIGKILL at random moments while it saves settings, lands
// pictures and videos and resumes unfinished jobs, and checks after each kill that every
// data file reads and holds its old or a new content and that no final name in the output
// folder holds a partial file. Prints kills, files checked, faults by kind, rounds per
// minute.
//   bench_kill_studio [--rounds N] [--seed S] [--keep-going] [--minutes M] [--verbose]
//                     [--program PATH]  (a copy of the launcher beside its library)
// (N defaults to KILL_STUDIO_ROUNDS or 1000; the seed to the clock, printed so that a
// failing round can be replayed; needs an X display, or runs itself on a private one.)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench/figure.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/kill_rounds.h"

int main(int argc, char** argv) {
  // No desktop: run on a private virtual display with its own keyring session.
  if (const int rc = vemto::e2e::rerun_on_private_display(argc, argv, "bench_kill_studio"); rc >= 0)
    return rc;
  vemto::kill::Options opt;
  if (const char* n = std::getenv("KILL_STUDIO_ROUNDS"); n && *n) opt.rounds = std::atoi(n);
  opt.seed = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count() % 1000000007);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--rounds" && has_value)
      opt.rounds = std::atoi(argv[++i]);
    else if (a == "--seed" && has_value)
      opt.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--minutes" && has_value)
      opt.time_limit = std::chrono::minutes(std::atoi(argv[++i]));
    else if (a == "--keep-going")
      opt.keep_going = true;
    else if (a == "--program" && has_value)
      opt.program = argv[++i];
    else if (a == "--verbose")
      opt.verbose = true;
    else {
      std::fprintf(stderr, "bench_kill_studio: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::cout << "kill studio: " << opt.rounds << " rounds, seed " << opt.seed << std::endl;
  const auto figures = vemto::kill::run_rounds(opt, std::cout);
  vemto::kill::print_figures(opt, figures, std::cout);
  std::cout.flush();
  vemto::bench::figure_info("kill studio: kills", figures.kills, "");
  vemto::bench::figure_info("kill studio: files checked",
                            static_cast<double>(figures.files_checked), "");
  vemto::bench::figure_limit("kill studio: faults found", figures.total_faults(), "", true, 0);
  std::_Exit(figures.total_faults() == 0 ? 0 : 1);
}
