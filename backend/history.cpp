#include "backend/history.h"

#include "backend/local_time.h"
#include "core/data_files.h"

namespace vemto {
namespace {

// An entry's id as the trackers and the page name it.
std::string entry_id(const json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("id");
  if (it == entry.end() || !truthy(*it)) return {};
  return it->is_string() ? it->get<std::string>() : text_of(*it);
}

std::set<std::string> entry_ids(const json& list) {
  std::set<std::string> ids;
  if (list.is_array())
    for (const auto& e : list)
      if (std::string id = entry_id(e); !id.empty()) ids.insert(std::move(id));
  return ids;
}

}  // namespace

json make_log_entry(const json& msg, const std::string& level) {
  return json{{"time", local_now_text("%H:%M:%S")}, {"msg", text_of(msg)}, {"level", level}};
}

History::History(std::mutex& lock, HeldHistoryLines& held, Kind kind)
    : lock_(lock), held_(held), kind_(kind) {}

void History::load(std::string file, json list) {
  file_ = std::move(file);
  list_ = std::move(list);
  in_file_ = entry_ids(list_);
}

void History::saved_change(const std::lock_guard<std::mutex>&) {
  ++changes_;
  write();
}

void History::retry_save(const std::lock_guard<std::mutex>&) {
  if (unsaved_) write();
}

void History::write() {
  const char* what = kind_ == Kind::Video ? "lịch sử video" : "lịch sử ảnh";
  const SaveResult r = save_json(file_, list_);
  if (r.ok()) {
    if (unsaved_) --held_.unsaved_histories;
    unsaved_ = false;
    in_file_ = entry_ids(list_);
    announced_.clear();
  } else {
    // Once per streak of failures, and once more for each job that only memory holds:
    // a paid job the file does not know is lost to the next start unless the user
    // follows it again by its id.
    std::vector<std::string> fresh;
    for (const auto& id : entry_ids(list_))
      if (!in_file_.count(id) && announced_.insert(id).second) fresh.push_back(id);
    const bool first = !unsaved_;
    if (first) ++held_.unsaved_histories;
    unsaved_ = true;
    for (const auto& id : fresh) {
      std::string msg = std::string("Không lưu được ") + what + ": " + r.error + ". ";
      msg += kind_ == Kind::Video
                 ? "Tác vụ " + id +
                       " chỉ còn trong bộ nhớ; nếu Studio đóng lại, bấm \"+ Theo dõi ID\" "
                       "với ID này để theo dõi tiếp."
                 : "Ảnh " + id + " đã nằm trong thư mục lưu nhưng chưa vào lịch sử.";
      held_.lines.push_back(make_log_entry(msg, "error"));
    }
    if (first && fresh.empty())
      held_.lines.push_back(make_log_entry(
          std::string("Không lưu được ") + what + ": " + r.error + ". Studio sẽ thử lưu lại.",
          "error"));
  }
  held_.note();
}

}  // namespace vemto
