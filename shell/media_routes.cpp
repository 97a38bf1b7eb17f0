#include "shell/media_routes.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/folders.h"
#include "core/media_files.h"
#include "core/media_request.h"

namespace vemto {

thread_local LongWaitHook before_long_wait;

void run_before_long_wait() {
  if (before_long_wait.run) before_long_wait.run(before_long_wait.arg);
}

namespace {

void page_answer(const MediaRoutes& r, MediaAnswer& a) {
  const std::string html = r.html_getter ? r.html_getter() : std::string{};
  AnswerHead(a.text, 200, "OK")
      .field("Content-Type", "text/html; charset=utf-8")
      .field("Content-Length", html.size())
      .field("Cache-Control", "no-store")
      .end();
  a.text += html;
}

// The answer streams the file that was checked: its descriptor, and the size it
// has now.
std::uint64_t take_answer_file(MediaAnswer& a, const OpenedMedia& m) {
  a.file = m.fd;
  return static_cast<std::uint64_t>(m.st.st_size);
}

void video_answer(MediaAnswer& a, const OpenedMedia& m, const MediaRequestHead& req) {
  const std::uint64_t size = take_answer_file(a, m);
  std::optional<std::string_view> range;
  if (req.range) range = *req.range;
  const ByteSpan span = resolve_range(range, size);
  AnswerHead h(a.text, span.partial ? 206 : 200, span.partial ? "Partial Content" : "OK");
  h.field("Content-Type", "video/mp4").field("Accept-Ranges", "bytes");
  if (span.partial) h.content_range(span.start, span.start + span.length - 1, size);
  h.field("Content-Length", span.length).end();
  a.off = static_cast<off_t>(span.start);
  a.left = span.length;
}

// Images are streamed like videos: the route serves any file of the output
// folder, and a large one must not be read into memory whole. The type goes by
// the requested name's last component, which the served file bears in either
// route.
void image_answer(MediaAnswer& a, const OpenedMedia& m, std::string_view name,
                  std::string_view caching = "public, max-age=86400") {
  const std::uint64_t size = take_answer_file(a, m);
  AnswerHead(a.text, 200, "OK")
      .field("Content-Type", image_content_type(name))
      .field("Content-Length", size)
      .field("Cache-Control", caching)
      .end();
  a.off = 0;
  a.left = size;
}

// A card's picture: its thumbnail once made. Until then, or when none can be made, the
// picture itself, which the web view must not keep, so a later load gets the small one.
// The thumbnail is not kept by the web view either: each answer its disk cache keeps is
// mapped into the page's process when shown, and over a long shelf those mappings took
// some 20 MiB of its memory; the thumbnail is on disk here anyway, and asked for again
// it costs one local request.
void thumb_answer(const MediaRoutes& r, MediaAnswer& a, const OpenedMedia& m,
                  std::string_view name) {
  const ThumbnailCache::Found t =
      r.thumbs ? r.thumbs->find(m.fd, m.st, before_long_wait) : ThumbnailCache::Found{};
  if (t.fd < 0) return image_answer(a, m, name, "no-store");
  ::close(m.fd);
  a.file = t.fd;
  AnswerHead(a.text, 200, "OK")
      .field("Content-Type", t.type)
      .field("Content-Length", t.size)
      .field("Cache-Control", "no-store")
      .end();
  a.off = 0;
  a.left = t.size;
}

}  // namespace

bool route_request(const MediaRoutes& r, const MediaRequestHead& req, MediaAnswer& a) {
  // The web view is the only client; a request addressed to any other host name
  // comes through a rebound name from some web site and must not reach the
  // user's files.
  if (req.host != r.own_host) return error_answer(a, 404, "Not Found"), true;
  if (!req.is_get) return error_answer(a, 501, "Not Implemented"), true;

  const std::string_view target = req.target;
  const std::string path = target_path(target);
  if (path == "/" || path == "/index.html") return page_answer(r, a), true;

  const std::string out_dir = r.dir_getter ? r.dir_getter() : _default_video_dir();
  const bool video = path == "/video";
  const bool thumb = path == "/thumb";
  if (!video && !thumb && path != "/image") return error_answer(a, 404, "Not Found"), true;

  const std::string file_text = query_value(target_query(target), "file").value_or("");
  const OpenedMedia m = open_media_file(file_text, out_dir, video, r.history_names);
  if (m.outcome == OpenedMedia::NotFound) return error_answer(a, 404, "File not found"), true;
  if (m.outcome != OpenedMedia::Opened) return false;
  const std::string_view name = std::string_view(file_text).substr(file_text.rfind('/') + 1);
  if (video) {
    video_answer(a, m, req);
  } else if (thumb) {
    thumb_answer(r, a, m, name);
  } else {
    image_answer(a, m, name);
  }
  return true;
}

}  // namespace vemto
