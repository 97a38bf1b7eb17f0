/*
 * Talks to WebKit's inspector in two stages: a plain HTTP GET lists the pages, then a WebSocket to
 * one of them carries JSON messages. A command for the page travels as text inside an outer
 * message addressed to the current target, and its answer comes back wrapped in the same way. The
 * evaluating methods go through Impl::call, which writes a command and reads frames until the
 * matching answer or the deadline, and outcome turns that answer into an Evaluation. No thread
 * runs in the background, so events such as a new target are noticed only while a call is reading.
 */
#include "tests/e2e/inspector.h"

#include <utility>
// <utility> before Asio with g++ 12.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <regex>
#include <thread>

namespace vemto::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::vector<InspectorTarget> list_targets(int port) {
  std::vector<InspectorTarget> out;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(5));
    stream.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::empty_body> req(http::verb::get, "/", 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    // Each row holds the address, then the socket path of its "Inspect" button.
    const std::string& body = res.body();
    // The lazy .*? takes the nearest socket path after an address, not the last one in the text. A
    // dot does not match a line break here, so both must stand on the same line of the listing.
    static const std::regex row(
        R"re(class="targeturl">([^<]*)</div>.*?(/socket/\d+/\d+/WebPage))re");
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it)
      out.push_back({(*it)[2].str(), (*it)[1].str()});
  } catch (const std::exception&) {
  }
  return out;
}

struct Inspector::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::string target_id;
  int next_id = 0;

  // The frame being read. A synchronous read ignores the stream's time limit, so reads
  // are asynchronous and run only until the deadline; one that is still waiting then
  // stays pending, and the next read goes on with it.
  beast::flat_buffer frame;
  // True while an async_read is under way. Until it completes, frame belongs to that read and must
  // not be cleared, and no second read may start.
  bool reading = false;
  bool broken = false;

  // Reads one frame, or nothing when the deadline passed or the connection broke.
  std::optional<json> read(Clock::time_point until) {
    if (!reading && !broken) {
      frame.clear();
      reading = true;
      beast::get_lowest_layer(ws).expires_never();
      ws.async_read(frame, [this](beast::error_code ec, std::size_t) {
        reading = false;
        if (ec) broken = true;
      });
    }
    // A context that ran out of work stays stopped and would return at once without running the
    // handler, so it is restarted before every wait.
    io.restart();
    while (reading && Clock::now() < until) io.run_one_until(until);
    if (reading || broken) return std::nullopt;
    json m = json::parse(beast::buffers_to_string(frame.data()), nullptr, false);
    if (m.is_discarded()) return json::object();
    // A navigation may move the page to a new target: always follow the newest one.
    if (m.value("method", "") == "Target.targetCreated")
      target_id = m["params"]["targetInfo"]["targetId"];
    return m;
  }

  std::optional<json> call(const std::string& method, const json& params, Clock::time_point until) {
    // The target's id arrives in an event, not in the handshake. The first call after connecting
    // therefore reads frames until read() has stored it, and that time counts against the same
    // deadline.
    while (target_id.empty()) {
      if (!read(until)) return std::nullopt;
    }
    const int id = ++next_id;
    const json inner = {{"id", id}, {"method", method}, {"params", params}};
    const json outer = {{"id", id},
                        {"method", "Target.sendMessageToTarget"},
                        {"params", {{"targetId", target_id}, {"message", inner.dump()}}}};
    beast::error_code ec;
    ws.write(asio::buffer(outer.dump()), ec);
    if (ec) return std::nullopt;
    // Events and the reply to the outer message are skipped. So is a late answer to a call that
    // timed out: if call 7 gave up and its answer arrives during call 8, the ids differ and it is
    // dropped.
    for (;;) {
      auto m = read(until);
      if (!m) return std::nullopt;
      if (m->value("method", "") != "Target.dispatchMessageFromTarget") continue;
      json answer = json::parse((*m)["params"].value("message", ""), nullptr, false);
      if (!answer.is_discarded() && answer.value("id", -1) == id) return answer;
    }
  }
};

namespace {

Evaluation outcome(const std::optional<json>& answer) {
  Evaluation e;
  if (!answer) {
    e.error = "no answer from the page";
    return e;
  }
  if (answer->contains("error")) {
    e.error = (*answer)["error"].dump();
    return e;
  }
  const json& result = (*answer)["result"];
  const json& r = result.contains("result") ? result["result"] : json::object();
  if (result.value("wasThrown", false)) {
    e.error = r.value("description", r.dump());
    return e;
  }
  e.ok = true;
  e.value = r.contains("value") ? r["value"] : json();
  // Undefined has no JSON form, so it is given as the string "undefined" to keep it apart from
  // null.
  if (r.value("type", "") == "undefined") e.value = "undefined";
  return e;
}

}  // namespace

Inspector::Inspector() : impl_(std::make_unique<Impl>()) {}
// Closes the socket without the WebSocket closing handshake, so the destructor does not wait for a
// page that may already be dead.
Inspector::~Inspector() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).close();
}

std::unique_ptr<Inspector> Inspector::connect(int port, const std::string& url_prefix,
                                              Millis deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    for (const auto& t : list_targets(port)) {
      if (t.url.rfind(url_prefix, 0) != 0) continue;
      std::unique_ptr<Inspector> in(new Inspector());
      try {
        auto& lowest = beast::get_lowest_layer(in->impl_->ws);
        lowest.expires_after(std::chrono::seconds(5));
        lowest.connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        in->impl_->ws.handshake("127.0.0.1:" + std::to_string(port), t.socket_path);
        return in;
      } catch (const std::exception&) {
      }
    }
    // Reached when no target matched, or when each one that did refused the connection or the
    // handshake. The list is fetched anew on every pass, since a target's socket path may have
    // changed.
    std::this_thread::sleep_for(Millis(200));
  }
  return nullptr;
}

Evaluation Inspector::evaluate(const std::string& expression, Millis deadline) {
  return outcome(impl_->call("Runtime.evaluate",
                             {{"expression", expression}, {"returnByValue", true}},
                             Clock::now() + deadline));
}

Evaluation Inspector::evaluate_await(const std::string& expression, Millis deadline) {
  const auto until = Clock::now() + deadline;
  // Asked for without returnByValue, because the promise must stay an object in the page: its
  // objectId is what awaitPromise needs. Both calls share one deadline.
  auto first = impl_->call("Runtime.evaluate", {{"expression", expression}}, until);
  if (!first || first->contains("error") || (*first)["result"].value("wasThrown", false))
    return outcome(first);
  const json& r = (*first)["result"]["result"];
  if (r.value("className", "") != "Promise") return outcome(first);  // a plain value: as it is
  return outcome(impl_->call("Runtime.awaitPromise",
                             {{"promiseObjectId", r["objectId"]}, {"returnByValue", true}}, until));
}

Evaluation Inspector::wait_for(const std::string& expression, const json& expected,
                               Millis deadline) {
  const auto until = Clock::now() + deadline;
  Evaluation last;
  while (Clock::now() < until) {
    // The deadline is looked at only between tries, so a page that does not answer can hold the
    // wait for up to 5 s more.
    last = evaluate(expression, Millis(5000));
    if (last.ok && last.value == expected) return last;
    std::this_thread::sleep_for(Millis(100));
  }
  return last;
}

}  // namespace vemto::e2e
