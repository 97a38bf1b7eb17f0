// Reading the parts of a media request that the routes act on: the target's path and
// query, the single byte range, and the image type by extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemto {

// The path part of a request target: query and fragment removed; an absolute-form
// target ("http://host/p") loses its scheme and authority.
std::string target_path(std::string_view target);

// The query part of a request target (after the first "?", before any "#").
std::string target_query(std::string_view target);

// The first value of `name` in a query string, decoded once ("+" is a blank, "%XX" a
// byte). Parameters with an empty value are skipped; nullopt when none is left.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// "%XX" to its byte and "+" to a blank; a "%" without two hex digits stays as it is.
std::string decode_query_component(std::string_view s);

// The bytes of a file of `size` bytes that one answer sends.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool partial = false;  // a usable single range: 206 with "Content-Range"
};

// A "Range" value ("bytes=a-b", "bytes=a-", "bytes=-n") applied to a file of `size`
// bytes. Anything else, a reversed range or one that starts past the end, is ignored
// and the whole file is sent.
ByteSpan resolve_range(std::optional<std::string_view> range, std::uint64_t size);

// "Content-Type" of an image by its file name's extension, compared in lower case.
const char* image_content_type(std::string_view file_name);

// True when `name` ends with `suffix` in any letter case (ASCII).
bool ends_with_nocase(std::string_view name, std::string_view suffix);

}  // namespace vemto
