// The program's logo as a "data:" address for the page.
#pragma once

#include <string>

namespace vemto {

// Standard Base64 with "=" padding, no line breaks.
std::string base64_encode(const std::string& bytes);

// "icon.png" (first choice) or "logo_src.jpg", each looked for in RES_DIR and then in
// SCRIPT_DIR; "" when neither can be read.
std::string _logo_data_uri();

// The same search in the given folders.
std::string _logo_data_uri(const std::string& res_dir, const std::string& script_dir);

}  // namespace vemto
