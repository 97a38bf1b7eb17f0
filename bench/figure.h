// One figure of a benchmark as a line that scripts/bench.sh gathers into its table:
//   FIGURE<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal<TAB>met
// "ours" and "reference" carry their unit; a figure without a reference has "-" there
// and in "ratio"; "met" is "yes", "no" or "-" (no goal). Programs in other languages
// print the same seven fields.
#pragma once

#include <cstdio>
#include <string>

namespace vemto::bench {

inline std::string figure_value(double v, const char* unit) {
  char buf[64];
  // Four significant digits, but whole counts and large values without an exponent.
  std::snprintf(buf, sizeof buf, v >= 1e4 || v <= -1e4 ? "%.0f" : "%.4g", v);
  std::string s = buf;
  if (unit && *unit) s += std::string(" ") + unit;
  return s;
}

inline void print_figure_line(const std::string& name, const std::string& ours,
                              const std::string& reference, const std::string& ratio,
                              const std::string& goal, const char* met) {
  std::printf("FIGURE\t%s\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), ours.c_str(), reference.c_str(),
              ratio.c_str(), goal.c_str(), met);
  std::fflush(stdout);
}

// A figure judged by its ratio to the reference: "at_most" true means ours/reference
// must not exceed `goal`, false that it must reach it.
inline void figure_ratio(const std::string& name, double ours, double reference, const char* unit,
                         bool at_most, double goal) {
  const double ratio = reference > 0 ? ours / reference : 0;
  const bool met = reference > 0 && (at_most ? ratio <= goal : ratio >= goal);
  print_figure_line(name, figure_value(ours, unit), figure_value(reference, unit),
                    figure_value(ratio, ""),
                    std::string(at_most ? "ratio <= " : "ratio >= ") + figure_value(goal, ""),
                    met ? "yes" : "no");
}

// A figure judged by a fixed bound in its own unit.
inline void figure_limit(const std::string& name, double ours, const char* unit, bool at_most,
                         double bound) {
  const bool met = at_most ? ours <= bound : ours >= bound;
  print_figure_line(name, figure_value(ours, unit), "-", "-",
                    std::string(at_most ? "<= " : ">= ") + figure_value(bound, unit),
                    met ? "yes" : "no");
}

// A figure printed for the record, with no goal of its own.
inline void figure_info(const std::string& name, double ours, const char* unit,
                        double reference = -1) {
  const bool has_ref = reference > 0;
  print_figure_line(name, figure_value(ours, unit), has_ref ? figure_value(reference, unit) : "-",
                    has_ref ? figure_value(ours / reference, "") : "-", "-", "-");
}

}  // namespace vemto::bench
