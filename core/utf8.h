// UTF-8 helpers. Texts in the studio are UTF-8 byte strings; every cut or count that
// the user can see is made in code points so that a character is never split.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemto {

// True when every byte sequence is well-formed UTF-8 (no overlongs, no surrogates).
bool valid_utf8(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed part, as decoders with "replace" do).
std::string sanitize_utf8(std::string_view s);

// Number of code points (ill-formed parts count one each).
std::size_t utf8_length(std::string_view s);

// The first n code points of s (all of s when shorter), ill-formed parts replaced.
std::string utf8_prefix(std::string_view s, std::size_t n);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Decodes the code point at s[i]; sets len to the bytes used. Returns U+FFFD with the
// length of the maximal ill-formed part when the sequence there is broken.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);

}  // namespace vemto
