// The self-update: download the release for this platform with progress, check its
// signature, then hand over to the installer (Windows) or copy the application out of
// the disk image (macOS) and end the process.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "backend/studio_backend.h"
#include "platform/http_client.h"
#include "platform/process_runner.h"
#include "platform/process_starter.h"
#include "platform/signature_check.h"
#include "update/download_progress.h"
#include "update/update_seams.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;

const char* const kNoLink = "Không tìm thấy link tải cho hệ điều hành của bạn.";
const char* const kAppName = "Vemto Video.app";

// The collaborators of one update run, settled once by resolve(), so the download and install
// steps need not care whether a seam or the system default is behind each of them.
struct Parts {
  std::shared_ptr<ProcessStarter> starter;
  std::shared_ptr<ProcessRunner> runner;
  std::shared_ptr<SignatureCheck> signature;
  UpdateFetch fetch;
  std::function<double()> clock;
  std::function<void(Millis)> sleep;
  std::function<void(int)> exit_now;
  std::string temp_dir;
  std::string applications_dir = "/Applications";
};

// Takes each seam that is set and falls back to the system's own otherwise; a backend without
// seams behaves like one whose seams are all unset. The starter is no seam here: it comes from the
// backend.
Parts resolve(const StudioBackend& b) {
  Parts p;
  UpdateSeams s = b.update_seams ? *b.update_seams : UpdateSeams{};
  p.starter = b.process_starter();
  p.runner = s.runner ? s.runner : system_process_runner();
  p.signature = s.signature ? s.signature : system_signature_check();
  p.fetch = s.fetch;
  if (!p.fetch) {
    // A client of its own: the site's cookies never go to the download host.
    auto client = std::make_shared<HttpClient>();
    // The lambda owns a share of the client, which therefore lives as long as the fetch function
    // or a copy of it.
    p.fetch = [client](const HttpRequest& req, const HttpStream& stream) {
      return client->send(req, stream);
    };
  }
  // Only differences of this clock are used, so it is the steady one: a wall clock set back during
  // the download would distort the speed.
  p.clock = s.clock ? s.clock : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  p.sleep = s.sleep ? s.sleep : [](Millis d) { std::this_thread::sleep_for(d); };
  // Ends the process without static destructors or exit handlers, which would otherwise run on the
  // background thread while other threads may still use what they tear down.
  p.exit_now = s.exit_now ? s.exit_now : [](int code) { std::_Exit(code); };
  p.temp_dir = s.temp_dir.empty() ? fs::temp_directory_path().string() : s.temp_dir;
  p.applications_dir = s.applications_dir;
  return p;
}

std::string unix_seconds_text() {
  using namespace std::chrono;
  return std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error(why);
}

// A missing or false-like entry gives "", which the caller reads as no link offered.
std::string link_text(const json& downloads, const char* key) {
  auto it = downloads.find(key);
  if (it == downloads.end() || !truthy(*it)) return "";
  return text_of(*it);
}

bool is_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

// The release goes into a folder made for this run, readable by this user only, and is
// created there exclusively: nobody else can plant or swap the file we later start.
class ReleaseFile {
 public:
  ReleaseFile(const std::string& temp_dir, const std::string& name) {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and the folder's real name
    // is read back from it.
    std::string tmpl = (fs::path(temp_dir) / "VemtoStudio_Update_XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      fail("Không tạo được thư mục tạm cho bản cập nhật: " + std::string(std::strerror(errno)));
    dir_ = tmpl;
    path_ = (fs::path(dir_) / name).string();
  }
  // Releases the descriptor only. The file has to stay on disk, because the installer or disk
  // image is still needed once this process has ended.
  ~ReleaseFile() { close(); }
  ReleaseFile(const ReleaseFile&) = delete;
  ReleaseFile& operator=(const ReleaseFile&) = delete;

  void open() {
    // O_EXCL makes an existing name an error instead of reusing it, and O_CLOEXEC keeps the
    // descriptor out of the programs started later.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("Không tạo được file tải về: " + std::string(std::strerror(errno)));
  }
  bool is_open() const { return fd_ >= 0; }
  // A write may take fewer bytes than asked: if 100000 of 131072 are accepted, the loop goes on
  // with the remaining 31072.
  void write(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        fail("Lỗi ghi file tải về: " + std::string(std::strerror(errno)));
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A download that failed leaves nothing behind.
  void discard() {
    close();
    std::error_code ec;
    // The file goes first, since a folder is removed only when empty. The error code form does not
    // throw, so the download's own error is the one that gets reported.
    fs::remove(path_, ec);
    fs::remove(dir_, ec);
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

// Steps 5 to 8: the streamed GET into `file`, in pieces of kUpdatePieceSize.
void download(StudioBackend& b, const Parts& p, const std::string& link, ReleaseFile& file) {
  const double start = p.clock();
  std::uint64_t downloaded = 0, total = 0;
  std::string piece;
  piece.reserve(kUpdatePieceSize);
  std::optional<std::string> failure;  // set by the callbacks, which must not throw
  long status = 0;

  // Writes what has gathered, full piece or not, and then publishes the figures. Bytes count only
  // after the write succeeded, so the progress shown never runs ahead of the file.
  auto write_piece = [&] {
    if (piece.empty()) return;
    file.write(piece.data(), piece.size());
    downloaded += piece.size();
    piece.clear();
    json progress = download_progress(downloaded, total, p.clock() - start);
    // Changes three keys in place; status and total_mb keep the values set earlier.
    b.update_download.update([&](json& d) {
      d["percent"] = progress["percent"];
      d["downloaded_mb"] = progress["downloaded_mb"];
      d["speed_mb"] = progress["speed_mb"];
    });
  };

  HttpRequest req;
  req.url = link;
  req.connect_timeout = b.durations().update_download_timeout;
  req.read_timeout = b.durations().update_download_timeout;
  req.https_redirects_only = true;

  HttpStream stream;
  stream.on_head = [&](const HttpResponse& head) {
    status = head.status;
    if (status >= 400) return true;  // its body is dropped by on_chunk
    try {
      if (auto cl = head.headers.find("Content-Length")) {
        // Without the header, total stays 0 and the percentage rests at 50. A malformed length
        // fails here, before the file is created.
        auto n = parse_content_length(*cl);
        if (!n) fail("Độ dài bản cập nhật không hợp lệ: " + *cl);
        total = *n;
      }
      b.update_download.update([&](json& d) { d["total_mb"] = mebibytes_1(total); });
      file.open();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return true;
  };
  // Returning false stops the transfer, both after an error noted by on_head and for the body of
  // an HTTP error.
  stream.on_chunk = [&](std::string_view chunk) {
    if (failure || status >= 400) return false;
    try {
      while (!chunk.empty()) {
        // Chunks come in any size and are cut to fill the piece exactly: with 131000 bytes held, a
        // chunk of 200 gives 72 to this piece and 128 to the next.
        const std::size_t take = std::min(chunk.size(), kUpdatePieceSize - piece.size());
        piece.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (piece.size() == kUpdatePieceSize) write_piece();
      }
    } catch (const std::exception& e) {
      failure = e.what();
      return false;
    }
    return true;
  };

  HttpResponse resp = p.fetch(req, stream);
  // Checked first because stopping the transfer from a callback may also make the response look
  // failed; the noted reason is the real cause.
  if (failure) fail(*failure);
  if (resp.status >= 400) fail("HTTP " + std::to_string(resp.status));
  if (!resp.answered()) fail(resp.error_message.empty() ? "Lỗi kết nối" : resp.error_message);
  if (!file.is_open()) fail("Không nhận được bản cập nhật");
  // The last piece is usually short: 300000 bytes leave 37856 after two full pieces. It must reach
  // the file before the close, and so before the signature check.
  write_piece();
  file.close();
}

void install_windows(StudioBackend& b, const Parts& p, const std::string& path) {
  StartResult r = p.starter->start({path, "/SILENT", "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS"});
  if (!r.ok()) {
    // The silent start was refused, so the installer is tried once more without switches, and only
    // a second refusal is an error.
    r = p.starter->start({path});
    if (!r.ok()) fail("Không khởi chạy được bộ cài đặt: " + r.error);
  }
  p.sleep(b.durations().update_exit_pause_windows);
  p.exit_now(0);
}

// A path that does not exist also gives false.
bool writable(const fs::path& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

// Tries to copy the application out of the mounted image, and opens the image for the user when
// any step of that fails. Only a failure to open the result reaches the caller as an error.
void install_mac(StudioBackend& b, const Parts& p, const std::string& path,
                 const std::string& private_dir) {
  bool installed = false;
  // Inside the run's private folder, for the same reason as the release itself.
  const fs::path mount = fs::path(private_dir) / ("VemtoVideo_Mount_" + unix_seconds_text());
  const fs::path target = fs::path(p.applications_dir) / kAppName;
  try {
    fs::create_directories(mount);
    RunResult attach = p.runner->run(
        {"hdiutil", "attach", path, "-mountpoint", mount.string(), "-nobrowse", "-quiet"});
    if (attach.exit_status == 0) {
      try {
        const fs::path app = mount / kAppName;
        // A writable folder allows a first copy; a writable bundle is enough to refresh one
        // already there.
        if (fs::is_directory(app) && (writable(p.applications_dir) || writable(target))) {
          // The trailing slash copies the contents of the bundle rather than the bundle into
          // itself, and --delete drops files the new release no longer has.
          RunResult copy =
              p.runner->run({"rsync", "-a", "--delete", app.string() + "/", target.string()});
          if (copy.exit_status != 0) fail("rsync: " + std::to_string(copy.exit_status));
          installed = true;
        }
      } catch (const std::exception&) {
        // The image is opened for the user instead.
      }
      // Placed after the inner catch so that a failed copy still detaches the image.
      p.runner->run({"hdiutil", "detach", mount.string(), "-quiet"});
    }
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::remove_all(mount, ec);

  StartResult r;
  if (installed) {
    b.log("Đã cập nhật tự động thành công. Đang mở phiên bản mới...", "success");
    // With -n a new instance starts although this one is still running; otherwise the old one
    // would just be brought forward.
    r = p.starter->start({"open", "-n", target.string()});
  } else {
    b.log("Mở file cài đặt DMG mới...", "info");
    r = p.starter->start({"open", path});
  }
  if (!r.ok()) fail("Không mở được bản cập nhật: " + r.error);
  p.sleep(b.durations().update_exit_pause_mac);
  p.exit_now(0);
}

}  // namespace

json StudioBackend::start_auto_update() {
  bool idle = false;
  // Claims the run atomically, so of two simultaneous calls one gets the error. The claim is given
  // back below when there is no update, or by the background run when it fails.
  if (!_updating.compare_exchange_strong(idle, true))
    return json{{"ok", false}, {"error", "Đang trong tiến trình tải bản cập nhật..."}};
  json info = update_info.get();
  // Only a real boolean true counts; a missing key reads as false.
  if (!info.is_object() || info.value("available", json(false)) != json(true)) {
    _updating = false;
    return json{{"ok", false}, {"error", "Không có bản cập nhật mới nào."}};
  }
  start_background_thread([this] { _run_download_and_install(); });
  return json{{"ok", true}};
}

// Runs on the background thread, so errors cannot reach the caller of start_auto_update and are
// published in update_download instead.
void StudioBackend::_run_download_and_install() {
  try {
    const Parts p = resolve(*this);
    update_download.set(json{{"status", "downloading"},
                             {"percent", 0},
                             {"downloaded_mb", 0.0},
                             {"total_mb", 0.0},
                             {"speed_mb", 0.0},
                             {"error", ""}});

    json info = update_info.get();
    json downloads = json::object();
    if (info.is_object() && info.contains("downloads") && info["downloads"].is_object())
      downloads = info["downloads"];
    const std::string platform = p.starter->platform();
    const bool windows = platform == "win32";
    // This system has no release of its own, and a disk image cannot be checked or
    // installed here: nothing is downloaded.
    if (!windows && platform != "darwin") fail(kNoLink);
    // The installer is preferred, with the portable build used only when no installer link is
    // given.
    std::string link = windows ? link_text(downloads, "windows_installer") : "";
    if (windows && link.empty()) link = link_text(downloads, "windows_portable");
    if (!windows) link = link_text(downloads, "mac_dmg");
    if (link.empty()) fail(kNoLink);
    // Covers the first address; https_redirects_only in the request covers those it leads to.
    if (!is_https(link)) fail("Link tải bản cập nhật không dùng https: " + link);

    ReleaseFile file(p.temp_dir,
                     "VemtoStudio_Update_" + unix_seconds_text() + (windows ? ".exe" : ".dmg"));
    log("Đang tải bản cập nhật từ " + link + "...", "info");
    try {
      download(*this, p, link, file);
    } catch (...) {
      file.discard();
      throw;
    }

    // An empty answer means the signature was accepted. This has to stay ahead of both install
    // paths, which start or mount the file.
    if (std::string why = p.signature->verify(file.path()); !why.empty()) fail(why);

    update_download.update([](json& d) {
      d["percent"] = 100;
      d["status"] = "installing";
    });
    log("Tải bản cập nhật hoàn tất! Đang khởi chạy nâng cấp...", "success");
    p.sleep(durations().update_install_pause);
    if (windows)
      install_windows(*this, p, file.path());
    else
      install_mac(*this, p, file.path(), file.dir());
  } catch (const std::exception& e) {
    const std::string why = e.what();
    update_download.update([&](json& d) {
      d["status"] = "error";
      d["error"] = why;
    });
    // Released after the error is stored, so a new run's "downloading" state cannot be overwritten
    // by this one's failure.
    _updating = false;
    log("Lỗi khi tự động cập nhật: " + why, "error");
  }
}

}  // namespace vemto
