// Image jobs: the form's checks, the one request a picture takes, saving the picture
// beside the videos, and the image history.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "backend/local_time.h"
#include "backend/service_answer.h"
#include "backend/studio_backend.h"
#include "core/api_error.h"
#include "core/catalogues.h"
#include "core/file_io.h"
#include "core/json_text.h"
#include "core/url.h"
#include "core/utf8.h"
#include "image/picture_bytes.h"
#include "platform/http_client.h"

namespace vemto {
namespace {

constexpr const char* EDIT_MODE = "image_to_image";
constexpr const char* EDIT_NEEDS_PICTURE =
    "Chế độ Chỉnh sửa ảnh yêu cầu chọn hoặc tải lên 1 ảnh mẫu.";

// A picture as fetched, and an answer that carries one as Base64 (a third larger): room
// for a large uncompressed picture, yet never an unbounded read into memory.
constexpr std::size_t kMaxPictureBody = std::size_t{72} << 20;
constexpr std::size_t kMaxImageAnswerBody = std::size_t{96} << 20;

// What one job needs from its form, read once on the page's call.
struct ImageJob {
  json mode;
  std::string model, prompt, size, endpoint;
  json body;
};

json refusal(const char* error) {
  return json{{"ok", false}, {"error", error}};
}

// A form value's trimmed text, or `fallback` when the value is unset (absent, null,
// false, 0, ""); blanks only stay empty.
std::string form_text(const json& form, const char* key, const char* fallback) {
  const json* v = find_member(form, key);
  if (!v || !truthy(*v)) return fallback;
  return strip_text(text_of(*v));
}

[[noreturn]] void fail_shape(const std::string& what) {
  throw std::runtime_error(what);
}

// The picture of the answer's first element: its Base64 text, else the address it names.
// Empty when there is none.
std::string picture_of(StudioBackend& b, const json& element) {
  if (!element.is_object()) fail_shape("phần tử đầu của data không phải object JSON");
  const json* b64 = find_member(element, "b64_json");
  if (!b64 || !truthy(*b64)) b64 = find_member(element, "b64Json");
  if (b64 && truthy(*b64)) {
    if (!b64->is_string()) fail_shape("dữ liệu Base64 không phải chuỗi");
    return base64_decode_strict(b64->get<std::string>());
  }

  const json* url = find_member(element, "url");
  if (!url || !truthy(*url)) return {};
  // Only web addresses are fetched: an answer must not make the studio read a local
  // file or speak another protocol.
  if (!url->is_string() || !starts_with_http_scheme(url->get<std::string>())) return {};
  const Durations& d = b.durations();
  HttpRequest req;
  req.url = url->get<std::string>();
  req.connect_timeout = d.image_connect_timeout;
  req.read_timeout = d.image_fetch_read_timeout;
  req.max_body = kMaxPictureBody;
  HttpResponse resp = b.http->send(req);
  if (!resp.answered()) throw std::runtime_error(resp.error_message);
  return resp.status < 400 ? resp.body : std::string();
}

// Names reserved by jobs between claiming a name and recording their entry, so two jobs
// of one second never take the same id, whatever extensions their pictures have.
std::mutex reserved_guard;
std::set<std::string> reserved_names;

class NameReservation {
 public:
  NameReservation() = default;
  NameReservation(const NameReservation&) = delete;
  NameReservation& operator=(const NameReservation&) = delete;
  ~NameReservation() { release(); }

  bool take(const std::string& key) {
    std::lock_guard<std::mutex> g(reserved_guard);
    if (!reserved_names.insert(key).second) return false;
    key_ = key;
    return true;
  }
  void release() {
    if (key_.empty()) return;
    std::lock_guard<std::mutex> g(reserved_guard);
    reserved_names.erase(key_);
    key_.clear();
  }

 private:
  std::string key_;
};

bool has_entry(StudioBackend& b, const std::string& id) {
  return b.image_hist.read([&](const json& list) {
    if (!list.is_array()) return false;
    for (const auto& e : list)
      if (e.is_object() && e.contains("id") && e["id"] == id) return true;
    return false;
  });
}

// A picture of that name under any extension: the gallery pairs files and entries by
// the name without extension.
bool has_picture_file(const std::string& dir, const std::string& id) {
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".PNG", ".JPG", ".JPEG", ".WEBP"}) {
    struct stat st;
    if (::lstat(join_path(dir, id + ext).c_str(), &st) == 0) return true;
  }
  return false;
}

struct SavedPicture {
  std::string id, file_name, file_path;
};

// Moves the finished temporary file onto the first free name: the time's id, then
// "_2", "_3", ... when a file or an entry has that id. The reservation holds the name
// until the caller has recorded its entry.
SavedPicture claim_name(StudioBackend& b, const std::string& dir, const std::string& temp,
                        const std::string& base, const char* ext, NameReservation& held) {
  for (int n = 1; n < 100000; ++n) {
    std::string id = n == 1 ? base : base + "_" + std::to_string(n);
    if (!held.take(join_path(dir, id))) continue;
    if (!has_entry(b, id) && !has_picture_file(dir, id)) {
      std::string path = join_path(dir, id + ext);
      if (move_into_place(temp, path)) return SavedPicture{id, id + ext, path};
    }
    held.release();
  }
  throw std::runtime_error(base + ": không còn tên tệp trống");
}

std::string media_image_url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + "/image?file=" + percent_encode(path, true);
}

void image_worker(StudioBackend& b, const ImageJob& job) {
  const Catalogues cats = b.catalogues();
  const json* rec =
      cats.image_models ? find_member(*cats.image_models, job.model.c_str()) : nullptr;
  if (!rec || !truthy(*rec)) rec = find_member(IMAGE_MODELS(), job.model.c_str());
  const json* label = rec ? find_member(*rec, "label") : nullptr;
  b.log("Đang gửi yêu cầu tạo ảnh (" + (label ? text_of(*label) : job.model) + ", " + job.size +
            ")...",
        "info");

  TempPicture temp;
  try {
    const Durations& d = b.durations();
    HttpRequest req;
    req.method = "POST";
    req.url = job.endpoint;
    req.headers = b.headers();
    req.headers.set("Content-Type", "application/json");
    req.json_body = job.body;
    req.connect_timeout = d.image_connect_timeout;
    req.read_timeout = d.image_read_timeout;
    req.max_redirects = 0;  // a paid job: sent once, to this address only
    req.max_body = kMaxImageAnswerBody;
    HttpResponse resp = b.http->send(req);
    if (!resp.answered()) throw std::runtime_error(resp.error_message);
    // A redirect is refused like an error status: following it would make another job.
    if (resp.status >= 300) {
      b.report_job_failure(
          with_quote("Lỗi tạo ảnh HTTP " + std::to_string(resp.status), format_api_error(resp)));
      return;
    }

    const json answer = service_object_answer(resp);
    const json* data = find_member(answer, "data");
    if (!data || !truthy(*data)) {
      b.report_job_failure("Máy chủ không trả về ảnh nào.");
      return;
    }
    if (!data->is_array()) fail_shape("trường data không phải danh sách");

    const std::string bytes = picture_of(b, data->front());
    if (bytes.empty()) {
      b.report_job_failure("Không giải mã được dữ liệu ảnh từ API.");
      return;
    }

    const char* ext = picture_extension(bytes);
    const std::string base = "vemto_img_" + local_time_text(b.image_clock_now(), "%Y%m%d_%H%M%S");
    const std::string dir = b.out_dir.get();
    // Written whole under a temporary name first: a failed write leaves no half picture.
    temp = write_temp_picture(dir, bytes);
    NameReservation held;
    const SavedPicture saved = claim_name(b, dir, temp.path(), base, ext, held);
    temp.reset();

    const double kb = round_ndigits(static_cast<double>(bytes.size()) / 1024.0, 1);
    b.log("✅ Đã tạo ảnh thành công (" + fixed_text(kb, 1) + " KB): " + saved.file_name, "success");
    StudioBackend* bp = &b;
    b.start_background_thread([bp] { bp->fetch_wallet(true); });

    json entry = json::object();
    entry["id"] = saved.id;
    entry["type"] = "image";
    entry["model"] = job.model;
    entry["size"] = job.size;
    entry["mode"] = scalar_of(job.mode);  // the page's value: the file must read back
    entry["prompt"] = job.prompt;
    entry["file_path"] = saved.file_path;
    entry["file_name"] = saved.file_name;
    entry["file_size_kb"] = kb;
    entry["time"] = local_time_text(b.image_clock_now(), "%Y-%m-%d %H:%M");
    entry["image_url"] = media_image_url(b.port.load(), saved.file_path);
    // The name is ours alone: nothing earlier of that id is replaced.
    b.image_hist.change([&](json& list) {
      if (!list.is_array()) list = json::array();
      list.insert(list.begin(), entry);
    });
    held.release();

    b.run_in_page("window.onImageCompleted && window.onImageCompleted(" +
                  write_json(entry, JsonStyle::CompactAscii) + ")");
  } catch (const std::exception& e) {
    if (!temp.empty()) ::unlink(temp.path().c_str());
    b.report_job_failure(std::string("Lỗi tạo ảnh: ") + e.what());
  }
}

}  // namespace

json StudioBackend::submit_image_gen(const json& form) {
  if (const json* key = find_member(form, "api_key")) api_key.set(strip_text(text_or_empty(*key)));
  if (api_key.get().empty()) return refusal("Vui lòng nhập API key ở góc trên trước khi tạo ảnh.");

  ImageJob job;
  const json* mode = find_member(form, "mode");
  job.mode = mode ? *mode : json("text_to_image");
  job.model = form_text(form, "model", DEFAULT_IMAGE_MODEL().c_str());
  job.prompt = form_text(form, "prompt", "");
  job.size = form_text(form, "size", "1024x1024");
  const json* ref = find_member(form, "reference_image");

  if (job.prompt.empty()) return refusal("Vui lòng nhập mô tả ảnh (Prompt).");
  const bool edit = job.mode.is_string() && job.mode.get<std::string>() == EDIT_MODE;
  if (edit && (!ref || !truthy(*ref))) return refusal(EDIT_NEEDS_PICTURE);

  job.endpoint = base + (edit ? "/images/edits" : "/images/generations");
  job.body = json::object();
  job.body["model"] = job.model;
  job.body["prompt"] = job.prompt;
  job.body["n"] = 1;
  job.body["size"] = job.size;
  job.body["stream"] = false;
  if (edit) {
    if (ref->is_object()) {
      // A map without an address names no picture: the page shows why.
      const json* url = find_member(*ref, "url");
      if (!url) return refusal(EDIT_NEEDS_PICTURE);
      job.body["image"] = url->is_string() ? *url : json(text_of(*url));
    } else {
      job.body["image"] = ref->is_string() ? *ref : json(text_of(*ref));
    }
  }

  json partial = json::object();
  partial["image_model"] = job.model;
  partial["image_prompt"] = job.prompt;
  partial["image_size"] = job.size;
  partial["active_tab"] = "image";
  save_config_in_background(partial);

  start_background_thread([this, job = std::move(job)] { image_worker(*this, job); });
  return json{{"ok", true}};
}

json StudioBackend::delete_image_item(const json& img_id, bool delete_file) {
  json removed;
  // Saved only when an entry matched.
  image_hist.change([&](json& list) {
    if (!list.is_array()) return false;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->is_object() && it->contains("id") && (*it)["id"] == img_id) {
        removed = std::move(*it);
        list.erase(it);
        return true;
      }
    }
    return false;
  });
  // After the lock: the log line takes it.
  if (delete_file && removed.is_object()) {
    try {
      const json* p = find_member(removed, "file_path");
      if (p && p->is_string() && !p->get<std::string>().empty() &&
          is_regular_file(p->get<std::string>())) {
        const std::string path = p->get<std::string>();
        if (::unlink(path.c_str()) == 0) log("Đã xóa file ảnh: " + path, "info");
      }
    } catch (...) {
      // The entry is gone; a file that will not go stays as an unclaimed picture.
    }
  }
  return json{{"ok", true}, {"image_history", _enrich_image_hist()}};
}

}  // namespace vemto
