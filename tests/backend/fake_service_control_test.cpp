// The control endpoints that end-to-end runs script the standalone fake service with.
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "tests/fake_service/fake_service.h"

namespace vemto {
namespace {

using std::chrono::milliseconds;

// Drives a running FakeService over HTTP, the way a separate process would. call() turns a method,
// a path and an optional JSON body into a request to the service's own address; the tests post to
// a /__fake/ path through it, then read an ordinary route to see what the post changed. Service
// and client are fixture members, so GoogleTest builds new ones for each test, and scripts,
// catalogue and request log do not carry over.
class FakeControlTest : public ::testing::Test {
 protected:
  HttpResponse call(const std::string& method, const std::string& path,
                    const std::optional<json>& body = std::nullopt) {
    HttpRequest req;
    req.method = method;
    req.url = svc.url() + path;
    req.json_body = body;
    req.read_timeout = milliseconds(5000);
    return http.send(req);
  }

  fake::FakeService svc;
  HttpClient http;
};

TEST_F(FakeControlTest, ScriptedAnswersComeInOrderThenTheRouteAgain) {
  const json script = {{"method", "GET"},
                       {"path", "/v1/models/media"},
                       {"replies",
                        {{{"status", 429}, {"json", {{"error", {{"message", "slow down"}}}}}},
                         {{"status", 500},
                          {"body", "<html>oops</html>"},
                          {"headers", {{"Content-Type", "text/html"}}}}}}};
  ASSERT_TRUE(call("POST", "/__fake/script", script).ok());

  const auto first = call("GET", "/v1/models/media");
  EXPECT_EQ(first.status, 429);
  EXPECT_EQ(format_api_error(first), "slow down");
  const auto second = call("GET", "/v1/models/media");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.content_type(), "text/html");
  EXPECT_EQ(second.body, "<html>oops</html>");
  // Both scripted replies are used up by now, so this request falls through to the route itself.
  const auto third = call("GET", "/v1/models/media");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.parse_body(), fake::FakeService::default_catalogue());
}

TEST_F(FakeControlTest, CatalogueAnswerAndLogAreReachableFromOutside) {
  const json catalogue = {{"ok", false}};
  ASSERT_TRUE(call("POST", "/__fake/catalogue", catalogue).ok());
  EXPECT_EQ(call("GET", "/v1/models/media").parse_body(), catalogue);

  HttpRequest req;
  // The escaped slashes tell raw from decoded: target must keep %2F, while decoded_path and
  // query_params show a plain slash.
  req.url = svc.url() + "/v1/videos/a%2Fb?model=vemto%2Fx";
  req.headers = {{"Authorization", "Bearer k"}, {"Cookie", "vemto_session=s"}};
  EXPECT_EQ(http.send(req).status, 404);

  const json log = call("GET", "/__fake/requests").parse_body();
  ASSERT_TRUE(log.is_array());
  ASSERT_EQ(log.size(), 2u);  // control calls are not logged
  const json& last = log[1];
  EXPECT_EQ(last["target"], "/v1/videos/a%2Fb?model=vemto%2Fx");
  EXPECT_EQ(last["decoded_path"], "/v1/videos/a/b");
  EXPECT_EQ(last["query_params"], json::array({json::array({"model", "vemto/x"})}));
  EXPECT_EQ(last["cookies"]["vemto_session"], "s");

  ASSERT_TRUE(call("POST", "/__fake/reset").ok());
  EXPECT_EQ(call("GET", "/v1/models/media").parse_body(), fake::FakeService::default_catalogue());
  // Cleared after the catalogue read above, because that read is an ordinary request and is logged
  // like the others.
  ASSERT_TRUE(call("POST", "/__fake/clear_log").ok());
  EXPECT_TRUE(call("GET", "/__fake/requests").parse_body().empty());
}

TEST_F(FakeControlTest, MisbehaviourFromTheControlForm) {
  // The body is cut at 1000 of its 200000 bytes, so the client must report a transport error
  // instead of handing over a short file.
  const json answer = {{"method", "GET"},
                       {"path", "/v1/videos/v1/content"},
                       {"reply", {{"generated_size", 200000}, {"cut_after", 1000}}}};
  ASSERT_TRUE(call("POST", "/__fake/answer", answer).ok());
  EXPECT_EQ(call("GET", "/v1/videos/v1/content").error, TransportError::Other);
  EXPECT_EQ(call("POST", "/__fake/script", json{{"path", "/x"}}).status, 400);
}

}  // namespace
}  // namespace vemto
