#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/studio_backend.h"
#include "core/api_error.h"
#include "core/file_io.h"
#include "core/part_files.h"
#include "platform/http_client.h"
#include "video/video_job.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;

// The part file's descriptor, written straight from each piece the HTTP client hands
// over: through stdio every 16 KiB piece became two writes, and gathering the pieces
// into larger writes measured slower still (an extra copy through a buffer that falls
// out of the cache). Failures keep their errno for the message.
class PartWriter {
 public:
  explicit PartWriter(int fd) : fd_(fd) {}
  ~PartWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  bool write(std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t w = ::write(fd_, piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail();
      }
      piece.remove_prefix(static_cast<std::size_t>(w));
      written_ += static_cast<unsigned long long>(w);
    }
    // The disk starts on each finished stretch while the rest still arrives, so the
    // fsync at the end waits for the last stretch only, not for the whole file.
    if (written_ - queued_ >= kWritebackStep) {
      ::sync_file_range(fd_, static_cast<off_t>(queued_), static_cast<off_t>(written_ - queued_),
                        SYNC_FILE_RANGE_WRITE);
      queued_ = written_;
    }
    return true;
  }

  // On the disk before the rename: after a power cut the job's name must never stand
  // over a file with holes.
  bool sync_and_close() {
    int r;
    do {
      r = ::fsync(fd_);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail();
    return true;
  }

  int error() const { return err_; }

 private:
  bool fail() {
    err_ = errno;
    return false;
  }

  static constexpr unsigned long long kWritebackStep = 8ull << 20;

  int fd_;
  int err_ = 0;
  unsigned long long written_ = 0;
  unsigned long long queued_ = 0;
};

// Streams one answer into the part file and puts it on the disk; throws with the reason
// when the body is not whole.
void fetch_to_file(StudioBackend& b, const std::string& url, const PartFile& part) {
  const std::string& tmp = part.path();
  const int fd = part.take_write_fd();
  if (fd < 0) throw std::runtime_error(tmp + ": " + std::strerror(errno));
  PartWriter out(fd);
  auto file_error = [&] { return std::runtime_error(tmp + ": " + std::strerror(out.error())); };
  bool write_failed = false;
  unsigned long long written = 0;

  const Durations& d = b.durations();
  HttpRequest req;
  req.url = url;
  req.headers = b.headers();
  req.connect_timeout = d.video_connect_timeout;
  req.read_timeout = d.video_content_read_timeout;
  HttpStream stream;
  stream.on_head = [](const HttpResponse& head) { return head.status < 400; };
  stream.on_chunk = [&](std::string_view chunk) {
    if (!out.write(chunk)) {
      write_failed = true;
      return false;
    }
    written += chunk.size();
    return true;
  };

  const HttpResponse resp = b.http->send(req, stream);
  if (write_failed) throw file_error();
  if (!resp.answered()) throw std::runtime_error(resp.error_message);
  if (resp.status >= 400)
    throw std::runtime_error(
        with_quote("HTTP " + std::to_string(resp.status), format_api_error(resp)));

  // An empty body is no video, whatever the status said: it must not replace an earlier
  // complete file nor mark the job completed.
  if (written == 0) throw std::runtime_error("tệp tải về rỗng (0 byte)");
  // A body that stops short of its announced length is a broken download, whatever
  // the connection said about it.
  if (auto len = resp.headers.find("Content-Length");
      len && !resp.headers.has("Content-Encoding")) {
    unsigned long long expected = 0;
    try {
      expected = std::stoull(*len);
    } catch (...) {
      expected = written;
    }
    if (expected != written)
      throw std::runtime_error("tệp tải về không đủ: nhận " + std::to_string(written) + "/" +
                               std::to_string(expected) + " byte");
  }
  if (!out.sync_and_close()) throw file_error();
}

}  // namespace

void StudioBackend::_download_video(const std::string& vid, const json& model) {
  auto fail = [&](const std::string& why) {
    log("Lỗi tải file MP4 (" + vid + "): " + why + ". Bấm 'Tải lại' ở danh sách bên dưới.",
        "error");
  };

  std::string path;
  try {
    fs::create_directories(out_dir.get());
    path = video_path_for(vid);
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }

  // The part file stays locked until it has the job's name or is gone, so a start-up
  // clean-up of another run never takes it for stale.
  std::optional<PartFile> part;
  try {
    part.emplace(path);
    fetch_to_file(*this, video_job_url(base, vid, model, "/content"), *part);
    // Replaces an earlier file of the same job.
    if (const int err = publish_file(part->path(), path))
      throw std::runtime_error(path + ": " + std::strerror(err));
  } catch (const std::exception& e) {
    if (part) {
      std::error_code ec;
      fs::remove(part->path(), ec);
    }
    fail(e.what());
    return;
  }
  part.reset();

  try {
    json fields = json::object();
    fields["status"] = "completed";
    fields["progress"] = 100;
    fields["file_path"] = path;
    _update_hist_item(vid, fields);
    log("✅ Đã lưu video thành công: " + path, "success");
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }
  try {
    run_in_page("window.onVideoCompleted && window.onVideoCompleted(" +
                write_json(json(vid), JsonStyle::CompactAscii) + ")");
  } catch (...) {
    // The page learns of the file at its next poll anyway.
  }
}

}  // namespace vemto
