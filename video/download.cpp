#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/studio_backend.h"
#include "core/api_error.h"
#include "platform/http_client.h"
#include "video/part_files.h"
#include "video/video_job.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;

// Streams one answer into the part file; throws with the reason when the body is not
// whole.
void fetch_to_file(StudioBackend& b, const std::string& url, const PartFile& part) {
  const std::string& tmp = part.path();
  const int fd = part.take_write_fd();
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(tmp + ": " + std::strerror(err));
  }
  std::string write_error;
  unsigned long long written = 0;

  const Durations& d = durations();
  HttpRequest req;
  req.url = url;
  req.headers = b.headers();
  req.connect_timeout = d.video_connect_timeout;
  req.read_timeout = d.video_content_read_timeout;
  HttpStream stream;
  stream.on_head = [](const HttpResponse& head) { return head.status < 400; };
  stream.on_chunk = [&](std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
      write_error = tmp + ": " + std::strerror(errno);
      return false;
    }
    written += chunk.size();
    return true;
  };

  HttpResponse resp;
  try {
    resp = b.http->send(req, stream);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  bool closed_ok = std::fclose(f) == 0;
  if (!write_error.empty()) throw std::runtime_error(write_error);
  if (!resp.answered()) throw std::runtime_error(resp.error_message);
  if (resp.status >= 400)
    throw std::runtime_error("HTTP " + std::to_string(resp.status) + ": " + format_api_error(resp));
  if (!closed_ok) throw std::runtime_error(tmp + ": " + std::strerror(errno));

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
    fs::rename(part->path(), path);  // replaces an earlier file of the same job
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
