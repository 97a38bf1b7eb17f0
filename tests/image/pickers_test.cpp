// The folder and picture pickers through the page-call table, with a scripted dialog.
#include "core/logo.h"
#include "tests/image/image_fixture.h"

namespace vemto::testing {
namespace {

// Runs the three picker calls against a scripted dialog and checks the answer to the page, the
// dialog request, the log and, for the output folder, the stored setting and the disk. A test sets
// the paths the dialog will return with `win.answer`, makes the call, then reads `win.calls()` to
// see what was asked for. The fixture supplies a real picture and a text file; names such as
// gone.png are left uncreated to provoke read failures.
class PickersTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    save_picture(solid(4000, 1000, {255, 0, 0, 0}), pics() / "wide.png");
    write_text(pics() / "notes.txt", "hello");
  }
  // Reduces a recorded dialog call to its filter labels, in order, for comparison with
  // `image_filters`.
  std::vector<std::string> filter_texts(const DialogCall& c) {
    std::vector<std::string> out;
    for (const auto& f : c.filters) out.push_back(f.text);
    return out;
  }
  const std::vector<std::string> image_filters = {"Image Files (*.png;*.jpg;*.jpeg;*.webp)",
                                                  "All files (*.*)"};
};

TEST_F(PickersTest, WithoutAWindowNothingOpens) {
  // The scripted window object still exists, so its empty call list at the end shows that no
  // dialog was requested.
  b->window = nullptr;
  EXPECT_EQ(call("pick_output_dir"), json::parse(R"({"ok": false})"));
  EXPECT_EQ(call("pick_reference_images"), json::parse(R"({"ok": false, "images": []})"));
  EXPECT_EQ(call("pick_single_image"), json::parse(R"({"ok": false})"));
  EXPECT_TRUE(win.calls().empty());
}

TEST_F(PickersTest, CancelledDialogs) {
  // A cancelled dialog may return null or an empty list, and both must give the same answers.
  // Cancelling the reference picker still counts as ok with no images, while the other two answer
  // false.
  for (json cancel : {json(nullptr), json::array()}) {
    SCOPED_TRACE(cancel.dump());
    const std::string before = b->out_dir.get();
    win.answer(cancel);
    EXPECT_EQ(call("pick_output_dir"), json::parse(R"({"ok": false})"));
    EXPECT_EQ(b->out_dir.get(), before);
    win.answer(cancel);
    EXPECT_EQ(call("pick_reference_images"), json::parse(R"({"ok": true, "images": []})"));
    win.answer(cancel);
    EXPECT_EQ(call("pick_single_image"), json::parse(R"({"ok": false})"));
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(PickersTest, OutputFolderIsMadeStoredLoggedAndAnsweredWithTheLists) {
  const std::string start = b->out_dir.get();
  // Two nested levels, so the call has to create the parent as well as the chosen folder.
  const std::string chosen = (root / "new" / "deeper").string();
  // The folder picker takes the first path and disregards the second.
  win.answer(json::array({chosen, (root / "ignored").string()}));
  json a = call("pick_output_dir");
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys_of(a),
            (std::vector<std::string>{"ok", "out_dir", "video_history", "image_history"}));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["out_dir"], chosen);
  EXPECT_TRUE(a["video_history"].is_array());
  EXPECT_TRUE(a["image_history"].is_array());
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_EQ(b->out_dir.get(), chosen);
  EXPECT_EQ(file_json(cfg_path())["out_dir"], chosen);
  ASSERT_EQ(win.calls().size(), 1u);
  EXPECT_EQ(win.calls()[0].kind, "folder");
  // The dialog opens at the folder in use before the call, which is why `start` was read first.
  EXPECT_EQ(win.calls()[0].start_folder, start);
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "Đã đổi thư mục lưu: " + chosen);
  EXPECT_EQ(lines[0]["level"], "info");
}

TEST_F(PickersTest, TheSameFolderAgainStillSavesLogsAndAnswers) {
  const std::string same = b->out_dir.get();
  // With the settings file gone, finding the folder in it afterwards proves that the call wrote it
  // again, even though the value did not change.
  fs::remove(cfg_path());
  win.answer(json::array({same}));
  json a = call("pick_output_dir");
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(file_json(cfg_path())["out_dir"], same);
  EXPECT_EQ(logs().size(), 1u);
}

// A folder that cannot be made is refused before it is taken: the run and the settings
// keep the folder they had.
TEST_F(PickersTest, AFolderThatCannotBeMadeChangesNothing) {
  // Writes a settings file first, so there is text to compare after the refused pick.
  call("save_config", json::array({json::object()}));
  const std::string before = b->out_dir.get();
  const std::string settings = read_text(cfg_path());
  write_text(root / "a_file", "x");
  const std::string impossible = (root / "a_file" / "sub").string();
  win.answer(json::array({impossible}));
  json a = call("pick_output_dir");
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"ok", "error"}));
  EXPECT_EQ(a["ok"], false);
  // The error has to carry both the refused path and the system's reason.
  EXPECT_NE(a["error"].get<std::string>().find(impossible), std::string::npos);
  EXPECT_NE(a["error"].get<std::string>().find("Not a directory"), std::string::npos);
  EXPECT_EQ(b->out_dir.get(), before);
  EXPECT_EQ(read_text(cfg_path()), settings);
  // The refusal is the log's too: the page may be showing another tab.
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0]["msg"], a["error"]);
  EXPECT_EQ(logs()[0]["level"], "error");
}

TEST_F(PickersTest, ReferenceImagesInOrderWithUnreadableOnesLoggedAndSkipped) {
  const std::string wide = (pics() / "wide.png").string();
  const std::string notes = (pics() / "notes.txt").string();
  const std::string gone = (pics() / "gone.png").string();
  // The missing file sits in the middle, so getting two images back shows that reading goes on
  // after a failure and keeps the order of the rest.
  win.answer(json::array({wide, gone, notes}));
  json a = call("pick_reference_images");
  EXPECT_EQ(a["ok"], true);
  ASSERT_EQ(a["images"].size(), 2u);
  const json& first = a["images"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"name", "url", "is_file"}));
  EXPECT_EQ(first["name"], "wide.png");
  EXPECT_EQ(first["is_file"], true);
  const std::string prefix = "data:image/jpeg;base64,";
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(first["url"].get<std::string>().rfind(prefix, 0), 0u);
  // Expects exactly the bytes the shared reader returns, so the picker must not alter or encode
  // them a second time.
  EXPECT_EQ(first["url"].get<std::string>().substr(prefix.size()),
            base64_encode(StudioBackend::_read_image_compressed(wide).second));
  // The picker does not reject a file that is no picture: it is sent with its own bytes and a type
  // taken from its extension.
  EXPECT_EQ(a["images"][1]["url"], "data:text/plain;base64," + base64_encode("hello"));

  ASSERT_EQ(win.calls().size(), 1u);
  EXPECT_EQ(win.calls()[0].kind, "open");
  EXPECT_TRUE(win.calls()[0].multiple);
  EXPECT_EQ(filter_texts(win.calls()[0]), image_filters);
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["msg"], "Lỗi đọc ảnh " + gone + ": No such file or directory");
}

TEST_F(PickersTest, SingleImage) {
  const std::string wide = (pics() / "wide.png").string();
  // The second path is surplus: the answer holds one image, built from the first.
  win.answer(json::array({wide, (pics() / "notes.txt").string()}));
  json a = call("pick_single_image");
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"ok", "image"}));
  // Unlike a reference image, this one carries its full path in `file_path` and has no `is_file`
  // key.
  EXPECT_EQ(keys_of(a["image"]), (std::vector<std::string>{"name", "url", "file_path"}));
  EXPECT_EQ(a["image"]["name"], "wide.png");
  EXPECT_EQ(a["image"]["file_path"], wide);
  EXPECT_EQ(a["image"]["url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  ASSERT_EQ(win.calls().size(), 1u);
  EXPECT_FALSE(win.calls()[0].multiple);
  EXPECT_EQ(filter_texts(win.calls()[0]), image_filters);

  // A file that cannot be read answers its failure and logs nothing.
  win.answer(json::array({(pics() / "gone.png").string()}));
  // The error is the bare system text, without the path that the reference picker puts in its log
  // line.
  EXPECT_EQ(call("pick_single_image"),
            json::parse(R"({"ok": false, "error": "No such file or directory"})"));
  EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace vemto::testing
