#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <sstream>

#include "core/api_error.h"

namespace vemto {

// ---------------------------------------------------------------------------
// HttpHeaders

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> items)
    : items_(items) {}

void HttpHeaders::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(const std::string& name, std::string value) {
  auto first = std::find_if(items_.begin(), items_.end(),
                            [&](const auto& kv) { return iequals(kv.first, name); });
  if (first == items_.end()) {
    items_.emplace_back(name, std::move(value));
    return;
  }
  first->second = std::move(value);
  items_.erase(std::remove_if(std::next(first), items_.end(),
                              [&](const auto& kv) { return iequals(kv.first, name); }),
               items_.end());
}

void HttpHeaders::remove(const std::string& name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const auto& kv) { return iequals(kv.first, name); }),
               items_.end());
}

std::optional<std::string> HttpHeaders::find(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string HttpHeaders::get(std::string_view name, std::string_view fallback) const {
  auto v = find(name);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> HttpHeaders::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

json HttpResponse::parse_body() const {
  return parse_json(body);
}

std::string format_api_error(const HttpResponse& resp) {
  return format_api_error_body(resp.body, resp.content_type());
}

// ---------------------------------------------------------------------------
// Library set-up

namespace {
std::once_flag g_init_once;
}

void http_global_init() {
  std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---------------------------------------------------------------------------
// HttpClient

namespace {

using Clock = std::chrono::steady_clock;

// Idle easy handles kept for reuse; beyond this a finished handle is dropped.
constexpr std::size_t kMaxIdleSlots = 16;
// A streamed answer kept for the caller (an error page) is cut here.
constexpr std::size_t kMaxKeptStreamBody = 1 << 20;
// How often a running transfer looks at its cancel flag and idle clock.
constexpr int kPollMillis = 25;

// One transfer context: an easy handle inside a multi handle of its own. The
// connection cache lives in the multi handle, so keeping the pair keeps the live
// connection for the next call from whatever thread takes it.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Slot() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      Origin o{scheme, host, port};
      for (auto* s : {&o.scheme, &o.host})
        for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out = o;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool web_scheme(const Origin& o) {
  return o.scheme == "http" || o.scheme == "https";
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods that change nothing at the server: safe to send again.
bool may_repeat(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// A hop sends the request again elsewhere: only a request that changes nothing, or one
// the hop turns into a body-less GET (a 303, or a 301 or 302 of a POST), may follow it.
// A 307 or 308 of a POST would send the same body again.
bool follows(long status, const std::string& method) {
  if (!is_redirect(status)) return false;
  return may_repeat(method) || status == 303 ||
         ((status == 301 || status == 302) && method == "POST");
}

// What one attempt (one hop of a redirect chain) collects.
struct Transfer {
  HttpResponse* resp = nullptr;
  const HttpStream* stream = nullptr;  // null: keep the whole body
  int hops_left = 0;
  const std::string* method = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;  // a buffered body went past max_body

  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // of the answer being read
  bool head_done = false;
  bool redirecting = false;  // this answer is a hop to follow: its body is dropped
  bool to_sink = false;
  bool sink_refused = false;
  std::exception_ptr failure;  // thrown by a caller's callback, rethrown after clean-up

  Clock::time_point last_activity = Clock::now();
  curl_off_t last_dl = 0, last_ul = 0;
};

void touch(Transfer& t) {
  t.last_activity = Clock::now();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  touch(t);
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new answer begins (after a 1xx interim answer too): start over.
    t.fields.clear();
    t.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) t.status = std::strtol(line.data() + sp + 1, nullptr, 10);
    return n;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    if (t.status >= 100 && t.status < 200) return n;  // interim; the real answer follows
    t.head_done = true;
    t.resp->status = t.status;
    t.resp->headers = HttpHeaders();
    for (auto& [k, v] : t.fields) t.resp->headers.add(std::move(k), std::move(v));
    t.fields.clear();
    t.redirecting =
        t.hops_left > 0 && follows(t.status, *t.method) && t.resp->headers.has("Location");
    if (t.redirecting) return n;
    if (t.stream) {
      try {
        t.to_sink = t.stream->on_head ? t.stream->on_head(*t.resp) : t.status < 400;
      } catch (...) {
        t.failure = std::current_exception();
        return 0;
      }
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Folded continuation of the previous field.
    if (!t.fields.empty()) {
      t.fields.back().second += ' ';
      t.fields.back().second += std::string(body);
    }
    return n;
  }
  const auto colon = body.find(':');
  if (colon == std::string_view::npos) return n;
  t.fields.emplace_back(std::string(trim(body.substr(0, colon))),
                        std::string(trim(body.substr(colon + 1))));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  touch(t);
  if (n == 0 || t.redirecting) return n;
  if (t.to_sink) {
    bool go_on = false;
    try {
      go_on = t.stream->on_chunk ? t.stream->on_chunk(std::string_view(data, n)) : true;
    } catch (...) {
      t.failure = std::current_exception();
      return 0;
    }
    if (!go_on) {
      t.sink_refused = true;
      return 0;
    }
    return n;
  }
  if (t.stream) {
    const size_t room = kMaxKeptStreamBody - std::min(kMaxKeptStreamBody, t.resp->body.size());
    t.resp->body.append(data, std::min(n, room));
    return n;
  }
  if (n > t.max_body - std::min(t.max_body, t.resp->body.size())) {
    t.too_large = true;
    return 0;
  }
  t.resp->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (dlnow != t.last_dl || ulnow != t.last_ul) {
    t.last_dl = dlnow;
    t.last_ul = ulnow;
    touch(t);
  }
  return 0;
}

std::string proxy_exceptions() {
  // Honour the user's proxy settings, but never send loopback traffic through a proxy.
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  if (!list.empty()) list += ',';
  list += "127.0.0.1,localhost,::1";
  return list;
}

bool has_control(const std::string& s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The form the service has always received: ", " and ": " separators, non-ASCII
// written as \u escapes.
std::string compact_json(const json& v) {
  return write_json(v, JsonStyle::CompactAscii);
}

}  // namespace

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Slot>> idle;

  // A handle used only to read and change the shared jar outside any transfer.
  mutable std::mutex jar_mu;
  CURL* jar = nullptr;

  std::string noproxy = proxy_exceptions();

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  Impl() {
    http_global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    jar = curl_easy_init();
    curl_easy_setopt(jar, CURLOPT_SHARE, share);
    curl_easy_setopt(jar, CURLOPT_COOKIEFILE, "");
  }

  ~Impl() {
    idle.clear();
    curl_easy_cleanup(jar);
    curl_share_cleanup(share);
  }

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard<std::mutex> g(pool_mu);
      if (!idle.empty()) {
        // Most recently used first: its connection is the likeliest to be alive.
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    CURL* e = s->easy;
    // What every call shares; the rest is set per call in attempt().
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // hops are followed by run()
    curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    return s;
  }

  void release(std::unique_ptr<Slot> s) {
    std::lock_guard<std::mutex> g(pool_mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(s));
  }

  // One hop: sends `req` (already adjusted for this hop) and fills `resp`; gives up at
  // `deadline` when the call has one.
  void attempt(Slot& slot, const HttpRequest& req, const std::string& body,
               std::optional<Clock::time_point> deadline, Transfer& t);

  HttpResponse run(const HttpRequest& req, const HttpStream* stream);
};

void HttpClient::Impl::attempt(Slot& slot, const HttpRequest& req, const std::string& body,
                               std::optional<Clock::time_point> deadline, Transfer& t) {
  CURL* e = slot.easy;
  slot.errbuf[0] = '\0';
  // No curl_easy_reset between calls: this libcurl leaks the jar's file list on a
  // reset. Everything that varies per call is set again below instead.
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Paths go out as built: a job id "." or ".." must not be squashed into another
  // endpoint (callers percent-encode what must not be read as structure).
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, req.connect_timeout.count())));

  const std::string& m = req.method;
  // Back to a plain GET first (setting POSTFIELDS, even to null, makes a POST).
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (m == "GET") {
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || !body.empty() || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  // libcurl sends a request again on a new connection when a reused one dies before
  // any answer. A job creation or a cancel sent twice is two paid jobs or two cancels,
  // so only requests safe to repeat may ride on a reused connection; on a fresh one a
  // dead connection is simply the call's failure.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, may_repeat(m) ? 0L : 1L);

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers.items()) {
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  if (req.json_body && !req.headers.has("Content-Type"))
    list = curl_slist_append(list, "Content-Type: application/json");
  // No "100 Continue" round trip before larger bodies.
  if (!req.headers.has("Expect")) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  HttpResponse& resp = *t.resp;
  enum class Stop { None, Cancelled, Idle, Deadline } stop = Stop::None;
  CURLcode result = CURLE_OK;
  bool done = false;
  bool connected = false;
  touch(t);

  curl_multi_add_handle(slot.multi, e);
  while (true) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(slot.multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        done = true;
      }
    }
    if (mc != CURLM_OK && !done) {
      result = CURLE_FAILED_INIT;
      std::snprintf(slot.errbuf, sizeof slot.errbuf, "%s", curl_multi_strerror(mc));
      done = true;
    }
    if (done || running == 0) break;
    if (req.cancel && req.cancel->load()) {
      stop = Stop::Cancelled;
      break;
    }
    if (!connected) {
      // The connect time-out covers the way to the server; the read time-out
      // starts once the request can go out.
      curl_off_t pre = 0;
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre > 0) {
        connected = true;
        touch(t);
      }
    }
    const auto limit = connected ? req.read_timeout : req.read_timeout + req.connect_timeout;
    const auto now = Clock::now();
    if (now - t.last_activity > limit) {
      stop = Stop::Idle;
      break;
    }
    if (deadline && now >= *deadline) {
      stop = Stop::Deadline;
      break;
    }
    curl_multi_poll(slot.multi, nullptr, 0, kPollMillis, nullptr);
  }
  // Removing a handle mid-transfer aborts it and closes its connection.
  curl_multi_remove_handle(slot.multi, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);

  char* eff = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) resp.url = eff;

  if (t.failure) return;
  if (stop == Stop::Cancelled) {
    resp.error = TransportError::Cancelled;
    resp.error_message = "Request cancelled";
  } else if (stop == Stop::Idle) {
    resp.error = TransportError::Timeout;
    resp.error_message =
        "Read timed out: no data for " + std::to_string(req.read_timeout.count()) + " ms";
  } else if (stop == Stop::Deadline) {
    resp.error = TransportError::Timeout;
    resp.error_message =
        "Timed out: no whole answer within " + std::to_string(req.total_timeout.count()) + " ms";
  } else if (t.too_large) {
    resp.error = TransportError::Other;
    resp.error_message =
        "Answer refused: its body is larger than " + std::to_string(req.max_body) + " bytes";
    resp.body.clear();
    resp.body.shrink_to_fit();
  } else if (t.sink_refused) {
    resp.error = TransportError::Cancelled;
    resp.error_message = "Transfer stopped by the receiver";
  } else if (result != CURLE_OK) {
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        resp.error = TransportError::Timeout;
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        resp.error = TransportError::Connect;
        break;
      default:
        resp.error = TransportError::Other;
    }
    resp.error_message = slot.errbuf[0] ? slot.errbuf : curl_easy_strerror(result);
  } else if (!t.head_done) {
    resp.error = TransportError::Other;
    resp.error_message = "No answer";
  }
}

HttpResponse HttpClient::Impl::run(const HttpRequest& original, const HttpStream* stream) {
  for (const auto& [k, v] : original.headers.items()) {
    if (k.empty() || has_control(k) || has_control(v)) {
      // The value may be a key: only the field's name goes into the message.
      HttpResponse refused;
      refused.error = TransportError::Other;
      refused.error_message = "Request not sent: the header field \"" +
                              (has_control(k) ? std::string("?") : k) +
                              "\" is empty or holds a control character";
      return refused;
    }
  }
  std::optional<Clock::time_point> deadline;
  if (original.total_timeout.count() > 0) deadline = Clock::now() + original.total_timeout;
  HttpRequest req = original;
  std::string body = req.json_body ? compact_json(*req.json_body) : req.body;
  const auto first_origin = origin_of(req.url);
  int hops_left = std::max(0, req.max_redirects);

  auto slot = acquire();
  HttpResponse resp;
  while (true) {
    resp = HttpResponse();
    Transfer t;
    t.resp = &resp;
    t.stream = stream;
    t.hops_left = hops_left;
    t.method = &req.method;
    t.max_body = req.max_body;
    attempt(*slot, req, body, deadline, t);
    if (t.failure) {
      slot.reset();  // the handle's state after a thrown callback is not worth keeping
      std::rethrow_exception(t.failure);
    }
    if (!resp.answered() || !t.redirecting) break;

    char* next_raw = nullptr;
    curl_easy_getinfo(slot->easy, CURLINFO_REDIRECT_URL, &next_raw);
    const std::string next = next_raw ? next_raw : "";
    const auto next_origin = origin_of(next);
    if (!next_origin || !web_scheme(*next_origin) ||
        (req.https_redirects_only && next_origin->scheme != "https")) {
      resp = HttpResponse();
      resp.error = TransportError::Other;
      resp.error_message = "Redirect to a refused address: " + next;
      break;
    }
    if (!first_origin || !(*next_origin == *first_origin)) req.headers.remove("Authorization");
    const long st = resp.status;
    if (st == 303 || ((st == 301 || st == 302) && req.method == "POST")) {
      if (req.method != "HEAD") req.method = "GET";
      body.clear();
      req.json_body.reset();
      req.headers.remove("Content-Type");
      req.headers.remove("Content-Length");
    }
    req.url = next;
    --hops_left;
  }
  if (slot) release(std::move(slot));
  return resp;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& req) {
  return impl_->run(req, nullptr);
}

HttpResponse HttpClient::send(const HttpRequest& req, const HttpStream& stream) {
  return impl_->run(req, &stream);
}

HttpResponse HttpClient::get(const std::string& url, const HttpHeaders& headers,
                             std::chrono::milliseconds connect_timeout,
                             std::chrono::milliseconds read_timeout) {
  HttpRequest req;
  req.url = url;
  req.headers = headers;
  req.connect_timeout = connect_timeout;
  req.read_timeout = read_timeout;
  return send(req);
}

HttpResponse HttpClient::post_json(const std::string& url, const json& body,
                                   const HttpHeaders& headers,
                                   std::chrono::milliseconds connect_timeout,
                                   std::chrono::milliseconds read_timeout) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.json_body = body;
  req.connect_timeout = connect_timeout;
  req.read_timeout = read_timeout;
  return send(req);
}

bool HttpClient::set_cookie(const std::string& host, const std::string& name,
                            const std::string& value, const std::string& path) {
  if (host.empty() || name.empty() || path.empty() || has_control(host) || has_control(name) ||
      has_control(value) || has_control(path) || host.front() == '.' ||
      name.find('=') != std::string::npos || name.find(';') != std::string::npos ||
      value.find(';') != std::string::npos)
    return false;
  // Netscape line: domain, subdomains too, path, secure only, expiry, name, value.
  const std::string line = host + "\tFALSE\t" + path + "\tFALSE\t0\t" + name + "\t" + value;
  std::lock_guard<std::mutex> g(impl_->jar_mu);
  return curl_easy_setopt(impl_->jar, CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
}

std::vector<HttpCookie> HttpClient::cookies() const {
  std::vector<HttpCookie> out;
  curl_slist* list = nullptr;
  {
    std::lock_guard<std::mutex> g(impl_->jar_mu);
    if (curl_easy_getinfo(impl_->jar, CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  }
  const long long now = static_cast<long long>(std::time(nullptr));
  for (curl_slist* it = list; it; it = it->next) {
    auto f = split(it->data, '\t');
    if (f.size() < 7) continue;
    HttpCookie c;
    c.domain = f[0];
    const std::string http_only = "#HttpOnly_";
    if (c.domain.rfind(http_only, 0) == 0) c.domain.erase(0, http_only.size());
    c.host_only = f[1] != "TRUE";
    if (!c.domain.empty() && c.domain.front() == '.') c.domain.erase(0, 1);
    c.path = f[2];
    c.secure = f[3] == "TRUE";
    c.expires = std::atoll(f[4].c_str());
    c.name = f[5];
    c.value = f[6];
    if (c.expires != 0 && c.expires <= now) continue;
    out.push_back(std::move(c));
  }
  curl_slist_free_all(list);
  return out;
}

std::optional<std::string> HttpClient::cookie_value(const std::string& host,
                                                    const std::string& name) const {
  for (const auto& c : cookies()) {
    if (c.name != name) continue;
    const bool match =
        iequals(c.domain, host) ||
        (!c.host_only && host.size() > c.domain.size() &&
         iequals(std::string_view(host).substr(host.size() - c.domain.size()), c.domain) &&
         host[host.size() - c.domain.size() - 1] == '.');
    if (match) return c.value;
  }
  return std::nullopt;
}

void HttpClient::clear_cookies() {
  std::lock_guard<std::mutex> g(impl_->jar_mu);
  curl_easy_setopt(impl_->jar, CURLOPT_COOKIELIST, "ALL");
}

}  // namespace vemto
