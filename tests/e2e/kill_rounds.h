// Rounds of the real program killed with SIGKILL while it saves settings, lands pictures
// and videos and resumes unfinished jobs, each followed by a check of everything it
// leaves on disk. Shared by the kill benchmark and its short end-to-end test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vemto::kill {

struct Options {
  int rounds = 1000;
  std::uint64_t seed = 1;
  bool keep_going = false;  // count faults and go on, instead of stopping at the first
  // Stops starting new rounds after this long (0: no limit).
  std::chrono::seconds time_limit{0};
  // Latest kill, from the moment the bridge first answers.
  std::chrono::milliseconds after_ready_max{3000};
  // Latest kill, from the moment the program is started (kills during the start-up).
  std::chrono::milliseconds after_start_max{4000};
  bool verbose = false;  // one line per round
  std::string program;   // the program to start; empty: this build's launcher
};

struct Figures {
  int kills = 0;
  int rounds_ready = 0;  // rounds in which the bridge answered before the kill
  long files_checked = 0;
  long videos_landed = 0, pictures_landed = 0;  // whole files with final names, at the end
  long temporaries_left = 0;             // hidden temporaries at the end, which nothing reads
  std::map<std::string, int> faults;     // by kind
  std::vector<std::string> fault_lines;  // "round R (seed S): kind: detail"
  double minutes = 0;
  int total_faults() const;
};

// Runs the rounds on one scratch home kept across them, against a fake service that
// answers at once. Needs an X display and a session bus (run_e2e.sh gives both).
// Progress and each fault go to `out` as they happen.
Figures run_rounds(const Options& opt, std::ostream& out);

// The figures, one line each.
void print_figures(const Options& opt, const Figures& f, std::ostream& out);

}  // namespace vemto::kill
