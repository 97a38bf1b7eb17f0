// The gallery lists: each history entry with its file's state, then the media files of
// the output folder that no entry claims. Every file is looked at once per enrichment, so
// a file that vanishes meanwhile simply drops out. A list is enriched again only when
// its history (by its change count), the output folder, the port, the trackers or a
// watched folder changed: polls that find nothing new look at no file and compare no
// entry.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "backend/folder_watch.h"
#include "backend/local_time.h"
#include "backend/studio_backend.h"
#include "backend/video_names.h"
#include "core/file_io.h"
#include "core/url.h"

namespace vemto {
namespace {

constexpr const char* SAVED_LOCALLY = "Đã lưu trong máy";

struct FileInfo {
  bool ok = false;  // the path could be looked at
  bool regular = false;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// What one enrichment looked at: the folders whose changes can change its answer, and
// whether a link was followed (a link's target may sit in a folder nobody watches).
struct Looked {
  std::set<std::string> folders;
  bool through_link = false;
};

// The folder a path names its file in, textually ("." for a bare name).
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

FileInfo look_at(const std::string& path, Looked* looked = nullptr) {
  FileInfo f;
  struct stat st;
  if (path.empty()) return f;
  if (looked) {
    looked->folders.insert(folder_of(path));
    if (::lstat(path.c_str(), &st) != 0) return f;
    if (S_ISLNK(st.st_mode)) {
      looked->through_link = true;
      if (::stat(path.c_str(), &st) != 0) return f;
    }
  } else if (::stat(path.c_str(), &st) != 0) {
    return f;
  }
  f.ok = true;
  f.regular = S_ISREG(st.st_mode);
  f.size = static_cast<std::int64_t>(st.st_size);
  f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return f;
}

// The name without its last extension (from the last "." on).
std::string without_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool ends_with_lower(const std::string& name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = name[name.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool is_video_name(const std::string& n) {
  return ends_with_lower(n, ".mp4");
}
bool is_image_name(const std::string& n) {
  return ends_with_lower(n, ".png") || ends_with_lower(n, ".jpg") || ends_with_lower(n, ".jpeg") ||
         ends_with_lower(n, ".webp");
}

// The media files directly inside the output folder, by claim key. A later name with
// the same key replaces the earlier one but keeps its place in the listing order.
class FolderScan {
 public:
  struct Item {
    std::string name;
    std::string path;
    bool claimed = false;
  };

  template <class IsMedia, class KeyOf>
  FolderScan(const std::string& dir, IsMedia is_media, KeyOf key_of) {
    DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (!d) return;  // missing, not a folder or unreadable: no unclaimed files
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || !is_media(name)) continue;
      std::string key = key_of(name);
      auto [it, fresh] = index_.try_emplace(std::move(key), items_.size());
      if (fresh)
        items_.push_back(Item{name, join_path(dir, name)});
      else
        items_[it->second] = Item{name, join_path(dir, name)};
    }
    ::closedir(d);
  }

  void claim(const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) items_[it->second].claimed = true;
  }

  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct Unclaimed {
  const FolderScan::Item* item;
  FileInfo info;
};

// What is left of the scan, newest first; ties keep the listing order, files that
// cannot be looked at any more (gone since the listing) or are empty are left out.
std::vector<Unclaimed> unclaimed_files(const FolderScan& scan, Looked& looked) {
  std::vector<Unclaimed> out;
  for (const auto& item : scan.items()) {
    if (item.claimed) continue;
    FileInfo info = look_at(item.path, &looked);
    if (info.ok && info.size > 0) out.push_back(Unclaimed{&item, info});
  }
  std::stable_sort(out.begin(), out.end(), [](const Unclaimed& a, const Unclaimed& b) {
    return a.info.mtime_ns > b.info.mtime_ns;
  });
  return out;
}

// "%Y-%m-%d %H:%M" of a modification time; many files share a minute.
class MinuteTexts {
 public:
  const std::string& of(std::int64_t mtime_ns) {
    std::int64_t sec =
        mtime_ns >= 0 ? mtime_ns / 1000000000LL : -((-mtime_ns + 999999999LL) / 1000000000LL);
    std::int64_t minute = sec >= 0 ? sec / 60 : -((-sec + 59) / 60);
    auto it = cache_.find(minute);
    if (it != cache_.end()) return it->second;
    return cache_.emplace(minute, local_time_text(static_cast<std::time_t>(sec), "%Y-%m-%d %H:%M"))
        .first->second;
  }

 private:
  std::unordered_map<std::int64_t, std::string> cache_;
};

std::string media_url(int port, const char* route, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + route + percent_encode(path, true);
}

double size_mb(std::int64_t bytes) {
  return round_ndigits(static_cast<double>(bytes) / 1048576.0, 2);
}
double size_kb(std::int64_t bytes) {
  return round_ndigits(static_cast<double>(bytes) / 1024.0, 1);
}

// An object of distinct keys, built in place: json's initializer list copies every value
// it is given, and a change in a large folder builds these by the thousand.
class NewObject {
 public:
  explicit NewObject(std::size_t fields) : o_(json::value_t::object) { map().reserve(fields); }
  NewObject& add(std::string key, json value) {
    map().emplace_back(std::move(key), std::move(value));
    return *this;
  }
  json take() { return std::move(o_); }

 private:
  json::object_t& map() { return *o_.get_ptr<json::object_t*>(); }
  json o_;
};

// A copy of a history entry with room for the `more` fields enrichment adds. An object
// that grows copies every field it holds, keys and values both, since its keys are
// constant.
json copy_with_room(const json& kept, std::size_t more) {
  NewObject entry(kept.size() + more);
  for (const auto& [key, value] : kept.get_ref<const json::object_t&>()) entry.add(key, value);
  return entry.take();
}

// The fields each enrichment may add to a history entry (type, has_file, file_path, the
// media address, the size, and for videos tracking).
constexpr std::size_t kVideoFieldsAdded = 6;
constexpr std::size_t kImageFieldsAdded = 5;

// A non-empty text value of the entry, or "".
std::string text_field(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json enrich_videos(const json& entries, const std::string& dir, int p,
                   const std::set<std::string>& tracked, Looked& looked) {
  if (!dir.empty()) looked.folders.insert(dir);
  FolderScan scan(dir, is_video_name,
                  [](const std::string& n) { return n.substr(0, n.size() - 4); });

  json result = json::array();
  std::set<json> seen;
  if (entries.is_array()) {
    for (const auto& kept : entries) {
      if (!kept.is_object()) continue;  // a foreign shape never breaks the gallery
      json entry = copy_with_room(kept, kVideoFieldsAdded);
      json id = entry.value("id", json());
      if (!truthy(id) || !seen.insert(id).second) continue;

      std::string safe = sanitize_video_id(text_of(id));
      std::string path = text_field(entry, "file_path");
      if (path.empty()) path = join_path(dir, safe + ".mp4");
      FileInfo f = look_at(path, &looked);
      bool has_file = f.ok && f.regular && f.size > 0;
      scan.claim(safe);

      entry["type"] = "video";
      entry["has_file"] = has_file;
      entry["file_path"] = has_file ? path : std::string();
      entry["video_url"] = has_file ? media_url(p, "/video?file=", path) : std::string();
      if (has_file)
        entry["file_size_mb"] = size_mb(f.size);
      else
        entry["file_size_mb"] = 0;
      // Trackers carry ids as text; an id the service sent as a number matches its text.
      entry["tracking"] = tracked.count(text_of(id)) > 0;
      result.push_back(std::move(entry));
    }
  }

  MinuteTexts minutes;
  for (const auto& u : unclaimed_files(scan, looked)) {
    const std::string& name = u.item->name;
    result.push_back(NewObject(13)
                         .add("id", name.substr(0, name.size() - 4))
                         .add("type", "video")
                         .add("model", SAVED_LOCALLY)
                         .add("seconds", "")
                         .add("status", "completed")
                         .add("progress", 100)
                         .add("time", minutes.of(u.info.mtime_ns))
                         .add("prompt", "Video (" + name + ")")
                         .add("has_file", true)
                         .add("file_path", u.item->path)
                         .add("video_url", media_url(p, "/video?file=", u.item->path))
                         .add("file_size_mb", size_mb(u.info.size))
                         .add("tracking", false)
                         .take());
  }
  return result;
}

json enrich_images(const json& entries, const std::string& dir, int p, const std::set<std::string>&,
                   Looked& looked) {
  if (!dir.empty()) looked.folders.insert(dir);
  FolderScan scan(dir, is_image_name, without_extension);

  json result = json::array();
  std::set<json> seen;
  if (entries.is_array()) {
    for (const auto& kept : entries) {
      if (!kept.is_object()) continue;
      json entry = copy_with_room(kept, kImageFieldsAdded);
      json id = entry.value("id", json());
      if (!truthy(id) || !seen.insert(id).second) continue;

      std::string path = text_field(entry, "file_path");
      if (path.empty()) {
        auto fn = entry.find("file_name");
        if (fn != entry.end())
          path = join_path(dir, text_of(*fn));
        else
          path = join_path(dir, text_of(id) + ".png");
      }
      FileInfo f = look_at(path, &looked);
      bool has_file = f.ok && f.regular && f.size > 0;
      // The claim follows the entry's path, whatever folder it names and whether or not
      // the file is there.
      scan.claim(without_extension(name_of(path)));

      entry["type"] = "image";
      entry["has_file"] = has_file;
      entry["file_path"] = has_file ? path : std::string();
      entry["image_url"] = has_file ? media_url(p, "/image?file=", path) : std::string();
      if (has_file)
        entry["file_size_kb"] = size_kb(f.size);
      else
        entry["file_size_kb"] = 0;
      result.push_back(std::move(entry));
    }
  }

  MinuteTexts minutes;
  for (const auto& u : unclaimed_files(scan, looked)) {
    const std::string& name = u.item->name;
    result.push_back(NewObject(11)
                         .add("id", without_extension(name))
                         .add("type", "image")
                         .add("model", SAVED_LOCALLY)
                         .add("size", "—")
                         .add("prompt", "Ảnh (" + name + ")")
                         .add("file_path", u.item->path)
                         .add("file_name", name)
                         .add("has_file", true)
                         .add("image_url", media_url(p, "/image?file=", u.item->path))
                         .add("file_size_kb", size_kb(u.info.size))
                         .add("time", minutes.of(u.info.mtime_ns))
                         .take());
  }
  return result;
}

// One list's last enrichment and what it was made from.
struct ListCache {
  std::mutex m;          // one enrichment of the list at a time
  bool covered = false;  // every folder it looked in was watched before it looked
  std::uint64_t changes = 0;
  std::string dir;
  int port = 0;
  std::set<std::string> tracked;
  json input;
  std::uint64_t input_changes = 0;  // the history's change count when `input` was copied
  std::shared_ptr<const json> value;
  std::uint64_t version = 0;
};

using Enricher = json (*)(const json&, const std::string&, int, const std::set<std::string>&,
                          Looked&);

}  // namespace

struct EnrichCaches {
  FolderWatch watch;
  std::atomic<std::uint64_t> versions{0};
  ListCache video, image;

  StudioBackend::VersionedList refresh(ListCache& c, int owner, const History& source,
                                       const std::string& dir, int port,
                                       std::set<std::string> tracked, Enricher enrich) {
    std::lock_guard<std::mutex> g(c.m);
    // Read before anything is looked at: whatever happens from here on shows as a change
    // at the next call.
    const std::uint64_t now = watch.changes();
    const bool same_place = c.covered && c.value && c.changes == now && c.dir == dir &&
                            c.port == port && c.tracked == tracked;
    json fresh;  // the history as it is now, when it is not what `c.input` holds
    bool same_entries = false;
    std::uint64_t edits = 0;
    source.read_counted([&](const json& list, std::uint64_t changes) {
      edits = changes;
      if (same_place && edits == c.input_changes)
        same_entries = true;
      else
        fresh = list;
    });
    if (same_entries && watch.in_place(owner)) return {c.value, c.version};
    const json& entries = same_entries ? c.input : fresh;

    Looked looked;
    json result = enrich(entries, dir, port, tracked, looked);
    const bool watched = watch.watch(owner, looked.folders);
    if (!c.value || *c.value != result) {
      c.value = std::make_shared<const json>(std::move(result));
      c.version = ++versions;
    }
    c.covered = watched && !looked.through_link;
    c.changes = now;
    c.dir = dir;
    c.port = port;
    c.tracked = std::move(tracked);
    if (!same_entries) c.input = std::move(fresh);
    c.input_changes = edits;
    return {c.value, c.version};
  }
};

std::shared_ptr<EnrichCaches> new_enrich_caches() {
  return std::make_shared<EnrichCaches>();
}

bool StudioBackend::is_tracking(const std::string& vid) {
  return trackers.has(vid);
}

StudioBackend::VersionedList StudioBackend::enriched_video_list() {
  std::set<std::string> tracked = trackers.ids();
  return enrich_caches->refresh(enrich_caches->video, 0, hist, out_dir.get(), port.load(),
                                std::move(tracked), enrich_videos);
}

StudioBackend::VersionedList StudioBackend::enriched_image_list() {
  return enrich_caches->refresh(enrich_caches->image, 1, image_hist, out_dir.get(), port.load(), {},
                                enrich_images);
}

json StudioBackend::_enrich_hist() {
  return *enriched_video_list().value;
}

json StudioBackend::_enrich_image_hist() {
  return *enriched_image_list().value;
}

}  // namespace vemto
