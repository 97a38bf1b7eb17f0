/*
 * Runs HttpClient over real loopback sockets against a FakeService and checks both ends of a call:
 * the response handed to the caller and the request the service recorded. The usual path is to
 * script an answer, build a request with the fixture's helper, send it, then read back what the
 * service saw, so an answer has to be scripted before its send. Service and client are made anew
 * for each test, so connections, cookies and recorded requests do not carry over. Within one test
 * they persist, and the tests on reuse, redirects and cookies depend on that. The parameterized
 * suites add a table of cases to the same fixture.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/fake_service/fake_service.h"

namespace vemto {
namespace {

using fake::FakeReply;
using fake::FakeRequest;
using fake::FakeService;
using std::chrono::milliseconds;

class HttpClientTest : public ::testing::Test {
 protected:
  // The path is appended to the service's address as it stands, so it may carry a query that is
  // already escaped, as in "/m?model=vemto%2Fx". The time-outs let a stuck call fail within
  // seconds; tests about timing overwrite them after this returns.
  HttpRequest request(const std::string& path, std::string method = "GET") {
    HttpRequest r;
    r.method = std::move(method);
    r.url = svc.url() + path;
    r.connect_timeout = milliseconds(2000);
    r.read_timeout = milliseconds(5000);
    return r;
  }

  // Members are destroyed in reverse order, so the client goes first and the service is still
  // there while the client shuts down. Keep svc declared before http.
  FakeService svc;
  HttpClient http;
};

// A port on loopback that nothing listens on.
unsigned short closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one. The socket
  // is bound but never listens, and getsockname then tells which port was picked.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// Answers and requests as they travel

struct StatusCase {
  int status;
  // The expected result of ok(), which is not the same as answered(): each status in the table
  // counts as answered, while ok() is true for the 2xx and 302 cases and false from 400 up.
  bool ok;
};

// TEST_P needs both bases: the fixture for svc, http and request(), and WithParamInterface for
// GetParam(). The other parameterized suites here are built the same way.
class HttpStatusTest : public HttpClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpStatusTest, StatusAndBodyReachTheCaller) {
  const auto c = GetParam();
  // HTTP gives a 204 answer no body, so that case is scripted and expected empty.
  svc.answer("GET", "/s", FakeReply::text(c.status, c.status == 204 ? "" : "body text"));
  const auto resp = http.send(request("/s"));
  ASSERT_TRUE(resp.answered()) << resp.error_message;
  EXPECT_EQ(resp.status, c.status);
  EXPECT_EQ(resp.ok(), c.ok);
  EXPECT_EQ(resp.body, c.status == 204 ? "" : "body text");
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatusTest,
                         ::testing::Values(StatusCase{200, true}, StatusCase{201, true},
                                           StatusCase{204, true}, StatusCase{302, true},
                                           StatusCase{400, false}, StatusCase{401, false},
                                           StatusCase{404, false}, StatusCase{429, false},
                                           StatusCase{500, false}, StatusCase{503, false}));

// Covers the lookups on repeated and empty headers. get() gives the first of two values whatever
// the case of the name, all() gives both in order of arrival, and find() tells a header that is
// present but empty from one that is missing.
TEST_F(HttpClientTest, RequestHeadersGoOutInOrderAndAnswerHeadersAreFoundInAnyCase) {
  FakeReply reply = FakeReply::text(200, "x");
  reply.headers.emplace_back("X-Thing", "one");
  reply.headers.emplace_back("x-thing", "two");
  reply.headers.emplace_back("X-Empty", "");
  svc.answer("GET", "/h", reply);

  auto req = request("/h");
  // X-Blank has an empty value on purpose. libcurl takes "Name:" with nothing after it as an order
  // to leave that header out, so an empty header needs its own form to reach the service at all.
  req.headers = {
      {"User-Agent", "VemtoVideoStudio/2.5.0"}, {"Authorization", "Bearer k"}, {"X-Blank", ""}};
  const auto resp = http.send(req);
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  EXPECT_EQ(resp.headers.get("X-THING"), "one");
  EXPECT_EQ(resp.headers.all("x-thing"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp.headers.find("x-empty"), std::optional<std::string>(""));
  EXPECT_FALSE(resp.headers.has("X-Missing"));
  EXPECT_EQ(resp.content_type(), "text/plain; charset=utf-8");

  const auto seen = svc.requests("GET", "/h").at(0);
  EXPECT_EQ(seen.header("user-agent"), "VemtoVideoStudio/2.5.0");
  EXPECT_EQ(seen.header("Authorization"), "Bearer k");
  EXPECT_EQ(seen.header("X-Blank"), "");
  EXPECT_FALSE(seen.header("Expect").has_value());
  std::vector<std::string> order;
  // Only the three headers set above are collected, so others that the client adds by itself, such
  // as Host, cannot upset the comparison of the order.
  for (const auto& [k, v] : seen.headers)
    if (k == "User-Agent" || k == "Authorization" || k == "X-Blank") order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"User-Agent", "Authorization", "X-Blank"}));
}

TEST_F(HttpClientTest, JsonBodyIsSentWithItsContentType) {
  svc.answer("POST", "/v1/videos", FakeReply::json(200, {{"id", "vid_1"}, {"status", "queued"}}));
  const json body = {
      {"model", "vemto/fake-video"}, {"prompt", "Con mèo 🐈 \"nhảy\""}, {"seconds", "5"}};
  const auto resp = http.post_json(svc.url() + "/v1/videos", body, {{"Authorization", "Bearer k"}},
                                   milliseconds(2000), milliseconds(5000));
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  EXPECT_EQ(resp.parse_body()["id"], "vid_1");

  const auto seen = svc.requests("POST", "/v1/videos").at(0);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // Comparing parsed values cannot tell an escaped character from a raw one, so the exact text is
  // checked as well. The cat is U+1F408, beyond the 16-bit range, and becomes a surrogate pair:
  // 0x1F408 - 0x10000 = 0xF408, whose upper ten bits give d83d and whose lower ten give dc08.
  EXPECT_EQ(seen.json_body(), body);
  // The given key order, every non-ASCII character as an escape.
  EXPECT_EQ(seen.body,
            R"({"model": "vemto/fake-video", "prompt": "Con m\u00e8o \ud83d\udc08 \"nh\u1ea3y\"", )"
            R"("seconds": "5"})");
}

TEST_F(HttpClientTest, CallersContentTypeWinsAndLargeBodiesNeedNoContinue) {
  svc.answer("POST", "/up", FakeReply::text(200, "ok"));
  auto req = request("/up", "POST");
  // 3 << 20 is 3,145,728 bytes, far beyond the size at which libcurl by default announces a POST
  // body with "Expect: 100-continue" and waits for the server's consent. The size check at the end
  // shows that none of it was lost.
  req.json_body = json{{"blob", std::string(3 << 20, 'a')}};
  // With json_body set the client would supply plain application/json itself, as the test before
  // this one shows. A Content-Type already among the headers has to replace that default.
  req.headers.add("Content-Type", "application/json; charset=utf-8");
  const auto resp = http.send(req);
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  const auto seen = svc.requests("POST", "/up").at(0);
  EXPECT_EQ(seen.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen.json_body()["blob"].get<std::string>().size(), 3u << 20);
}

struct MethodCase {
  std::string method;
  std::string body;
  // False for HEAD alone: the route returns the same reply to each method, but HTTP sends no body
  // in answer to a HEAD, so the caller must see an empty one and must not wait for more.
  bool answer_has_body;
};

class HttpMethodTest : public HttpClientTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(HttpMethodTest, MethodAndBodyArriveAsGiven) {
  const auto c = GetParam();
  svc.route("*", "/m", [](const FakeRequest& r) { return FakeReply::text(200, "answer"); });
  // The escape has to travel unchanged and be decoded once by the service, giving "vemto/x". Were
  // the client to escape the URL again, %2F would go out as %252F and the service would read
  // "vemto%2Fx".
  auto req = request("/m?model=vemto%2Fx", c.method);
  req.body = c.body;
  const auto resp = http.send(req);
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  EXPECT_EQ(resp.body, c.answer_has_body ? "answer" : "");
  const auto seen = svc.requests(c.method, "/m").at(0);
  EXPECT_EQ(seen.body, c.body);
  EXPECT_EQ(seen.param("model"), "vemto/x");
}

INSTANTIATE_TEST_SUITE_P(
    Methods, HttpMethodTest,
    ::testing::Values(MethodCase{"GET", "", true}, MethodCase{"DELETE", "", true},
                      MethodCase{"POST", "", true}, MethodCase{"POST", "a=1", true},
                      MethodCase{"PUT", "{}", true}, MethodCase{"HEAD", "", false}),
    [](const auto& info) {
      // Test names must be unique within a suite. POST appears twice in the table, and the suffix
      // turns the two into POST and POSTWithBody.
      return info.param.method + (info.param.body.empty() ? "" : "WithBody");
    });

struct ApiErrorCase {
  std::string name;
  FakeReply reply;
  // The exact text expected from format_api_error(). An error map gives its message and code
  // joined by " | code=", other bodies are passed on as text, and an empty body gives an empty
  // string.
  std::string text;
};

class HttpApiErrorTest : public HttpClientTest,
                         public ::testing::WithParamInterface<ApiErrorCase> {};

TEST_P(HttpApiErrorTest, ErrorTextComesFromTheAnswer) {
  svc.answer("GET", "/e", GetParam().reply);
  const auto resp = http.send(request("/e"));
  ASSERT_TRUE(resp.answered()) << resp.error_message;
  EXPECT_EQ(format_api_error(resp), GetParam().text);
}

// The Latin1 case sends the single byte 0xE9, which is é in ISO-8859-1 but not valid UTF-8 on its
// own. The charset named in the Content-Type must therefore be used to convert the body before it
// is shown.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpApiErrorTest,
    ::testing::Values(
        ApiErrorCase{"ErrorMap", FakeReply::error(400, "Invalid model", "model_not_found"),
                     "Invalid model | code=model_not_found"},
        ApiErrorCase{"HtmlPage", FakeReply::text(502, "<html>Bad gateway</html>", "text/html"),
                     "<html>Bad gateway</html>"},
        ApiErrorCase{"Latin1", FakeReply::text(500, "caf\xe9", "text/plain; charset=iso-8859-1"),
                     "café"},
        ApiErrorCase{"Empty", FakeReply::text(500, ""), ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, EachCallOnAReusedHandleKeepsOnlyItsOwnMethodAndBody) {
  svc.route("*", "/m", [](const FakeRequest&) { return FakeReply::text(200, "answer"); });
  // The order is chosen so that settings left on a reused handle would show. The GET after "first"
  // would repeat its body, the GET after HEAD would come back without one, and the empty POST
  // after PUT would send "x" again.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"POST", "first"}, {"GET", ""},  {"HEAD", ""}, {"GET", ""},
      {"DELETE", ""},    {"PUT", "x"}, {"POST", ""}, {"GET", ""}};
  for (const auto& [method, body] : calls) {
    auto req = request("/m", method);
    req.body = body;
    ASSERT_TRUE(http.send(req).ok()) << method;
  }
  const auto seen = svc.requests();
  ASSERT_EQ(seen.size(), calls.size());
  // Holds the connection numbers of the calls before the current one. The first POST opens a
  // connection and the next three calls ride on it; DELETE, PUT and the second POST must each
  // bring a number not seen before; the last GET may take any of those still open.
  std::set<std::uint64_t> earlier;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(seen[i].method, calls[i].first) << i;
    EXPECT_EQ(seen[i].body, calls[i].second) << i;
    // Only calls that are safe to repeat ride on a live connection; the others get a
    // new one (see HttpNoResendTest).
    const bool repeatable = calls[i].first == "GET" || calls[i].first == "HEAD";
    if (i > 0) {
      EXPECT_EQ(earlier.count(seen[i].connection) > 0, repeatable) << i;
    }
    earlier.insert(seen[i].connection);
  }
}

// ---------------------------------------------------------------------------
// Streamed bodies

TEST_F(HttpClientTest, StreamedBodyArrivesWholeInBoundedPieces) {
  // 8 MiB plus an odd 12345 bytes, 8,400,953 in all, so the stream does not end on a round
  // boundary and a lost or doubled last piece shows in the total.
  const std::uint64_t size = (8u << 20) + 12345;
  FakeReply reply;
  reply.generated_size = size;
  svc.answer("GET", "/big", reply);

  std::uint64_t got = 0;
  std::size_t largest = 0;
  bool bytes_match = true;
  HttpStream stream;
  stream.on_chunk = [&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    // Until the loop ends, got is the offset of this piece's first byte in the whole body, so it
    // may be raised only afterwards. Comparing each byte with the one generated for its offset
    // catches pieces that are swapped or repeated, which a count alone would miss.
    for (std::size_t i = 0; i < piece.size() && bytes_match; ++i)
      bytes_match = piece[i] == fake::generated_byte(got + i);
    got += piece.size();
    return true;
  };
  const auto resp = http.send(request("/big"), stream);
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  EXPECT_EQ(got, size);
  EXPECT_TRUE(bytes_match);
  EXPECT_LE(largest, 65536u);
  // The sink took the bytes, so none may also gather in the response; otherwise a large download
  // would be held in memory in full.
  EXPECT_TRUE(resp.body.empty());
}

struct StreamRouteCase {
  std::string name;
  int status;
  std::optional<bool> head_says;  // nullopt: no on_head
  // Whether the sink is expected to get the body. Without on_head a success is streamed and an
  // error is kept in the response, so an error page does not end up in a download; with on_head
  // its return value decides, whatever the status.
  bool streams;
};

class HttpStreamRouteTest : public HttpClientTest,
                            public ::testing::WithParamInterface<StreamRouteCase> {};

TEST_P(HttpStreamRouteTest, HeadDecidesWhereTheBodyGoes) {
  const auto c = GetParam();
  svc.answer("GET", "/r", FakeReply::text(c.status, "payload"));
  std::string streamed;
  long head_status = 0;
  HttpStream stream;
  if (c.head_says) {
    stream.on_head = [&](const HttpResponse& head) {
      head_status = head.status;
      return *c.head_says;
    };
  }
  stream.on_chunk = [&](std::string_view piece) {
    streamed += piece;
    return true;
  };
  const auto resp = http.send(request("/r"), stream);
  ASSERT_TRUE(resp.answered()) << resp.error_message;
  EXPECT_EQ(resp.status, c.status);
  if (c.head_says) {
    EXPECT_EQ(head_status, c.status);
  }
  // The body goes to exactly one of the two places, so each check is the mirror of the other.
  EXPECT_EQ(streamed, c.streams ? "payload" : "");
  EXPECT_EQ(resp.body, c.streams ? "" : "payload");
}

INSTANTIATE_TEST_SUITE_P(
    Routes, HttpStreamRouteTest,
    ::testing::Values(StreamRouteCase{"DefaultStreamsSuccess", 200, std::nullopt, true},
                      StreamRouteCase{"DefaultKeepsError", 500, std::nullopt, false},
                      StreamRouteCase{"DefaultKeeps404", 404, std::nullopt, false},
                      StreamRouteCase{"HeadRefusesSuccess", 200, false, false},
                      StreamRouteCase{"HeadTakesError", 500, true, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, SinkThatRefusesStopsTheTransfer) {
  FakeReply reply;
  reply.generated_size = 64u << 20;
  reply.chunk_size = 16384;
  svc.answer("GET", "/big", reply);
  std::uint64_t got = 0;
  HttpStream stream;
  // The sink refuses once it has 100,000 bytes. With pieces of 16,384 that is the seventh, at
  // 114,688. Pieces may be cut differently, so the check below allows up to 1 MiB, still far short
  // of the 64 MiB on offer.
  stream.on_chunk = [&](std::string_view piece) {
    got += piece.size();
    return got < 100000;
  };
  const auto resp = http.send(request("/big"), stream);
  EXPECT_EQ(resp.error, TransportError::Cancelled);
  EXPECT_FALSE(resp.ok());
  EXPECT_LT(got, 1u << 20);

  // The client is still fine afterwards.
  svc.answer("GET", "/after", FakeReply::text(200, "fine"));
  EXPECT_EQ(http.send(request("/after")).body, "fine");
}

// An exception thrown by the sink must come out of send() as itself, not be turned into a
// TransportError. The second send shows that the interrupted transfer leaves the client usable.
TEST_F(HttpClientTest, ExceptionFromSinkReachesTheCaller) {
  svc.answer("GET", "/x", FakeReply::text(200, "payload"));
  HttpStream stream;
  stream.on_chunk = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
  EXPECT_THROW(http.send(request("/x"), stream), std::runtime_error);
  EXPECT_EQ(http.send(request("/x")).body, "payload");
}

// ---------------------------------------------------------------------------
// Failures without an answer

TEST_F(HttpClientTest, ClosedPortIsAConnectFailure) {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/models/media";
  req.connect_timeout = milliseconds(2000);
  const auto resp = http.send(req);
  // A failed connection is reported through error and error_message, not by an exception. The
  // status stays 0, so it cannot be taken for an answer.
  EXPECT_EQ(resp.error, TransportError::Connect);
  EXPECT_FALSE(resp.answered());
  EXPECT_EQ(resp.status, 0);
  EXPECT_FALSE(resp.error_message.empty());
}

struct TimingCase {
  std::string name;
  FakeReply reply;
  milliseconds read_timeout;
  TransportError expected;
};

// Says nothing for the given time and then sends an ordinary 200, so a call that outlasts the
// silence succeeds.
FakeReply silent_first(milliseconds d) {
  FakeReply r = FakeReply::text(200, "late");
  r.delay = d;
  return r;
}

// Sends size bytes in pieces with a pause of gap between them. The time it takes is about size /
// piece * gap: 200 bytes one at a time, 100 ms apart, take some 20 s.
FakeReply steady(std::uint64_t size, std::size_t piece, milliseconds gap) {
  FakeReply r;
  r.generated_size = size;
  r.chunk_size = piece;
  r.chunk_delay = gap;
  return r;
}

// Announces size bytes but stops after sent. The hold decides which failure the client meets: a
// long one leaves the connection open and silent, zero closes it at once.
FakeReply cut(std::uint64_t size, std::uint64_t sent, milliseconds hold) {
  FakeReply r;
  r.generated_size = size;
  r.cut_after = sent;
  r.hold = hold;
  return r;
}

class HttpTimingTest : public HttpClientTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(HttpTimingTest, ReadTimeOutIsTheLongestWaitForData) {
  const auto& c = GetParam();
  svc.answer("GET", "/t", c.reply);
  auto req = request("/t");
  req.read_timeout = c.read_timeout;
  HttpStream stream;
  std::uint64_t got = 0;
  stream.on_chunk = [&](std::string_view p) {
    got += p.size();
    return true;
  };
  const auto resp = http.send(req, stream);
  EXPECT_EQ(resp.error, c.expected) << resp.error_message;
  if (c.expected == TransportError::None) {
    EXPECT_TRUE(resp.ok());
    EXPECT_EQ(got, c.reply.generated_size.value_or(0));
  }
}

// SlowSteadyStream sends 12,288 bytes as twelve pieces 100 ms apart, over a second in total. A 600
// ms limit on the whole call would end it, while one on each wait does not. CutShort has a
// generous 5000 ms so that the closed connection, not the clock, ends the call.
INSTANTIATE_TEST_SUITE_P(
    Timings, HttpTimingTest,
    ::testing::Values(
        // Nothing at all comes back for far longer than the read time-out.
        TimingCase{"IdleServer", silent_first(milliseconds(20000)), milliseconds(300),
                   TransportError::Timeout},
        // A slow but steady stream lasts much longer than the read time-out in total.
        TimingCase{"SlowSteadyStream", steady(12 * 1024, 1024, milliseconds(100)),
                   milliseconds(600), TransportError::None},
        // Data stops in the middle of the body.
        TimingCase{"StallMidBody", cut(1 << 20, 4096, milliseconds(20000)), milliseconds(300),
                   TransportError::Timeout},
        // The connection closes before the announced length arrived.
        TimingCase{"CutShort", cut(1 << 20, 4096, milliseconds(0)), milliseconds(5000),
                   TransportError::Other}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, ReadTimeOutAppliesOnAReusedConnection) {
  // The service answers this path without a script. The call is here only to leave a live
  // connection for the next one.
  ASSERT_TRUE(http.send(request("/v1/models/media")).ok());
  // Answers after 5 s: only a read time-out counted from the reused connection's
  // start (not after the long connect allowance) ends the call first.
  svc.answer("GET", "/late", silent_first(milliseconds(5000)));
  auto req = request("/late");
  req.connect_timeout = milliseconds(20000);
  req.read_timeout = milliseconds(300);
  const auto resp = http.send(req);
  EXPECT_EQ(resp.error, TransportError::Timeout) << resp.status;
  const auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Without this check the test could pass on a fresh connection and say nothing about reuse.
  EXPECT_EQ(seen[1].connection, seen[0].connection);
}

// Ten bytes of an announced 100,000 arrive. A call that collects the body itself must report the
// loss too, and not pass off the fragment as a complete answer.
TEST_F(HttpClientTest, BodyCutShortFailsBufferedCallsToo) {
  svc.answer("GET", "/cut", cut(100000, 10, milliseconds(0)));
  const auto resp = http.send(request("/cut"));
  EXPECT_EQ(resp.error, TransportError::Other);
  EXPECT_FALSE(resp.ok());
}

TEST_F(HttpClientTest, CancelFlagStopsAWaitingCall) {
  svc.answer("GET", "/slow", silent_first(milliseconds(20000)));
  std::atomic<bool> cancel{false};
  auto req = request("/slow");
  // Longer than the 20 s of silence, so a time-out cannot end the call before the flag does.
  req.read_timeout = milliseconds(60000);
  // The request holds only a pointer, so the flag must outlive both the send and the thread that
  // raises it.
  req.cancel = &cancel;
  std::thread raiser([&] {
    // Waits until the service has the request, so the flag goes up while the client is waiting for
    // the answer and not before it has sent anything.
    svc.wait_for("GET", "/slow", 1);
    cancel = true;
  });
  const auto resp = http.send(req);
  raiser.join();
  EXPECT_EQ(resp.error, TransportError::Cancelled);
}

TEST_F(HttpClientTest, CancelFlagAlreadyRaisedSendsNothingUseful) {
  std::atomic<bool> cancel{true};
  auto req = request("/v1/models/media");
  req.cancel = &cancel;
  // The path would be answered if asked, so Cancelled can only come from the flag that was up
  // before the call.
  EXPECT_EQ(http.send(req).error, TransportError::Cancelled);
}

// ---------------------------------------------------------------------------
// Protocols and redirects

struct RefusedUrlCase {
  std::string name;
  std::string url;
};

class HttpRefusedUrlTest : public HttpClientTest,
                           public ::testing::WithParamInterface<RefusedUrlCase> {};

TEST_P(HttpRefusedUrlTest, OnlyHttpAndHttpsAreSpoken) {
  HttpRequest req;
  req.url = GetParam().url;
  const auto resp = http.send(req);
  EXPECT_EQ(resp.error, TransportError::Other);
  EXPECT_FALSE(resp.answered());
}

// libcurl can speak file, ftp and dict when built with them, so the client itself has to limit the
// protocols. An empty URL ends in the same way, as an error without an answer.
INSTANTIATE_TEST_SUITE_P(Urls, HttpRefusedUrlTest,
                         ::testing::Values(RefusedUrlCase{"File", "file:///etc/hostname"},
                                           RefusedUrlCase{"Ftp", "ftp://127.0.0.1/x"},
                                           RefusedUrlCase{"Dict", "dict://127.0.0.1/x"},
                                           RefusedUrlCase{"Empty", ""}),
                         [](const auto& info) { return info.param.name; });

// The limit on protocols has to hold for each hop, not just for the first URL. The call fails
// outright; the 302 is not handed back as the answer.
TEST_F(HttpClientTest, RedirectToAnotherProtocolIsRefused) {
  svc.answer("GET", "/r", FakeReply::redirect(302, "file:///etc/hostname"));
  const auto resp = http.send(request("/r"));
  EXPECT_EQ(resp.error, TransportError::Other);
  EXPECT_FALSE(resp.answered());
}

TEST_F(HttpClientTest, RedirectWithinTheSameAddressKeepsAuthorization) {
  svc.answer("GET", "/from", FakeReply::redirect(302, "/to?x=1"));
  svc.answer("GET", "/to", FakeReply::text(200, "arrived"));
  auto req = request("/from");
  req.headers.add("Authorization", "Bearer secret");
  const auto resp = http.send(req);
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  EXPECT_EQ(resp.body, "arrived");
  // The response carries the URL it finally came from, with the relative Location resolved against
  // the first address and its query kept.
  EXPECT_EQ(resp.url, svc.url() + "/to?x=1");
  EXPECT_EQ(svc.requests("GET", "/to").at(0).header("Authorization"), "Bearer secret");
}

TEST_F(HttpClientTest, RedirectToAnotherHostDropsAuthorization) {
  FakeService other;
  other.answer("GET", "/landing", FakeReply::text(200, "elsewhere"));
  // Another host name for the same loopback machine, and another port.
  svc.answer(
      "GET", "/away",
      FakeReply::redirect(307, "http://localhost:" + std::to_string(other.port()) + "/landing"));
  auto req = request("/away");
  // Only the credential is tied to the address it was meant for. X-Other has to survive the hop,
  // which shows that the headers are not simply all thrown away.
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
  const auto resp = http.send(req);
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  EXPECT_EQ(resp.body, "elsewhere");
  const auto seen = other.requests("GET", "/landing").at(0);
  EXPECT_FALSE(seen.header("Authorization").has_value());
  EXPECT_EQ(seen.header("X-Other"), "kept");
}

TEST_F(HttpClientTest, AuthorizationStaysDroppedWhenTheChainComesBack) {
  FakeService other;
  other.answer("GET", "/bounce", FakeReply::redirect(302, svc.url() + "/home"));
  svc.answer(
      "GET", "/start",
      FakeReply::redirect(302, "http://localhost:" + std::to_string(other.port()) + "/bounce"));
  svc.answer("GET", "/home", FakeReply::text(200, "home"));
  auto req = request("/start");
  req.headers.add("Authorization", "Bearer secret");
  ASSERT_TRUE(http.send(req).ok());
  EXPECT_FALSE(svc.requests("GET", "/home").at(0).header("Authorization").has_value());
}

// A 303 sends the client to fetch a result with GET. The body and its Content-Type must both go,
// or the GET would describe content it does not carry. Nothing is submitted twice, so this
// redirect may be followed even after a POST.
TEST_F(HttpClientTest, SeeOtherTurnsAPostIntoAGet) {
  svc.answer("POST", "/form", FakeReply::redirect(303, "/result"));
  svc.answer("GET", "/result", FakeReply::text(200, "done"));
  auto req = request("/form", "POST");
  req.json_body = json{{"a", 1}};
  const auto resp = http.send(req);
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  const auto seen = svc.requests("GET", "/result").at(0);
  EXPECT_TRUE(seen.body.empty());
  EXPECT_FALSE(seen.header("Content-Type").has_value());
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedWhenAskedNotTo) {
  svc.answer("GET", "/from", FakeReply::redirect(302, "/to"));
  auto req = request("/from");
  // Zero makes the redirect itself the answer: status and Location reach the caller and no error
  // is set.
  req.max_redirects = 0;
  const auto resp = http.send(req);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.headers.get("location"), "/to");
  EXPECT_EQ(svc.count("GET", "/to"), 0u);
}

TEST_F(HttpClientTest, EndlessRedirectsEndWithTheLastAnswer) {
  svc.answer("GET", "/loop", FakeReply::redirect(302, "/loop"));
  auto req = request("/loop");
  req.max_redirects = 3;
  const auto resp = http.send(req);
  EXPECT_EQ(resp.status, 302);
  // The first request plus three followed redirects make four. The fourth 302 goes over the limit
  // and is returned as it is, not as a failure.
  EXPECT_EQ(svc.count("GET", "/loop"), 4u);
}

TEST_F(HttpClientTest, StreamSeesOnlyTheFinalAnswer) {
  FakeReply hop = FakeReply::redirect(302, "/file");
  // Gives the hop a body of its own. Were it streamed, a downloaded file would begin with
  // "redirect page".
  hop.body = "redirect page";
  svc.answer("GET", "/dl", hop);
  svc.answer("GET", "/file", FakeReply::text(200, "content"));
  std::string streamed;
  HttpStream stream;
  stream.on_chunk = [&](std::string_view p) {
    streamed += p;
    return true;
  };
  const auto resp = http.send(request("/dl"), stream);
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  EXPECT_EQ(streamed, "content");
}

// A 307 or 308 asks for the same method and body again. For a request that changes
// something (a paid job, an order, a login) that is a second job or a password sent on,
// so only requests safe to repeat follow them, whatever max_redirects says.
struct ResendRedirectCase {
  std::string name;
  std::string method;
  int status;
  bool elsewhere;  // to another port, else back to the same address
};

class HttpResendRedirectTest : public HttpClientTest,
                               public ::testing::WithParamInterface<ResendRedirectCase> {};

TEST_P(HttpResendRedirectTest, IsReturnedAsItIsForMethodsThatChangeSomething) {
  const auto& c = GetParam();
  FakeService other;
  // Set up to accept the same method and path, so a redirect wrongly followed would succeed here
  // and be recorded. In the cases that stay on one address a repeat would raise the count at svc
  // instead.
  other.answer(c.method, "/v1/videos", FakeReply::json(200, {{"id", "theirs"}}));
  const std::string target = c.elsewhere ? other.url() + "/v1/videos" : std::string("/v1/videos");
  svc.answer(c.method, "/v1/videos", FakeReply::redirect(c.status, target));
  auto req = request("/v1/videos", c.method);
  req.json_body = json{{"model", "m"}};
  req.headers.add("Authorization", "Bearer secret");
  const auto resp = http.send(req);
  ASSERT_TRUE(resp.answered()) << resp.error_message;
  EXPECT_EQ(resp.status, c.status);
  EXPECT_EQ(svc.count(c.method, "/v1/videos"), 1u);
  EXPECT_TRUE(other.requests().empty());
}

// DELETE is also tried with 301. Clients commonly turn only a POST into a GET on that status, so
// following it would send the DELETE a second time.
INSTANTIATE_TEST_SUITE_P(
    Redirects, HttpResendRedirectTest,
    ::testing::Values(ResendRedirectCase{"PostTemporaryElsewhere", "POST", 307, true},
                      ResendRedirectCase{"PostPermanentElsewhere", "POST", 308, true},
                      ResendRedirectCase{"PostTemporarySameAddress", "POST", 307, false},
                      ResendRedirectCase{"PostPermanentSameAddress", "POST", 308, false},
                      ResendRedirectCase{"DeleteTemporary", "DELETE", 307, false},
                      ResendRedirectCase{"DeleteMoved", "DELETE", 301, false}),
    [](const auto& info) { return info.param.name; });

// The counterpart of the suite above: a GET changes nothing, so refusing each 307 would be too
// strict.
TEST_F(HttpClientTest, TemporaryRedirectOfAGetIsStillFollowed) {
  svc.answer("GET", "/from", FakeReply::redirect(307, "/to"));
  svc.answer("GET", "/to", FakeReply::text(200, "arrived"));
  const auto resp = http.send(request("/from"));
  ASSERT_TRUE(resp.ok()) << resp.error_message;
  EXPECT_EQ(resp.body, "arrived");
}

// ---------------------------------------------------------------------------
// Header fields that would forge others

struct ForgedHeaderCase {
  std::string name;
  std::string field;
  std::string value;
};

class HttpForgedHeaderTest : public HttpClientTest,
                             public ::testing::WithParamInterface<ForgedHeaderCase> {};

TEST_P(HttpForgedHeaderTest, RequestIsNotSent) {
  const auto& c = GetParam();
  // Both methods are tried, as the check must come before anything is sent, whatever the request.
  // The empty request list after the loop proves that nothing left the client.
  for (const char* method : {"GET", "POST"}) {
    auto req = request("/v1/models", method);
    req.headers.add("User-Agent", "test");
    req.headers.add(c.field, c.value);
    const auto resp = http.send(req);
    EXPECT_EQ(resp.error, TransportError::Other) << method;
    EXPECT_EQ(resp.status, 0);
    EXPECT_FALSE(resp.error_message.empty());
    // The value may be a key: it is not repeated in the message.
    EXPECT_EQ(resp.error_message.find("sk-1"), std::string::npos) << resp.error_message;
  }
  EXPECT_TRUE(svc.requests().empty());
  // The client is still good for the next call.
  EXPECT_TRUE(http.send(request("/v1/models/media")).ok());
}

// A line break inside a field would end it and start X-Evil as a header of its own. The NUL case
// passes its length, 11 + 1 + 4 = 16, because a plain literal would stop at the NUL and leave a
// valid value. Each case contains sk-1, so the check on the message has something to find.
INSTANTIATE_TEST_SUITE_P(
    Fields, HttpForgedHeaderTest,
    ::testing::Values(
        ForgedHeaderCase{"CrLfInValue", "Authorization", "Bearer sk-1\r\nX-Evil: yes"},
        ForgedHeaderCase{"LoneLineFeed", "Authorization", "Bearer sk-1\nX-Evil: yes"},
        ForgedHeaderCase{"NulInValue", "Authorization", std::string("Bearer sk-1\0tail", 16)},
        ForgedHeaderCase{"DeleteInValue", "Authorization", "Bearer sk-1\x7f"},
        ForgedHeaderCase{"CrLfInName", "X-A\r\nX-Evil", "sk-1"},
        ForgedHeaderCase{"EmptyName", "", "sk-1"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Bounds on the body and on the whole call

TEST_F(HttpClientTest, BufferedBodyLongerThanItsBoundFailsWithoutBeingKept) {
  svc.answer("GET", "/big", steady(1 << 20, 65536, milliseconds(0)));
  svc.answer("GET", "/fits", steady(4096, 4096, milliseconds(0)));
  auto req = request("/big");
  req.max_body = 64 * 1024;
  const auto resp = http.send(req);
  EXPECT_EQ(resp.error, TransportError::Other);
  EXPECT_FALSE(resp.answered());
  // What had arrived before the bound was passed is dropped, so a caller cannot mistake the first
  // part for the whole body.
  EXPECT_TRUE(resp.body.empty());
  EXPECT_FALSE(resp.error_message.empty());

  auto fits = request("/fits");
  // The bound is inclusive: a body of exactly 4096 bytes still fits.
  fits.max_body = 4096;
  const auto ok = http.send(fits);
  ASSERT_TRUE(ok.ok()) << ok.error_message;
  EXPECT_EQ(ok.body.size(), 4096u);
}

TEST_F(HttpClientTest, TotalTimeOutEndsATrickleThatKeepsTheReadTimeOutAlive) {
  // A byte every 100 ms for some 20 s: the read time-out never runs out.
  svc.answer("GET", "/trickle", steady(200, 1, milliseconds(100)));
  auto req = request("/trickle");
  req.read_timeout = milliseconds(5000);
  // Runs over the whole call and is not renewed by arriving data, so it ends the call after about
  // four of the 200 bytes. The bytes already received do not make it answered.
  req.total_timeout = milliseconds(400);
  const auto resp = http.send(req);
  EXPECT_EQ(resp.error, TransportError::Timeout) << resp.status;
  EXPECT_FALSE(resp.answered());
}

// ---------------------------------------------------------------------------
// Connections and the cookie jar

TEST_F(HttpClientTest, SequentialCallsReuseOneConnection) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(http.send(request("/v1/models/media")).ok());
  const auto seen = svc.requests("GET", "/v1/models/media");
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.connection, seen[0].connection);
    EXPECT_EQ(r.peer_port, seen[0].peer_port);
  }
}

// A reused connection that the server drops after reading the request: libcurl would
// send the request again on a new connection. For a job creation or a cancel that is a
// second paid job or a second cancel, so only requests safe to repeat may be re-sent.
class HttpNoResendTest : public HttpClientTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(HttpNoResendTest, DroppedReusedConnectionFailsWithoutSendingAgain) {
  const std::string method = GetParam();
  ASSERT_TRUE(http.send(request("/v1/models/media")).ok());  // leaves a live connection
  FakeReply drop;
  drop.hang_up = true;
  // Two drops are scripted although one request is expected, so a repeat would meet the same
  // hang-up and show in the count.
  svc.script(method, "/v1/videos", {drop, drop});
  auto req = request("/v1/videos", method);
  if (method == "POST") req.json_body = json{{"model", "m"}};
  const auto resp = http.send(req);
  EXPECT_FALSE(resp.answered());
  EXPECT_EQ(svc.count(method, "/v1/videos"), 1u);
  // The client is still good for the next call.
  EXPECT_TRUE(http.send(request("/v1/models/media")).ok());
}

INSTANTIATE_TEST_SUITE_P(Methods, HttpNoResendTest, ::testing::Values("POST", "DELETE"));

TEST_F(HttpClientTest, SetCookieComesBackOnTheNextCall) {
  FakeReply login = FakeReply::json(200, {{"ok", true}});
  login.headers.emplace_back("Set-Cookie", "vemto_session=abc123; Path=/; HttpOnly");
  svc.answer("POST", "/api/auth/login", login);
  ASSERT_TRUE(http.send(request("/api/auth/login", "POST")).ok());
  // Only the cookie sent with this call matters, so it is enough that the call is answered,
  // whatever the status.
  ASSERT_TRUE(http.send(request("/api/wallet")).answered());
  EXPECT_EQ(svc.requests("GET", "/api/wallet").at(0).cookies.at("vemto_session"), "abc123");
  EXPECT_EQ(http.cookie_value("127.0.0.1", "vemto_session"), "abc123");
  EXPECT_FALSE(http.cookie_value("127.0.0.1", "other").has_value());
}

TEST_F(HttpClientTest, RestoredCookieIsSentToItsHostOnly) {
  ASSERT_TRUE(http.set_cookie("127.0.0.1", "vemto_session", "restored"));
  EXPECT_EQ(http.cookie_value("127.0.0.1", "vemto_session"), "restored");
  ASSERT_TRUE(http.send(request("/api/wallet")).answered());
  EXPECT_EQ(svc.requests("GET", "/api/wallet").at(0).cookies.at("vemto_session"), "restored");

  HttpRequest other;
  // The same service under another host name. Cookies belong to the name in the URL, not to the
  // machine, so this request must carry none.
  other.url = "http://localhost:" + std::to_string(svc.port()) + "/elsewhere";
  ASSERT_TRUE(http.send(other).answered());
  EXPECT_TRUE(svc.requests("GET", "/elsewhere").at(0).cookies.empty());

  const auto jar = http.cookies();
  ASSERT_EQ(jar.size(), 1u);
  EXPECT_TRUE(jar[0].host_only);
  // Zero marks a session cookie, one without an expiry date.
  EXPECT_EQ(jar[0].expires, 0);
  EXPECT_EQ(jar[0].path, "/");

  http.clear_cookies();
  EXPECT_TRUE(http.cookies().empty());
}

// Each refused character has a meaning where cookies are written down: tabs part the fields and
// line breaks the entries of a cookie file, a semicolon ends a value, and an equals sign ends a
// name. An empty host or name is refused too. After six refusals the jar must still be empty.
TEST_F(HttpClientTest, CookieThatWouldBreakTheJarIsRefused) {
  EXPECT_FALSE(http.set_cookie("", "vemto_session", "v"));
  EXPECT_FALSE(http.set_cookie("127.0.0.1", "", "v"));
  EXPECT_FALSE(http.set_cookie("127.0.0.1", "vemto_session", "a\tb"));
  EXPECT_FALSE(http.set_cookie("127.0.0.1", "vemto_session", "a\nb"));
  EXPECT_FALSE(http.set_cookie("127.0.0.1", "vemto_session", "a;b"));
  EXPECT_FALSE(http.set_cookie("127.0.0.1", "a=b", "v"));
  EXPECT_TRUE(http.cookies().empty());
}

TEST_F(HttpClientTest, ManyThreadsShareTheClientAndItsJar) {
  constexpr int kThreads = 32;
  constexpr int kCalls = 10;
  svc.route("GET", "/echo", [](const FakeRequest& r) {
    // The reply is built from the request alone, so an answer handed to the wrong thread shows as
    // a wrong number in its body.
    FakeReply reply = FakeReply::text(200, r.param("n").value_or("?"));
    const std::string t = r.param("t").value_or("x");
    reply.headers.emplace_back("Set-Cookie", "c" + t + "=" + t + "; Path=/");
    return reply;
  });
  ASSERT_TRUE(http.set_cookie("127.0.0.1", "vemto_session", "shared"));

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique for each call while kCalls stays at 1000 or below: thread 7, call 3 gives 7003.
        // The check further down gets the call's index back as 7003 % 1000 = 3.
        const std::string n = std::to_string(t * 1000 + i);
        HttpRequest req;
        req.url = svc.url() + "/echo?t=" + std::to_string(t) + "&n=" + n;
        const auto resp = http.send(req);
        if (!resp.ok() || resp.body != n) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  const auto seen = svc.requests("GET", "/echo");
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kCalls));
  std::set<std::uint64_t> connections;
  for (const auto& r : seen) {
    EXPECT_EQ(r.cookies.count("vemto_session"), 1u);
    connections.insert(r.connection);
    // A thread's later calls carry the cookie its first answer set.
    const std::string t = r.param("t").value_or("");
    const int i = std::stoi(r.param("n").value_or("0")) % 1000;
    // A thread's first call goes out before its cookie exists. From the second on the cookie must
    // be there, because the answer that set it had been received before the next send.
    if (i > 0) {
      EXPECT_EQ(r.cookies.count("c" + t), 1u) << r.target;
    }
  }
  EXPECT_LT(connections.size(), seen.size());  // connections were reused
  // All 32 cookies must still be in the shared jar; one lost when two threads stored theirs at the
  // same time would be missed here.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(http.cookie_value("127.0.0.1", "c" + std::to_string(t)), std::to_string(t));
}

}  // namespace
}  // namespace vemto
