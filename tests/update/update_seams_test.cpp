// The system pieces under the update: the process runner, the signature check of this
// system, the client's https rule for redirects, and the fake's release endpoints.
#include <gtest/gtest.h>

#include <string>

#include "core/timing.h"
#include "platform/http_client.h"
#include "platform/process_runner.h"
#include "platform/signature_check.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/update_routes.h"

namespace vemto::testing {
namespace {

// Exercises the real runner, signature check and HTTP client, the last one against a local fake
// service, together with that service's release routes. The tests share no state: those that need
// a service or client build their own. The runner table starts real programs, so sh, true and
// printf must be on the path.
TEST(SystemProcessRunner, ExitStatusAndOutput) {
  struct Row {
    std::vector<std::string> argv;
    int status;
    std::string output;
    // Tells a program that never started (status -1 with an error text) from one that ran and
    // failed (status 3, no error).
    bool start_error;
  };
  // The first row expects "outerr": both output streams land in one text, in the order written.
  const std::vector<Row> rows = {
      {{"sh", "-c", "printf out; printf err >&2; exit 3"}, 3, "outerr", false},
      {{"true"}, 0, "", false},
      // Arguments go as they are, never through a shell.
      {{"printf", "%s", "a b; exit 7"}, 0, "a b; exit 7", false},
      {{"/nonexistent/program"}, -1, "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.argv[0]);
    RunResult got = system_process_runner()->run(r.argv);
    EXPECT_EQ(got.exit_status, r.status);
    EXPECT_EQ(got.output, r.output);
    EXPECT_EQ(!got.error.empty(), r.start_error) << got.error;
  }
}

// An empty verdict means the file passed. /bin/sh exists, so the refusal does not come from a
// missing file.
TEST(SystemSignatureCheck, RefusesEveryFileHere) {
  EXPECT_FALSE(system_signature_check()->verify("/bin/sh").empty());
}

TEST(HttpsRedirectRule, RefusesHopsToHttpOnlyWhenAsked) {
  fake::FakeService svc;
  HttpClient client;
  // The target is percent-encoded so that its own "?size=10" stays inside the "to" value.
  const std::string hop_to_http =
      svc.url() + "/downloads/vemto-studio/redirect?to=" + "http%3A%2F%2F127.0.0.1%3A" +
      std::to_string(svc.port()) + "%2Fdownloads%2Fvemto-studio%2Ffiles%2Fa.bin%3Fsize%3D10";
  // The permissive pass goes first and shows that the hop itself works, so the later refusal comes
  // from the rule.
  for (bool https_only : {false, true}) {
    SCOPED_TRACE(https_only);
    HttpRequest req;
    req.url = hop_to_http;
    req.https_redirects_only = https_only;
    HttpResponse resp = client.send(req);
    if (https_only) {
      EXPECT_FALSE(resp.answered());
      EXPECT_NE(resp.error_message.find("refused address"), std::string::npos);
    } else {
      EXPECT_TRUE(resp.ok()) << resp.error_message;
      EXPECT_EQ(resp.body.size(), 10u);
    }
  }
  // One request over both passes: the refused hop never reached the target.
  EXPECT_EQ(svc.count("GET", "/downloads/vemto-studio/files/a.bin"), 1u);
}

TEST(FakeReleaseEndpoints, RecordControlAndFiles) {
  fake::FakeService svc;
  HttpClient client;
  auto get = [&](const std::string& path) {
    return client.get(svc.url() + path, {}, Millis(2000), Millis(5000));
  };
  EXPECT_EQ(get(fake::kReleaseRecordPath + "?_t=1").parse_body(), fake::default_release());

  // The standalone program's way to publish a newer release.
  const json newer = {{"version", "2.6.0"}, {"downloads", {{"mac_dmg", "https://x/y.dmg"}}}};
  HttpResponse posted =
      client.post_json(svc.url() + "/__fake/release", newer, {}, Millis(2000), Millis(5000));
  EXPECT_TRUE(posted.ok());
  EXPECT_EQ(get(fake::kReleaseRecordPath).parse_body(), newer);

  HttpResponse with_length = get(fake::release_file_path("a.dmg", 1000));
  EXPECT_EQ(with_length.headers.get("Content-Length"), "1000");
  EXPECT_EQ(with_length.body.size(), 1000u);
  HttpResponse no_length = get(fake::release_file_path("a.dmg", 1000, false));
  EXPECT_TRUE(no_length.ok());
  EXPECT_FALSE(no_length.headers.has("Content-Length"));
  EXPECT_EQ(no_length.body.size(), 1000u);
  // Stops at the first wrong byte instead of reporting up to 1000 of them.
  for (std::size_t i = 0; i < no_length.body.size(); ++i)
    ASSERT_EQ(no_length.body[i], fake::generated_byte(i));
  // 1000 bytes are announced but the body ends after 400; the client must report a failure, not a
  // short body.
  HttpResponse cut = get(fake::release_file_path("a.dmg", 1000, true, 400));
  EXPECT_FALSE(cut.answered());
}

}  // namespace
}  // namespace vemto::testing
