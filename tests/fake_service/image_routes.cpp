// The image endpoints:
//   POST /v1/images/generations   a picture from a prompt
//   POST /v1/images/edits         a picture changed from the body's "image"
//   GET  /files/images/<n>        the pictures the answers point to
// Both POSTs want a bearer key. The standalone program sets their answer with
//   POST /__fake/image            a plan for set_image_answer
#include "tests/fake_service/image_routes.h"

#include <array>
#include <cstdint>

#include "core/logo.h"
#include "tests/fake_service/fake_routes.h"

namespace vemto::fake {
namespace {

// CRC-32 with the reflected polynomial, as PNG chunks need it. The table is a function-local
// static, so it is built once and its initialization is thread-safe even when handlers run at the
// same time. For the four bytes "IEND" the result is 0xAE426082.
std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, the order PNG uses for its integers and zlib for its checksum.
void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// `type` must point to at least four characters. The length field counts `data` alone, while the
// CRC covers type and data together, hence the joined string.
void put_chunk(std::string& png, const char* type, const std::string& data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  png += typed;
  put_be32(png, crc32(typed));
}

// A true-colour PNG whose pixel data is one stored (uncompressed) deflate block.
std::string ramp_png() {
  constexpr int kSide = 96;
  std::string raw;
  for (int y = 0; y < kSide; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < kSide; ++x) {
      raw.push_back(static_cast<char>(40 + x * 2));
      raw.push_back(static_cast<char>(60 + y * 2));
      raw.push_back(static_cast<char>(200));
    }
  }
  // Adler-32 of the uncompressed bytes, which ends the zlib stream. `a` starts at 1, and reducing
  // at each step keeps both sums below 65521, so they fit the two 16-bit halves packed below.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  std::string z = "\x78\x01";
  z.push_back('\x01');  // final stored block
  // A stored block holds at most 65535 bytes. Here it is 96 rows of 1 + 96 * 3 bytes, 27744 or
  // 0x6C60, so the length goes out low byte first as 60 6C and its complement as 9F 93. A larger
  // kSide must keep within that limit.
  const auto len = static_cast<std::uint16_t>(raw.size());
  z.push_back(static_cast<char>(len & 0xFF));
  z.push_back(static_cast<char>(len >> 8));
  z.push_back(static_cast<char>(~len & 0xFF));
  z.push_back(static_cast<char>((~len >> 8) & 0xFF));
  z += raw;
  put_be32(z, (b << 16) | a);

  std::string ihdr;
  put_be32(ihdr, kSide);
  put_be32(ihdr, kSide);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", "");
  return png;
}

// The smallest form of each kind, before any sizing. Explicit lengths are passed because the
// literals contain zero bytes, at which a plain C string would end.
std::string natural_picture(PictureKind kind) {
  switch (kind) {
    case PictureKind::Png:
      return ramp_png();
    case PictureKind::Jpeg:
      return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00",
                         20) +
             "fake-jpeg-body\xFF\xD9";
    case PictureKind::Webp:
      return std::string("RIFF\x1a\x00\x00\x00WEBPVP8 \x0e\x00\x00\x00", 20) + "fake-webp-body";
    // Starts with "RIFF" like the WebP above, but the form type at offset 8 is "WAVE", so a check
    // of the first four bytes alone cannot tell them apart.
    case PictureKind::RiffNotWebp:
      return std::string("RIFF\x1a\x00\x00\x00WAVEfmt \x0e\x00\x00\x00", 20) + "fake-wave-body";
    case PictureKind::Gif:
      return std::string(
          "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00"
          "\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
          43);
  }
  return {};
}

// The reference points into the shared state, so use it only inside the with_state callback that
// supplied `s`.
vemto::json& pictures_of(vemto::json& s) {
  if (!s.contains("pictures")) s["pictures"] = vemto::json::object();
  return s["pictures"];
}

vemto::json default_plan() {
  return {{"kind", "png"}, {"field", "b64_json"},      {"size", 0},
          {"status", 200}, {"message", "Bad request"}, {"delay_ms", 0}};
}

// The scheme must match in exact case, and the length test demands at least one character after
// the seven of "Bearer ".
bool has_bearer(const FakeRequest& req) {
  auto h = req.header("Authorization");
  return h && h->rfind("Bearer ", 0) == 0 && h->size() > 7;
}

FakeReply planned_answer(FakeService& svc, const FakeRequest& req) {
  if (!has_bearer(req)) return FakeReply::error(401, "Missing API key", "unauthorized");
  vemto::json plan = default_plan();
  // Lays the stored plan over the defaults key by key: {"field": "url"} alone still gives a PNG
  // with status 200 and no delay.
  svc.with_state([&](vemto::json& s) {
    if (s.contains("image_answer"))
      for (const auto& [k, v] : s["image_answer"].items()) plan[k] = v;
  });
  const Millis delay(plan.value("delay_ms", 0));
  const int status = plan.value("status", 200);
  const std::string field = plan.value("field", "b64_json");
  const auto kind = picture_kind_named(plan.value("kind", "png")).value_or(PictureKind::Png);
  const std::string bytes = fake_picture(kind, plan.value("size", std::size_t{0}));

  FakeReply r;
  // An error status wins over `field`, whatever the plan asks for there.
  if (status >= 400) {
    r = FakeReply::error(status, plan.value("message", "Bad request"), "image_error");
  } else if (field == "not_json") {
    r = FakeReply::text(status, "<html>upstream hiccup</html>", "text/html");
  } else if (field == "empty_data") {
    r = FakeReply::json(status, {{"created", 1700000000}, {"data", vemto::json::array()}});
  } else if (field == "none") {
    r = image_reply({{"revised_prompt", "nothing drawn"}});
  } else if (field == "url") {
    r = image_reply({{"url", serve_picture(svc, bytes)}});
  } else if (field == "both") {
    vemto::json e = b64_element(bytes);
    // The link leads to a GIF while the inline data has the planned kind, so the bytes reveal
    // which of the two a client used.
    e["url"] = serve_picture(svc, fake_picture(PictureKind::Gif));
    r = image_reply(e);
  } else {
    // Any other `field` value becomes the key that carries the base64 data.
    r = image_reply(b64_element(bytes, field));
  }
  // image_reply sets 200, so the planned status has to be put in afterwards.
  r.status = status;
  r.delay = delay;
  return r;
}

}  // namespace

// Size 0 keeps the natural length; a smaller size cuts the picture, a larger one pads it with
// bytes computed from their offset. The 34-byte WebP asked for at 36 gains the bytes 3 and 40.
std::string fake_picture(PictureKind kind, std::size_t size) {
  std::string bytes = natural_picture(kind);
  if (size == 0) return bytes;
  for (std::size_t i = bytes.size(); i < size; ++i)
    bytes.push_back(static_cast<char>(i * 37 % 251));
  bytes.resize(size);
  return bytes;
}

std::optional<PictureKind> picture_kind_named(const std::string& name) {
  if (name == "png") return PictureKind::Png;
  if (name == "jpeg" || name == "jpg") return PictureKind::Jpeg;
  if (name == "webp") return PictureKind::Webp;
  if (name == "riff") return PictureKind::RiffNotWebp;
  if (name == "gif") return PictureKind::Gif;
  return std::nullopt;
}

FakeReply image_reply(const vemto::json& element) {
  return FakeReply::json(200, {{"created", 1700000000}, {"data", vemto::json::array({element})}});
}

vemto::json b64_element(const std::string& bytes, const std::string& key) {
  return {{key, base64_encode(bytes)}};
}

// Each call stores a new entry, even for equal bytes, and numbers it from the current count:
// p1.bin, then p2.bin. Base64 keeps the binary data valid as a JSON string.
std::string serve_picture(FakeService& svc, const std::string& bytes) {
  std::string name;
  svc.with_state([&](vemto::json& s) {
    auto& pics = pictures_of(s);
    name = "p" + std::to_string(pics.size() + 1) + ".bin";
    pics[name] = base64_encode(bytes);
  });
  return svc.url() + "/files/images/" + name;
}

// Counts from the request log, so fetches answered with 404 are included and clear_log starts the
// count afresh.
std::size_t picture_fetches(const FakeService& svc, bool with_authorization) {
  std::size_t n = 0;
  for (const auto& r : svc.requests())
    if (r.method == "GET" && r.path.rfind("/files/images/", 0) == 0 &&
        (!with_authorization || r.header("Authorization")))
      ++n;
  return n;
}

// Replaces the previous plan whole; keys left out return to their defaults, not to earlier values.
void set_image_answer(FakeService& svc, const vemto::json& plan) {
  svc.with_state([&](vemto::json& s) { s["image_answer"] = plan; });
}

// The handlers keep a reference to `svc`, which must outlive them.
void install_image_routes(FakeService& svc) {
  for (const char* path : {"/v1/images/generations", "/v1/images/edits"})
    svc.route("POST", path, [&svc](const FakeRequest& req) { return planned_answer(svc, req); });

  svc.route(
      "GET", "/files/images/",
      [&svc](const FakeRequest& req) {
        const std::string name = req.decoded_path.substr(std::string("/files/images/").size());
        std::string b64;
        svc.with_state([&](vemto::json& s) {
          auto& pics = pictures_of(s);
          if (pics.contains(name)) b64 = pics[name].get<std::string>();
        });
        // Empty stands for an unknown name as well as a picture stored without bytes.
        if (b64.empty()) return FakeReply::text(404, "no such picture");
        // Decoded by hand: the fake must not lean on the studio's own decoder.
        static const std::string alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string bytes;
        std::uint32_t acc = 0;
        int bits = 0;
        // Six bits enter per character and a byte leaves once eight are there; older bits shifted
        // off the top were already used. "TWE=" gives 19 and 22, so 1238 >> 4 = 77, "M"; then 4
        // yields "a", and "=" stops the loop with two padding bits dropped.
        for (char c : b64) {
          auto at = alphabet.find(c);
          if (at == std::string::npos) break;
          acc = (acc << 6) | static_cast<std::uint32_t>(at);
          bits += 6;
          if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
          }
        }
        FakeReply r;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.body = std::move(bytes);
        return r;
      },
      true);

  svc.route("POST", "/__fake/image", [&svc](const FakeRequest& req) {
    const auto j = req.json_body();
    if (!j.is_object()) return FakeReply::error(400, "need a map", "bad_control");
    set_image_answer(svc, j);
    return FakeReply::json(200, {{"ok", true}});
  });
}

}  // namespace vemto::fake
