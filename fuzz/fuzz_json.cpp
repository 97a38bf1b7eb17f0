// The JSON reader against any text: it never crashes, and what it accepts the writer
// writes in a form that reads back to the same text, in each of the three styles.
#include <cstdlib>
#include <string_view>

#include "core/json.h"

using vemto::JsonStyle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vemto::json v = vemto::parse_json(text);
  if (v.is_discarded()) return 0;
  for (JsonStyle style : {JsonStyle::File, JsonStyle::Compact, JsonStyle::CompactAscii}) {
    const std::string once = vemto::write_json(v, style);
    vemto::json again = vemto::parse_json(once);
    if (again.is_discarded()) std::abort();
    if (vemto::write_json(again, style) != once) std::abort();
  }
  (void)vemto::truthy(v);
  (void)vemto::text_of(v);
  return 0;
}
