/*
 * Creates a paid video job and hands it to a tracker. submit_video checks the key and builds the
 * body on the caller's thread, so mistakes in the form come back in its answer; submit_worker then
 * posts the body in the background, where problems can only be reported through the log and
 * report_job_failure. The new entry goes into the history before the tracker starts, because the
 * tracker only updates entries that are already there.
 */
#include <exception>
#include <stdexcept>

#include "backend/local_time.h"
#include "backend/service_answer.h"
#include "backend/studio_backend.h"
#include "core/api_error.h"
#include "core/catalogues.h"
#include "core/json_text.h"
#include "core/url.h"
#include "core/utf8.h"
#include "platform/http_client.h"
#include "video/local_refs.h"
#include "video/video_job.h"
#include "video/video_payload.h"

namespace vemto {
namespace {

// The duration shown in the sending line: the body's, else the model's default.
json shown_seconds(const json& body, const Catalogues& cats) {
  if (const json* s = find_member(body, "seconds")) return *s;
  const json& model = body["model"];
  const std::string id = text_of(model);
  // The backend's current catalogue is asked first; a missing or empty record there falls back to
  // the built-in models.
  const json* rec = cats.video_models ? find_member(*cats.video_models, id.c_str()) : nullptr;
  if (!rec || !truthy(*rec)) rec = find_member(VIDEO_MODELS(), id.c_str());
  if (const json* d = rec ? find_member(*rec, "default") : nullptr) return *d;
  return "";
}

// Where both have a value, the service's answer outranks what was asked: a body with 10 seconds
// and an answer with 8 is stored as "8". A null in the answer counts as absent and leaves the
// body's 10.
json new_history_entry(const json& form, const json& body, const json& answer) {
  json entry = json::object();
  entry["id"] = scalar_of(answer["id"]);
  entry["type"] = "video";
  entry["model"] = body["model"];
  std::string seconds;
  if (const json* s = find_member(answer, "seconds"); s && !s->is_null())
    seconds = text_of(*s);
  else if (const json* b = find_member(body, "seconds"))
    seconds = text_of(*b);
  // Kept as text whether the source was a number or a string, and empty when neither side names a
  // duration.
  entry["seconds"] = seconds;
  const json* ar = find_member(body, "aspect_ratio");
  entry["aspect_ratio"] = ar ? *ar : json("16:9");
  const json* st = find_member(answer, "status");
  entry["status"] = st ? stored_status(*st) : json("queued");
  entry["progress"] = stored_progress(find_member(answer, "progress"));
  entry["time"] = local_now_text("%Y-%m-%d %H:%M");
  const json* prompt = find_member(form, "prompt");
  // Cut to a prefix of 300, so a long prompt is stored only in part.
  entry["prompt"] = utf8_prefix(prompt ? text_or_empty(*prompt) : std::string(), 300);
  return entry;
}

void submit_worker(StudioBackend& b, const json& form, const json& body) {
  const json model = body["model"];
  const json sec = shown_seconds(body, b.catalogues());
  b.log("Đang gửi yêu cầu POST /v1/videos (" + text_of(model) + ", " + text_of(sec) + "s)...",
        "info");
  try {
    const Durations& d = b.durations();
    HttpRequest req;
    req.method = "POST";
    req.url = b.base + "/videos";
    req.headers = b.headers();
    req.headers.set("Content-Type", "application/json");
    req.json_body = body;
    req.connect_timeout = d.video_connect_timeout;
    req.read_timeout = d.video_create_read_timeout;
    req.max_redirects = 0;  // a paid job: sent once, to this address only
    HttpResponse resp = b.http->send(req);
    // Joins the other exceptions in the handler below, which reports the failure; the request is
    // not repeated.
    if (!resp.answered()) throw std::runtime_error(resp.error_message);

    // A redirect is refused like an error status: following it would make another job.
    if (resp.status >= 300) {
      b.report_job_failure(
          with_quote("Lỗi HTTP " + std::to_string(resp.status), format_api_error(resp)));
      // A 5xx does not prove that no job was made, so the user is told to look at the usage page
      // before paying for another.
      if (resp.status >= 500)
        b.log("Cảnh báo 5xx: Máy chủ xử lý video đang bận. Kiểm tra mục Sử dụng trên " +
                  url_host(b.site) + " trước khi bấm tạo lại.",
              "warn");
      return;
    }

    const json data = service_object_answer(resp);

    const json* id = find_member(data, "id");
    // Without an id the job can be neither stored nor followed.
    if (!id || !truthy(*id)) {
      b.report_job_failure("Phản hồi không có ID video: " + write_json(data));
      return;
    }
    const json* st_ptr = find_member(data, "status");
    const json st = st_ptr ? *st_ptr : json("queued");
    b.log("Đã khởi tạo tác vụ video: " + text_of(*id) + " (trạng thái=" + text_of(st) + ")",
          "success");

    StudioBackend* bp = &b;
    // On its own thread, so a slow balance request does not hold up the history entry or the
    // tracker.
    b.start_background_thread([bp] { bp->fetch_wallet(true); });

    json entry = new_history_entry(form, body, data);
    // Taken before the entry is moved into the list, because the comparison below still needs it.
    const json stored_id = entry["id"];
    b.hist.change([&](json& list) {
      if (!list.is_array()) list = json::array();
      // Rebuilds the list with the new entry first and drops older entries of the same id, so a
      // lookup by id cannot stop at an outdated one.
      json kept = json::array();
      kept.push_back(std::move(entry));
      for (auto& e : list)
        if (!(e.is_object() && e.contains("id") && e["id"] == stored_id))
          kept.push_back(std::move(e));
      list = std::move(kept);
    });

    // The entry stays in the history with its status, but there is nothing left to follow.
    if (st.is_string() && st.get<std::string>() == "failed") {
      b.report_job_failure("Tác vụ " + text_of(*id) + " thất bại ngay: " + format_api_error(data));
      return;
    }
    // Passing the status lets the tracker download at once if the job is already finished;
    // otherwise it waits one interval before its first request.
    b._start_track(text_of(*id), model, st, true);
  } catch (const std::exception& e) {
    b.report_job_failure(std::string("Lỗi khi gửi yêu cầu tạo video: ") + e.what());
  }
}

}  // namespace

json StudioBackend::submit_video(const json& form) {
  // A form without this field keeps the key already held. The key is set before the check, so a
  // first submission can bring its own.
  if (const json* key = find_member(form, "api_key")) api_key.set(strip_text(text_or_empty(*key)));
  if (api_key.get().empty())
    return json{{"ok", false}, {"error", "Vui lòng nhập API key ở góc trên trước khi tạo video."}};

  // Built before the form is saved, so a refused form is neither stored as configuration nor sent.
  json body;
  try {
    body = build_video_request(*this, form);
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}};
  }

  // A copy, so the added tab name does not reach the form the worker reads.
  json partial = form;
  partial["active_tab"] = "video";
  try {
    save_config_in_background(partial);
  } catch (const std::exception& e) {
    // Only a form that names an output folder that cannot be made gets here.
    return json{{"ok", false}, {"error", e.what()}};
  }

  // The thread outlives this call, so it owns its form and body. The answer below means only that
  // sending has begun.
  start_background_thread(
      [this, form, body = std::move(body)] { submit_worker(*this, form, body); });
  return json{{"ok", true}};
}

}  // namespace vemto
