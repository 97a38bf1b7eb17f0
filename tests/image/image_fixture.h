// A backend in a temporary folder with a scripted dialog window and a recording process
// starter, and pictures made on the spot with libvips.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/page_api.h"
#include "backend/studio_backend.h"
#include "backend/window_host.h"
#include "platform/process_starter.h"
#include "tests/backend/backend_fixture.h"

namespace vemto::testing {

// One dialog the backend opened, as the user would have seen it.
struct DialogCall {
  std::string kind;  // "folder", "open", "save"
  std::string start_folder;
  bool multiple = false;
  std::string proposed_name;
  std::vector<FileFilter> filters;
};

// Answers each dialog with the next scripted answer for its kind (cancelled when none).
class ScriptedWindow : public WindowHost {
 public:
  void evaluate_js(const std::string&) override {}
  json folder_dialog(const std::string& start_folder) override {
    return record({"folder", start_folder, false, "", {}});
  }
  json open_dialog(bool multiple, const std::vector<FileFilter>& filters) override {
    return record({"open", "", multiple, "", filters});
  }
  json save_dialog(const std::string& proposed_name,
                   const std::vector<FileFilter>& filters) override {
    return record({"save", "", false, proposed_name, filters});
  }

  void answer(json a) {
    std::lock_guard<std::mutex> g(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<DialogCall> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  json record(DialogCall c) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(c));
    if (answers_.empty()) return nullptr;
    json a = answers_.front();
    answers_.pop_front();
    return a;
  }
  mutable std::mutex mu_;
  std::deque<json> answers_;
  std::vector<DialogCall> calls_;
};

class EndedChild : public ChildProcess {
 public:
  bool has_ended() const override { return true; }
};

// Records what would be run; every start succeeds unless told to fail.
class RecordingStarter : public ProcessStarter {
 public:
  explicit RecordingStarter(std::string platform = "linux") : platform_(std::move(platform)) {}
  std::string platform() const override { return platform_; }
  StartResult start(const std::vector<std::string>& argv) override {
    std::lock_guard<std::mutex> g(mu_);
    runs.push_back(argv);
    if (!start_error.empty()) return {nullptr, start_error};
    return {std::make_shared<EndedChild>(), ""};
  }
  std::string open_default(const std::string& path) override {
    std::lock_guard<std::mutex> g(mu_);
    default_opens.push_back(path);
    return start_error;
  }
  bool show_selected(const std::string& path) override {
    std::lock_guard<std::mutex> g(mu_);
    shown.push_back(path);
    return file_manager_offers;
  }

  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> default_opens;
  std::vector<std::string> shown;
  bool file_manager_offers = false;
  std::string start_error;  // when set, starts fail with this text

 private:
  std::string platform_;
  std::mutex mu_;
};

class ImageTest : public BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    if (VIPS_INIT("test_image") != 0) FAIL() << "libvips did not start";
    b = make();
    b->window = &win;
    {
      // What construction logged (no secret store, and so on) is not these tests' concern.
      std::lock_guard<std::mutex> g(b->_lock);
      b->logs.clear();
    }
    starter = std::make_shared<RecordingStarter>();
    b->processes = starter;
    fs::create_directories(pics());
  }

  json call(const std::string& op, json args = json::array()) {
    return call_page_operation(*b, op, args);
  }
  fs::path pics() const { return root / "pics"; }
  std::vector<json> logs() { return log_lines(*b); }

  ScriptedWindow win;
  std::shared_ptr<RecordingStarter> starter;
  std::unique_ptr<StudioBackend> b;
};

// ---- pictures made with libvips -----------------------------------------------------

// A w x h picture of one colour; `bands` 1 (grey), 2 (grey + alpha), 3 (RGB) or 4 (RGBA).
inline VipsImage* solid(int w, int h, std::vector<double> colour) {
  VipsImage* black = nullptr;
  VipsImage* lit = nullptr;
  VipsImage* out = nullptr;
  const int bands = static_cast<int>(colour.size());
  std::vector<double> a(colour.size(), 1.0);
  vips_black(&black, w, h, "bands", bands, nullptr);
  vips_linear(black, &lit, a.data(), colour.data(), bands, nullptr);
  vips_cast_uchar(lit, &out, nullptr);
  g_object_unref(black);
  g_object_unref(lit);
  VipsInterpretation kind = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  VipsImage* tagged = nullptr;
  vips_copy(out, &tagged, "interpretation", kind, nullptr);
  g_object_unref(out);
  return tagged;
}

// Saves through the loader's suffix (".png", ".jpg[Q=75]", ...) and frees the picture.
inline void save_picture(VipsImage* img, const fs::path& path, const std::string& options = "") {
  ASSERT_EQ(vips_image_write_to_file(img, (path.string() + options).c_str(), nullptr), 0)
      << vips_error_buffer();
  g_object_unref(img);
}

struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<double> centre;  // the pixel in the middle
  bool has_orientation = false;
};

inline Decoded decode(const std::string& bytes) {
  Decoded d;
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (img == nullptr) return d;
  d.width = vips_image_get_width(img);
  d.height = vips_image_get_height(img);
  d.bands = vips_image_get_bands(img);
  d.has_orientation = vips_image_get_typeof(img, VIPS_META_ORIENTATION) != 0;
  double* px = nullptr;
  int n = 0;
  if (vips_getpoint(img, &px, &n, d.width / 2, d.height / 2, nullptr) == 0) {
    d.centre.assign(px, px + n);
    g_free(px);
  }
  g_object_unref(img);
  return d;
}

}  // namespace vemto::testing
