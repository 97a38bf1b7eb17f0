// /__fake/...: lets a test outside this process (the real program driven end to end)
// script the service and read its log. Control requests are not logged.
//
//   POST /__fake/script    {"method", "path", "replies": [reply, ...]}
//   POST /__fake/answer    {"method", "path", "reply": reply}
//   POST /__fake/catalogue the catalogue answer's whole body
//   POST /__fake/reset     routes, scripts and state back to their defaults
//   POST /__fake/clear_log
//   GET  /__fake/requests  the log as a JSON list
//
// A reply: {"status", "headers": {name: value} or [[name, value]], "body": text or
// "json": value, "delay_ms", "generated_size", "chunk_size", "chunk_delay_ms",
// "cut_after", "hold_ms", "close", "hang_up"}.
#include "tests/fake_service/fake_routes.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::fake {

FakeReply FakeReply::from_json(const vemto::json& j) {
  FakeReply r;
  if (!j.is_object()) return r;
  r.status = j.value("status", 200);
  if (j.contains("json")) {
    r = json(r.status, j["json"]);
  } else if (j.contains("body")) {
    r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  }
  if (auto h = j.find("headers"); h != j.end()) {
    if (h->is_object()) {
      for (const auto& [k, v] : h->items())
        r.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    } else if (h->is_array()) {
      for (const auto& kv : *h)
        if (kv.is_array() && kv.size() == 2 && kv[0].is_string() && kv[1].is_string())
          r.headers.emplace_back(kv[0].get<std::string>(), kv[1].get<std::string>());
    }
  }
  r.delay = Millis(j.value("delay_ms", 0));
  if (j.contains("generated_size")) r.generated_size = j["generated_size"].get<std::uint64_t>();
  r.chunk_size = j.value("chunk_size", static_cast<std::size_t>(65536));
  r.chunk_delay = Millis(j.value("chunk_delay_ms", 0));
  if (j.contains("cut_after")) r.cut_after = j["cut_after"].get<std::uint64_t>();
  r.hold = Millis(j.value("hold_ms", 0));
  r.close = j.value("close", false);
  r.hang_up = j.value("hang_up", false);
  return r;
}

namespace {

vemto::json request_json(const FakeRequest& r) {
  vemto::json headers = vemto::json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  vemto::json params = vemto::json::array();
  for (const auto& [k, v] : r.query_params) params.push_back({k, v});
  return {{"sequence", r.sequence}, {"connection", r.connection},
          {"method", r.method},     {"target", r.target},
          {"path", r.path},         {"decoded_path", r.decoded_path},
          {"query", r.query},       {"query_params", params},
          {"headers", headers},     {"cookies", r.cookies},
          {"body", r.body},         {"peer_port", r.peer_port}};
}

FakeReply done() {
  return FakeReply::json(200, {{"ok", true}});
}

FakeReply bad(const std::string& why) {
  return FakeReply::error(400, why, "bad_control");
}

}  // namespace

void install_control_routes(FakeService& svc) {
  svc.route("POST", "/__fake/script", [&svc](const FakeRequest& req) {
    const auto j = req.json_body();
    if (!j.is_object() || !j.contains("replies") || !j["replies"].is_array())
      return bad("need method, path and replies");
    std::vector<FakeReply> replies;
    for (const auto& r : j["replies"]) replies.push_back(FakeReply::from_json(r));
    svc.script(j.value("method", "GET"), j.value("path", ""), std::move(replies));
    return done();
  });
  svc.route("POST", "/__fake/answer", [&svc](const FakeRequest& req) {
    const auto j = req.json_body();
    if (!j.is_object() || !j.contains("reply")) return bad("need method, path and reply");
    svc.answer(j.value("method", "GET"), j.value("path", ""), FakeReply::from_json(j["reply"]));
    return done();
  });
  svc.route("POST", "/__fake/catalogue", [&svc](const FakeRequest& req) {
    const auto j = req.json_body();
    if (j.is_discarded()) return bad("the catalogue must be JSON");
    svc.set_catalogue(j);
    return done();
  });
  svc.route("POST", "/__fake/reset", [&svc](const FakeRequest&) {
    svc.reset();
    return done();
  });
  svc.route("POST", "/__fake/clear_log", [&svc](const FakeRequest&) {
    svc.clear_log();
    return done();
  });
  svc.route("GET", "/__fake/requests", [&svc](const FakeRequest&) {
    vemto::json list = vemto::json::array();
    for (const auto& r : svc.requests()) list.push_back(request_json(r));
    return FakeReply::json(200, list);
  });
}

}  // namespace vemto::fake
