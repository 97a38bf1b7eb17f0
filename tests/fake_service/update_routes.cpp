// The release endpoints:
//   GET  /downloads/vemto-studio/version.json   the published record (any query)
//   GET  /downloads/vemto-studio/files/<name>?size=N[&length=0][&cut=N][&chunk_delay_ms=N]
//        a generated release of N bytes (generated_byte), without a length header when
//        length=0, cut short after `cut` bytes (the whole length announced)
//   GET  /downloads/vemto-studio/redirect?to=<address>   302 to that address
// The standalone program publishes a release with
//   POST /__fake/release   the record's whole body
#include "tests/fake_service/update_routes.h"

#include "tests/fake_service/fake_routes.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::fake {
namespace {

// Only a value made wholly of digits is used. A parameter that is absent, empty or holds another
// character, such as "-1" or "10k", gives the fallback instead of a partly read number.
std::uint64_t number_param(const FakeRequest& req, const std::string& name,
                           std::uint64_t fallback) {
  auto v = req.param(name);
  if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos) return fallback;
  return std::stoull(*v);
}

}  // namespace

vemto::json default_release() {
  return {{"version", "2.5.0"},
          {"title", "Vemto Studio 2.5.0"},
          {"changelog", vemto::json::array()},
          {"downloads", vemto::json::object()},
          {"pub_date", "2026-01-01"}};
}

void set_release(FakeService& svc, const vemto::json& record) {
  svc.with_state([&](vemto::json& s) { s["release"] = record; });
}

// Leaves out what equals the default. A negative cut_after means no cut, so 0 is still written.
// For example, name "a.bin", size 1000, no length and a cut at 400 end in
// "a.bin?size=1000&length=0&cut=400".
std::string release_file_path(const std::string& name, std::uint64_t size, bool with_length,
                              std::int64_t cut_after, int chunk_delay_ms) {
  std::string p = kReleaseFilesPath + name + "?size=" + std::to_string(size);
  if (!with_length) p += "&length=0";
  if (cut_after >= 0) p += "&cut=" + std::to_string(cut_after);
  if (chunk_delay_ms > 0) p += "&chunk_delay_ms=" + std::to_string(chunk_delay_ms);
  return p;
}

void install_update_routes(FakeService& svc) {
  svc.route("GET", kReleaseRecordPath, [&svc](const FakeRequest&) {
    vemto::json record;
    svc.with_state([&](vemto::json& s) {
      // The default is stored on the first read, so later requests answer from the same state
      // until set_release replaces it.
      if (!s.contains("release")) s["release"] = default_release();
      record = s["release"];
    });
    return FakeReply::json(200, record);
  });
  // The handler looks only at the query, not at the name after the prefix, so the name does not
  // change the size, the cut or the pace.
  svc.route(
      "GET", kReleaseFilesPath,
      [](const FakeRequest& req) {
        FakeReply r;
        r.status = 200;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.generated_size = number_param(req, "size", 1 << 20);
        // Only the exact text "0" drops the length header; a missing parameter or another value
        // keeps it.
        r.no_length = req.param("length") == std::optional<std::string>("0");
        // Set only when the parameter is present, so that a request without it keeps the reply's
        // own default. A present but unreadable value, such as "cut=abc", counts as 0.
        if (req.param("cut")) r.cut_after = number_param(req, "cut", 0);
        r.chunk_delay = Millis(number_param(req, "chunk_delay_ms", 0));
        return r;
      },
      true);
  svc.route("GET", "/downloads/vemto-studio/redirect", [](const FakeRequest& req) {
    return FakeReply::redirect(302, req.param("to").value_or("/"));
  });
  svc.route("POST", "/__fake/release", [&svc](const FakeRequest& req) {
    const auto j = req.json_body();
    // Valid JSON of another type, such as a list, is refused before the stored record is touched.
    if (!j.is_object()) return FakeReply::error(400, "the release must be a JSON object");
    set_release(svc, j);
    return FakeReply::json(200, {{"ok", true}});
  });
}

}  // namespace vemto::fake
