// Puts the whole process under a locale whose decimal mark is a comma, as GTK does when
// it takes the locale from the environment. vi_VN.UTF-8 is built from glibc's locale
// sources (Debian package "locales") with localedef into the build tree, once per build
// (tests/support/build_comma_locale.cmake), so no system-wide locale needs to be
// generated. Restores the previous locale when it ends.
#pragma once

#include <optional>
#include <string>

namespace vemto::testing {

class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  ~CommaDecimalLocale();
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  // localedef itself is missing: the only reason a test may skip.
  static bool localedef_missing();
  // True when the locale is in force and really writes 1.5 as "1,5".
  bool active() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  std::string problem_;
  std::string saved_locale_;
  std::optional<std::string> saved_locpath_;
};

}  // namespace vemto::testing
