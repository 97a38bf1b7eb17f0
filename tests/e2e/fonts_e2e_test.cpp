// The faces the real window draws the page's text in. Every letter of the page (the
// Vietnamese ones above all) must be in the first installed face of its element's font
// stack, in the weight the element asks for: WebKit takes a missing letter from some other
// face, which shows as a box when none has it and as a patchwork of faces when one does.
// Symbols and emoji from U+2000 on may come from another face, as long as the machine has
// one. Faces are resolved with fontconfig, as WebKitGTK resolves them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/studio_session.h"
#include "tests/fake_service/fake_service.h"

extern char** environ;

namespace vemto::e2e {
namespace {

// A program's standard output (no shell); nothing when it cannot run or fails.
std::optional<std::string> output_of(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  }
  close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return out;
}

// A family name as a fontconfig pattern value (its own punctuation escaped).
std::string fc_value(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '-' || c == ':' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The names of a CSS font-family value, unquoted, in order.
std::vector<std::string> css_families(const std::string& stack) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  auto flush = [&] {
    const auto b = cur.find_first_not_of(" \t"), e = cur.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
    cur.clear();
  };
  for (char c : stack) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

bool is_generic(const std::string& name) {
  static const std::set<std::string> generic = {
      "serif",         "sans-serif", "monospace",    "cursive", "fantasy", "system-ui",
      "ui-sans-serif", "ui-serif",   "ui-monospace", "emoji",   "math"};
  return generic.count(lower(name)) > 0;
}

// The first face of the stack that the machine has: a named family that fontconfig lists,
// or what fontconfig gives for a generic family. Empty when none.
std::string first_installed_face(const std::string& stack) {
  for (const auto& name : css_families(stack)) {
    if (is_generic(name)) {
      const std::string fc_name = lower(name) == "system-ui" ? "sans-serif" : lower(name);
      if (auto f = output_of({"fc-match", "-f", "%{family[0]}", fc_name}); f && !f->empty())
        return *f;
      continue;
    }
    auto listed = output_of({"fc-list", "-f", "%{family[0]}\n", ":family=" + fc_value(name)});
    if (listed && !listed->empty()) return name;
  }
  return "";
}

using CharSet = std::vector<std::pair<char32_t, char32_t>>;

// Fontconfig's best face of the family in a weight, and the characters it has
// ("20-7e a0-17f 1ea0-1ef9 ..."). Empty when the best face is of another family.
CharSet charset_of(const std::string& family, bool bold, std::string* file) {
  const std::string pattern =
      ":family=" + fc_value(family) + ":weight=" + (bold ? "bold" : "regular");
  const auto out = output_of({"fc-match", "-f", "%{family}\n%{file}\n%{charset}", pattern});
  CharSet set;
  if (!out) return set;
  std::istringstream in(*out);
  std::string families, path, ranges;
  std::getline(in, families);
  std::getline(in, path);
  std::getline(in, ranges);
  bool same = false;
  std::istringstream names(families);
  for (std::string n; std::getline(names, n, ',');) same = same || lower(n) == lower(family);
  if (!same) return set;
  if (file) *file = path;
  std::istringstream words(ranges);
  for (std::string w; words >> w;) {
    const auto dash = w.find('-');
    const auto lo = std::stoul(w.substr(0, dash), nullptr, 16);
    const auto hi = dash == std::string::npos ? lo : std::stoul(w.substr(dash + 1), nullptr, 16);
    set.emplace_back(static_cast<char32_t>(lo), static_cast<char32_t>(hi));
  }
  return set;
}

bool has(const CharSet& set, char32_t c) {
  return std::any_of(set.begin(), set.end(),
                     [&](const auto& r) { return r.first <= c && c <= r.second; });
}

// Some installed face has the character (the per-character fallback WebKit would use).
std::string any_face_with(char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
  auto out = output_of({"fc-list", "-f", "%{family[0]}\n", std::string(":charset=") + hex});
  if (!out || out->empty()) return "";
  return out->substr(0, out->find('\n'));
}

std::vector<char32_t> code_points(const std::string& utf8) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char b = utf8[i];
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// Whitespace and the invisible joiners and selectors draw nothing of their own.
bool drawn(char32_t c) {
  if (c <= 0x20 || c == 0xA0 || (c >= 0x7F && c < 0xA0)) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x206F)) return false;
  if (c >= 0xFE00 && c <= 0xFE0F) return false;
  return true;
}

std::string u_plus(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

class PageFonts : public StudioSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start("studio_fonts"));
    // Started: the bridge is in and the model lists are filled from the catalogue.
    const auto ready = session_->page().wait_for(
        "/^http:\\/\\/127\\.0\\.0\\.1:\\d+\\/$/.test(location.href) && !!window.studio &&"
        " window.studio.ready === true && document.readyState === 'complete' &&"
        " document.getElementById('videoModelSelect').options.length > 0",
        true, kWaits.page);
    ASSERT_EQ(ready.value, true) << "the page never finished its start-up";
  }
};

// A field's hint face. WebKit's getComputedStyle answers a ::placeholder with the field's
// own style, so the page's ::placeholder rules are read instead.
const std::string kPlaceholderFont = R"JS(const placeholderFont = (el) => {
  const own = getComputedStyle(el);
  const resolve = (v) => v.replace(/var\((--[\w-]+)\)/g, (_, name) => own.getPropertyValue(name).trim());
  let fontFamily = own.fontFamily, fontWeight = own.fontWeight;
  for (const sheet of document.styleSheets) {
    for (const rule of sheet.cssRules) {
      for (const part of (rule.selectorText || '').split(',')) {
        const m = part.trim().match(/^(.*?)::?(?:-webkit-input-)?placeholder$/);
        if (!m || !el.matches(m[1] || '*')) continue;
        if (rule.style.fontFamily) fontFamily = resolve(rule.style.fontFamily);
        if (rule.style.fontWeight) fontWeight = resolve(rule.style.fontWeight);
      }
    }
  }
  return { fontFamily, fontWeight };
};
)JS";

// The page's text (hidden dialogs too: they are drawn when opened) and its fields' hints,
// grouped by the computed font stack and weight of the element that draws them.
const std::string kTextByFace = "(() => {" + kPlaceholderFont + R"JS(
  const groups = {};
  const add = (style, text) => {
    if (!text) return;
    const key = JSON.stringify([style.fontFamily, Number(style.fontWeight) >= 600]);
    groups[key] = (groups[key] || '') + text;
  };
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const el = n.parentElement;
    if (el && !el.closest('script, style, template')) add(getComputedStyle(el), n.data);
  }
  for (const el of document.querySelectorAll('[placeholder]'))
    add(placeholderFont(el), el.getAttribute('placeholder'));
  return Object.entries(groups).map(([key, text]) => {
    const [stack, bold] = JSON.parse(key);
    return { stack, bold, chars: [...new Set([...text])].join('') };
  });
})())JS";

TEST_F(PageFonts, EveryLetterIsInTheFirstInstalledFaceOfItsStack) {
  const auto groups = session_->page().evaluate(kTextByFace);
  ASSERT_TRUE(groups.ok) << groups.error;
  ASSERT_TRUE(groups.value.is_array() && !groups.value.empty()) << groups.value.dump();

  bool saw_vietnamese = false;
  json faces = json::object();
  for (const auto& g : groups.value) {
    const std::string stack = g.value("stack", "");
    const bool bold = g.value("bold", false);
    const std::string face = first_installed_face(stack);
    ASSERT_FALSE(face.empty()) << "no face of '" << stack << "' is installed";
    faces[stack] = face;
    std::string file;
    const CharSet set = charset_of(face, bold, &file);
    ASSERT_FALSE(set.empty()) << "fontconfig has no " << (bold ? "bold " : "") << face;

    std::string missing_letters, missing_anywhere;
    for (char32_t c : code_points(g.value("chars", ""))) {
      if (!drawn(c) || has(set, c)) continue;
      if (c < 0x2000) {
        missing_letters += " " + u_plus(c);
      } else if (any_face_with(c).empty()) {
        missing_anywhere += " " + u_plus(c);
      }
    }
    for (char32_t c : code_points(g.value("chars", "")))
      saw_vietnamese = saw_vietnamese || (c >= 0x1EA0 && c <= 0x1EF9);
    EXPECT_EQ(missing_letters, "")
        << face << (bold ? " bold" : "") << " (" << file << "), first installed face of '" << stack
        << "', lacks letters the page shows";
    EXPECT_EQ(missing_anywhere, "")
        << "no installed face has these characters of '" << stack << "'";
  }
  // The check means something only if the page's Vietnamese text was among what it read.
  EXPECT_TRUE(saw_vietnamese);

  // WebKit draws each stack in that same face: Latin text in the stack is as wide as in
  // the face alone (a wrong guess, such as a system face for the leading desktop names,
  // gives another width).
  const auto widths = session_->page().evaluate(
      "(() => { const faces = " + faces.dump() +
      "; const c = document.createElement('canvas').getContext('2d');"
      " const sample = 'Vemto Studio AI Creation Suite 0123456789 WMQ iil';"
      " const w = (f) => { c.font = '20px ' + f; return c.measureText(sample).width; };"
      " return Object.entries(faces).filter(([stack, face]) =>"
      "   Math.abs(w(stack) - w(JSON.stringify(face))) > 0.01).map(([stack, face]) =>"
      "   stack + ' -> ' + face); })()");
  ASSERT_TRUE(widths.ok) << widths.error;
  EXPECT_EQ(widths.value, json::array()) << "stacks drawn in another face than resolved";
}

// The key field's capsule keeps its 290px in the real window at its starting and smallest
// sizes, and the field has room for its whole hint in the faces the window draws it in.
TEST_F(PageFonts, KeyFieldShowsItsWholeHintAtBothWindowSizes) {
  for (const WindowSize& window : kWindowSizes) {
    const std::string size = size_name(window);
    SCOPED_TRACE(size);
    ASSERT_EQ(resize_page(*session_, window), "");
    const auto got = session_->page().evaluate("(() => {" + kPlaceholderFont + R"JS(
      const input = document.getElementById('apiKeyInput');
      const cs = getComputedStyle(input);
      const ph = placeholderFont(input);
      const c = document.createElement('canvas').getContext('2d');
      c.font = ph.fontWeight + ' ' + cs.fontSize + ' ' + ph.fontFamily;
      const hint = c.measureText(input.placeholder).width;
      const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const box = (s) => Math.round(document.querySelector(s).getBoundingClientRect().width);
      return { capsule: Math.round(document.querySelector('.key-capsule').getBoundingClientRect().width * 2) / 2,
               hintFits: hint <= room,
               detail: 'hint ' + hint.toFixed(1) + 'px in ' + room.toFixed(1) + 'px; ' +
                 ['.brand', '.mode-nav', '#tabNavVideo', '#tabNavImage', '.top-controls', '.key-capsule', '.wallet-pill']
                   .map((s) => s + ' ' + box(s)).join(', ') + '; buttons ' +
                 [...document.querySelectorAll('.top-controls .btn')].map((b) => Math.round(b.getBoundingClientRect().width)).join(' ') };
    })())JS");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value.value("capsule", 0.0), 290.0) << got.value.value("detail", "");
    EXPECT_TRUE(got.value.value("hintFits", false)) << got.value.value("detail", "");
  }
}

}  // namespace
}  // namespace vemto::e2e
