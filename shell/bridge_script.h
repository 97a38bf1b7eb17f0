// The script put into the studio page at document start that gives it window.studio.
#pragma once

#include <string>
#include <vector>

namespace vemto {

// The user script. It does nothing unless it runs in the top frame of origin; there it
// defines window.studio.api.<op>(...args) for every op (each returns a promise of the
// JSON answer), sets window.studio.ready and dispatches "studioready" on window once
// the document's own scripts have run. channel is the script message handler's name.
// poll_state says which versions of its lists it holds and puts back the lists the
// studio left out as still current (see listed_poll_text), so the page sees whole answers.
std::string bridge_user_script(const std::string& channel, const std::string& origin,
                               const std::string& token, const std::vector<std::string>& ops);

// A fresh random token (128 bits, hex) for one run of the program.
std::string new_bridge_token();

}  // namespace vemto
