// The only source that includes Beast and Asio: they compile slowly.
#include "shell/media_head.h"

#include <cstdint>

// <utility> must come before Asio with g++ 12, so clang-format may not sort
// these.
// clang-format off
#include <utility>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

namespace vemto {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::size_t kHeaderLimit = 65536;
constexpr std::uint64_t kBodyLimit = 1 << 20;  // bodies are read only to be dropped

// Request bodies are never used; they are read only so that closing the
// connection after the answer does not reset it. This body keeps none of their
// bytes.
struct DroppedBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

std::string text_of(boost::beast::string_view v) {
  return {v.data(), v.size()};
}

}  // namespace

struct MediaHeadReader::Parser : http::request_parser<DroppedBody> {};

MediaHeadReader::MediaHeadReader() : parser_(std::make_unique<Parser>()) {
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
}

MediaHeadReader::~MediaHeadReader() = default;

std::size_t MediaHeadReader::feed(std::string_view data) {
  std::size_t taken = 0;
  while (!data.empty() && !parser_->is_done()) {
    boost::system::error_code ec;
    const std::size_t used = parser_->put(asio::buffer(data.data(), data.size()), ec);
    data.remove_prefix(used);
    taken += used;
    if (ec == http::error::need_more) break;
    if (ec) {
      failed_ = true;
      break;
    }
    if (used == 0) break;
  }
  return taken;
}

void MediaHeadReader::end_of_input() {
  boost::system::error_code ec;
  parser_->put_eof(ec);
  failed_ = true;  // a request cut short, whatever the parser makes of its end
}

bool MediaHeadReader::got_some() const {
  return parser_->got_some();
}

bool MediaHeadReader::done() const {
  return failed_ || parser_->is_done();
}

bool MediaHeadReader::failed() const {
  return failed_;
}

bool MediaHeadReader::head_whole() const {
  return parser_->is_header_done();
}

MediaRequestHead MediaHeadReader::head() const {
  const auto& req = parser_->get();
  MediaRequestHead h;
  h.host = text_of(req[http::field::host]);
  h.is_get = req.method() == http::verb::get;
  h.target = text_of(req.target());
  if (const auto it = req.find(http::field::range); it != req.end()) h.range = text_of(it->value());
  return h;
}

}  // namespace vemto
