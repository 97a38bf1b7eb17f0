#include "video/local_refs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/media_history.h"
#include "backend/studio_backend.h"
#include "core/catalogues.h"
#include "core/file_io.h"
#include "core/json_text.h"
#include "core/logo.h"
#include "core/media_files.h"
#include "core/media_request.h"
#include "core/url.h"
#include "platform/read_image.h"
#include "video/video_payload.h"

namespace vemto {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

struct Address {
  std::string host;  // as written, brackets of an IPv6 literal kept
  std::string port;  // empty when none is written
  std::string rest;  // path, query and fragment
};

bool is_c0_or_blank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// The address as a browser or the service would read it: tabs and line breaks inside
// are dropped, control characters and blanks around it trimmed.
std::string cleaned(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  size_t b = 0, e = out.size();
  while (b < e && is_c0_or_blank(out[b])) ++b;
  while (e > b && is_c0_or_blank(out[e - 1])) --e;
  return out.substr(b, e - b);
}

bool starts_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The parts of an http or https address; nullopt for any other text. Slashes and
// backslashes after the scheme are skipped, as web parsers do for these schemes.
std::optional<Address> parse_web_address(std::string_view url) {
  std::string_view s = url;
  if (starts_nocase(s, "http:"))
    s.remove_prefix(5);
  else if (starts_nocase(s, "https:"))
    s.remove_prefix(6);
  else
    return std::nullopt;
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  const size_t end = s.find_first_of("/\\?#");
  std::string_view authority = s.substr(0, end);
  Address a;
  a.rest = end == std::string_view::npos ? std::string() : std::string(s.substr(end));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  size_t colon = std::string_view::npos;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() &&
        authority[close + 1] == ':')
      colon = close + 1;
  } else {
    colon = authority.rfind(':');
  }
  a.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) a.port = std::string(authority.substr(colon + 1));
  return a;
}

bool is_loopback_host(const std::string& written) {
  std::string host = lower(percent_decode(written));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    inner = inner.substr(0, inner.find('%'));  // a zone names an interface, not a host
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  // inet_aton also takes the short, octal, hexadecimal and single-number forms
  // ("127.1", "0x7f.0.0.1", "2130706433") that resolvers accept.
  in_addr a4{};
  return inet_aton(host.c_str(), &a4) != 0 && (ntohl(a4.s_addr) >> 24) == 127;
}

std::string loopback_refusal(const std::string& url) {
  return "Liên kết " + url +
         " trỏ vào chính máy này nên dịch vụ không đọc được. Hãy chọn ảnh từ máy, dùng ảnh "
         "trong thư viện của studio hoặc một URL công khai (https://...).";
}

// What became of the form's local references: their replacements, and the refusal of
// each one that names no file the media server serves.
class LocalRefs {
 public:
  explicit LocalRefs(StudioBackend& b)
      : port_(b.port.load()), out_dir_(b.out_dir.get()), history_(media_history_test(b)) {}

  // The "data:" URI that replaces `value`, or nullopt to leave it as it is.
  std::optional<std::string> replacement(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string url = cleaned(value.get_ref<const std::string&>());
    std::optional<Address> a = parse_web_address(url);
    if (!a || !is_loopback_host(a->host)) return std::nullopt;
    // Only the address the studio itself makes: the media server answers no other host.
    const std::string path = target_path(a->rest);
    const bool video = path == "/video";
    if (port_ <= 0 || a->host != "127.0.0.1" || a->port != std::to_string(port_) ||
        (!video && path != "/image")) {
      return std::nullopt;  // refused with the plain loopback message
    }
    const std::string file_text = query_value(target_query(a->rest), "file").value_or("");
    const std::string file = media_candidate(file_text, out_dir_, video, history_);
    // Read what was judged, through its descriptor: a file swapped for a link after the
    // check must not go to the service.
    const OpenedMedia opened = open_media_file(file_text, out_dir_, video, history_);
    if (opened.outcome == OpenedMedia::NotFound) {
      refusals_[url] = "Ảnh tham chiếu " + (file_text.empty() ? url : file_text) +
                       " không còn trong thư mục lưu hay lịch sử của studio. Hãy chọn lại ảnh.";
      return std::nullopt;
    }
    try {
      if (opened.outcome != OpenedMedia::Opened) throw std::runtime_error("không mở được tệp");
      const FdCloser closer{opened.fd};
      const std::string fd_path = "/proc/self/fd/" + std::to_string(opened.fd);
      if (auto jpeg = picture_as_small_jpeg(fd_path))
        return "data:image/jpeg;base64," + base64_encode(*jpeg);
      // Bytes the codec cannot read keep the type their own name gives, and only a
      // picture type makes an image: a video is refused before it is read whole.
      const std::string mime = mime_type_for_name(file);
      if (!mime.starts_with("image/")) throw std::runtime_error("không phải tệp ảnh");
      std::string bytes;
      if (!read_whole_file(fd_path, bytes)) throw std::system_error(errno, std::generic_category());
      return "data:" + mime + ";base64," + base64_encode(bytes);
    } catch (const std::exception& e) {
      refusals_[url] = "Không đọc được ảnh tham chiếu " + file + ": " + e.what();
      return std::nullopt;
    }
  }

  // Throws for the first loopback address among the pictures of `body`: the reference
  // images and the last frame, the only addresses the service fetches for it. The
  // prompt, the audio and video links and the extra fields are the user's to send.
  void refuse_loopback(const json& body) const {
    if (const json* refs = find_member(body, "input_reference")) {
      if (refs->is_array())
        for (const auto& r : *refs) refuse_loopback_picture(r);
      else
        refuse_loopback_picture(*refs);
    }
    if (const json* lf = find_member(body, "last_frame")) refuse_loopback_picture(*lf);
  }

 private:
  void refuse_loopback_picture(const json& ref) const {
    const json* url = ref.is_object() ? find_member(ref, "image_url") : nullptr;
    if (!url || !url->is_string()) return;
    const std::string text = cleaned(url->get_ref<const std::string&>());
    std::optional<Address> a = parse_web_address(text);
    if (!a || !is_loopback_host(a->host)) return;
    auto it = refusals_.find(text);
    throw VideoPayloadError(it != refusals_.end() ? it->second : loopback_refusal(text));
  }

  int port_;
  std::string out_dir_;
  MediaHistoryTest history_;
  std::map<std::string, std::string> refusals_;
};

bool flag(const json& map, const char* key) {
  const json* v = map.is_object() ? find_member(map, key) : nullptr;
  return v && truthy(*v);
}

// The form with its local references replaced; nullopt when there are none, so large
// "data:" images are not copied for nothing.
std::optional<json> with_local_references(const json& form, LocalRefs& refs) {
  if (!form.is_object()) return std::nullopt;
  std::vector<std::pair<size_t, std::string>> images;  // index, replacement
  const json* list = flag(form, "use_images") ? find_member(form, "images") : nullptr;
  if (list && list->is_array()) {
    for (size_t i = 0; i < list->size(); ++i) {
      const json& img = (*list)[i];
      const json* url = img.is_object() ? find_member(img, "url") : &img;
      if (!url) continue;
      if (auto r = refs.replacement(*url)) images.emplace_back(i, std::move(*r));
    }
  }
  std::optional<std::string> last_frame;
  const json* opts = find_member(form, "opts");
  if (opts && flag(*opts, "last_frame_on"))
    if (const json* lf = find_member(*opts, "last_frame")) last_frame = refs.replacement(*lf);
  if (images.empty() && !last_frame) return std::nullopt;

  json out = form;
  for (auto& [i, uri] : images) {
    json& img = out["images"][i];
    if (img.is_object())
      img["url"] = std::move(uri);
    else
      img = std::move(uri);
  }
  if (last_frame) out["opts"]["last_frame"] = std::move(*last_frame);
  return out;
}

}  // namespace

bool is_loopback_address(std::string_view url) {
  std::optional<Address> a = parse_web_address(cleaned(url));
  return a && is_loopback_host(a->host);
}

json build_video_request(StudioBackend& b, const json& form, std::size_t* size_out) {
  LocalRefs refs(b);
  const std::optional<json> resolved = with_local_references(form, refs);
  const Catalogues cats = b.catalogues();
  static const json kNoModels = json::object();
  json body = build_video_payload(resolved ? *resolved : form,
                                  cats.video_models ? *cats.video_models : kNoModels,
                                  VIDEO_MODELS(), size_out);
  refs.refuse_loopback(body);
  return body;
}

}  // namespace vemto
