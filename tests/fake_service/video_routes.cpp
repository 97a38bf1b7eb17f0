// The video endpoints: create POST /v1/videos, status GET /v1/videos/{id}, content
// GET /v1/videos/{id}/content, cancel DELETE /v1/videos/{id}.
//
// A created job walks through its plan, one status answer per poll, and stays on the
// plan's last answer; by default two "in_progress" steps, then "completed", after which
// the content endpoint gives a small real MP4. Tests that need another course script the
// exact path (FakeService::script), which answers before these routes, or give a job
// its own plan (add_video_job). The standalone program sets the plan of new jobs with
//   POST /__fake/video_plan  {"plan": [status answer, ...]}
//   POST /__fake/video_job   {"id", "plan", "model", "ready"}  a job the service knows
// A job's content is ready once a poll reached a success word, or from the start when
// the job was added "ready".
#include "tests/fake_service/video_routes.h"

#include "core/url.h"
#include "tests/fake_service/fake_routes.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/tiny_mp4.h"

namespace vemto::fake {
namespace {

const std::string kPrefix = "/v1/videos/";

vemto::json& jobs_of(vemto::json& state) {
  if (!state.contains("video_jobs")) state["video_jobs"] = vemto::json::object();
  return state["video_jobs"];
}

vemto::json plan_of(vemto::json& state) {
  if (state.contains("video_plan")) return state["video_plan"];
  return default_video_plan();
}

// The job id and what follows it ("" or "/content") of a path under /v1/videos/.
bool split_path(const FakeRequest& req, std::string& id, std::string& rest) {
  if (req.path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  std::string raw = req.path.substr(kPrefix.size());
  rest.clear();
  if (raw.size() > 8 && raw.compare(raw.size() - 8, 8, "/content") == 0) {
    rest = "/content";
    raw.resize(raw.size() - 8);
  }
  if (raw.empty() || raw.find('/') != std::string::npos) return false;
  id = percent_decode(raw);
  return true;
}

FakeReply not_found(const std::string& id) {
  return FakeReply::error(404, "Video not found: " + id, "video_not_found");
}

}  // namespace

vemto::json default_video_plan() {
  return vemto::json::parse(R"([
    {"status": "in_progress", "progress": 33},
    {"status": "in_progress", "progress": 66},
    {"status": "completed", "progress": 100}
  ])");
}

void add_video_job(FakeService& svc, const std::string& id, const vemto::json& plan,
                   const std::string& model, bool ready) {
  svc.with_state([&](vemto::json& s) {
    jobs_of(s)[id] = {
        {"model", model}, {"polls", 0}, {"plan", plan}, {"cancelled", false}, {"ready", ready}};
  });
}

void set_video_plan(FakeService& svc, const vemto::json& plan) {
  svc.with_state([&](vemto::json& s) { s["video_plan"] = plan; });
}

void install_video_routes(FakeService& svc) {
  svc.route("POST", "/v1/videos", [&svc](const FakeRequest& req) {
    const vemto::json body = req.json_body();
    if (!body.is_object() || !body.contains("model") || !body.contains("prompt"))
      return FakeReply::error(400, "model and prompt are required", "invalid_request");
    vemto::json answer;
    svc.with_state([&](vemto::json& s) {
      const int n = s.value("video_next", 1);
      s["video_next"] = n + 1;
      char id[32];
      std::snprintf(id, sizeof id, "video_fake_%04d", n);
      jobs_of(s)[id] = {
          {"model", body["model"]}, {"polls", 0}, {"plan", plan_of(s)}, {"cancelled", false}};
      answer = {{"id", id},
                {"object", "video"},
                {"model", body["model"]},
                {"status", "queued"},
                {"progress", 0}};
      if (body.contains("seconds")) answer["seconds"] = body["seconds"];
    });
    return FakeReply::json(200, answer);
  });

  svc.route(
      "GET", kPrefix,
      [&svc](const FakeRequest& req) {
        std::string id, rest;
        if (!split_path(req, id, rest))
          return FakeReply::error(404, "No such endpoint", "not_found");
        vemto::json job;
        svc.with_state([&](vemto::json& s) {
          auto& jobs = jobs_of(s);
          if (!jobs.contains(id)) return;
          vemto::json& j = jobs[id];
          if (rest.empty()) j["polls"] = j["polls"].get<int>() + 1;
          job = j;
        });
        if (job.is_null()) return not_found(id);
        const vemto::json& plan = job["plan"];
        const int polls = job["polls"].get<int>();
        if (rest.empty()) {
          vemto::json answer = {{"id", id}, {"object", "video"}, {"model", job["model"]}};
          if (job["cancelled"].get<bool>()) {
            answer["status"] = "cancelled";
          } else if (!plan.empty()) {
            const auto& step = plan[std::min<std::size_t>(std::max(polls, 1) - 1, plan.size() - 1)];
            for (const auto& [k, v] : step.items()) answer[k] = v;
          }
          return FakeReply::json(200, answer);
        }
        // Content: ready once the job's plan has reached a success word.
        bool done = false;
        for (int i = 0; i < std::min<int>(polls, static_cast<int>(plan.size())); ++i) {
          const auto st = plan[i].value("status", "");
          if (st == "completed" || st == "succeeded") done = true;
        }
        if (!done && !job.value("ready", false))
          return FakeReply::error(404, "Video is not ready yet", "video_not_ready");
        FakeReply r;
        r.status = 200;
        r.headers = {{"Content-Type", "video/mp4"}};
        r.body = tiny_mp4();
        return r;
      },
      true);

  svc.route(
      "DELETE", kPrefix,
      [&svc](const FakeRequest& req) {
        std::string id, rest;
        if (!split_path(req, id, rest) || !rest.empty())
          return FakeReply::error(404, "No such endpoint", "not_found");
        bool known = false;
        svc.with_state([&](vemto::json& s) {
          auto& jobs = jobs_of(s);
          if (!jobs.contains(id)) return;
          jobs[id]["cancelled"] = true;
          known = true;
        });
        if (!known) return not_found(id);
        return FakeReply::json(200, {{"id", id}, {"object", "video.deleted"}, {"deleted", true}});
      },
      true);

  svc.route("POST", "/__fake/video_plan", [&svc](const FakeRequest& req) {
    const vemto::json j = req.json_body();
    if (!j.is_object() || !j.contains("plan") || !j["plan"].is_array())
      return FakeReply::error(400, "need plan", "bad_control");
    set_video_plan(svc, j["plan"]);
    return FakeReply::json(200, {{"ok", true}});
  });
  svc.route("POST", "/__fake/video_job", [&svc](const FakeRequest& req) {
    const vemto::json j = req.json_body();
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string())
      return FakeReply::error(400, "need id", "bad_control");
    add_video_job(svc, j["id"].get<std::string>(), j.value("plan", default_video_plan()),
                  j.value("model", std::string("vemto/seedance-2.5")), j.value("ready", false));
    return FakeReply::json(200, {{"ok", true}});
  });
}

}  // namespace vemto::fake
