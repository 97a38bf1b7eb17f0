// The gallery in the real program: a video made from the page shows up as a card,
// plays from it through the local media server, and once its entry is deleted its file
// stays as a card of its own; a filled gallery's look at two window sizes (screenshots
// kept in the build tree).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/media_home.h"
#include "tests/e2e/studio_session.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/tiny_mp4.h"
#include "tests/fake_service/video_routes.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;

// One status poll of the tracker (its interval is 8 s), the download and two page polls.
constexpr auto kJobReady = std::chrono::seconds(30);
// A ceiling for changes that show up on a page poll: 6 s spans about three polls, so one slow or
// just-missed poll does not fail a test.
constexpr auto kNextPoll = std::chrono::seconds(6);  // the page polls every 2 s

// A JSON string literal for a script.
std::string js(const std::string& text) {
  // Dumping through JSON adds the quotes and escapes whatever would end the literal early: a"b
  // becomes "a\"b". Vietnamese letters pass through as UTF-8. Every prompt or title spliced into a
  // script should go through here.
  return json(text).dump();
}

// The card whose prompt line reads `text`, as an expression (null when none).
std::string card_by_prompt(const std::string& text) {
  // The match is on the exact text, and the first card wins if two share it. find() gives
  // undefined when nothing matches; `|| null` turns that into null, as otherwise the callers' `!==
  // null` test would be true with no card there. The outer parentheses let callers append a
  // property or a comparison.
  return "([...document.querySelectorAll('#galleryView .media-card')].find((c) => "
         "c.querySelector('.card-prompt').textContent === " +
         js(text) + ") || null)";
}

// What a card shows, read from the document as a user would see it.
std::string card_look(const std::string& card) {
  // The card is looked up once and kept in `c`, so all the fields describe the same element. The
  // result is null without a card, and reading a field such as `.badge` from that throws in the
  // page, so wait for the card first. `track` is the inline width as written, for example "45%",
  // not a measured size.
  return "(() => { const c = " + card +
         "; if (!c) return null; const q = (s) => c.querySelector(s);"
         " const fill = q('.progress-fill');"
         " return { kind: q('.type-badge').textContent, kindClass: q('.type-badge').className,"
         " badge: q('.status-badge').textContent, badgeClass: q('.status-badge').className,"
         " prompt: q('.card-prompt').textContent, tooltip: q('.card-prompt').title,"
         " meta: [...q('.card-meta').children].map((n) => n.textContent),"
         " track: fill ? fill.style.width : null, thumb: !!q('.card-thumb'),"
         " buttons: [...c.querySelectorAll('.card-actions button')].map((b) => b.textContent),"
         " active: c.classList.contains('active') }; })()";
}

// Shared by the single-video test and the filled gallery. SetUp only picks the output folder and
// does not start the program: each test first writes its history and media files and sets up the
// fake service, then calls start() itself, because the program takes up the stored jobs when it
// starts.
class GalleryE2E : public StudioSessionTest {
 protected:
  // The spaces and accented letters in this path mean that the stored JSON, the file system calls
  // and the media URLs all have to carry them correctly for the tests to pass.
  void SetUp() override { out_dir_ = home_.root + "/Phim của tôi/Vemto Studio"; }

  // Hands back the value without judging it, so a caller has to compare the result with what it
  // expected; a bare call checks nothing. It uses session_, so start() must have succeeded before.
  json wait_for(const std::string& expr, const json& expected, std::chrono::milliseconds d) {
    return session_->page().wait_for(expr, expected, d).value;
  }

  std::string out_dir_;
};

TEST_F(GalleryE2E, AMadeVideoPlaysFromItsCardAndStaysAsItsFileOnceDeleted) {
  // Both histories start empty. The empty-gallery text, the single card at the end and the use of
  // videoHistory[0] all depend on that.
  write_studio_data(home_, out_dir_, json::array(), json::array());
  // A plan of one finished state lets the first status poll complete the job, which is what
  // kJobReady allows time for.
  fake::set_video_plan(svc_, json::parse(R"([{"status": "completed", "progress": 100}])"));
  // A failed ASSERT inside start() only leaves start(); this wrapper also stops the test, which
  // would otherwise go on with a session that never came up.
  ASSERT_NO_FATAL_FAILURE(start("gallery_made_video"));
  EXPECT_EQ(eval("document.querySelector('#galleryView').textContent"),
            "Chưa có tác phẩm nào trong thư viện.");

  // The service's catalogue replaces the built-in one soon after start.
  ASSERT_EQ(wait_for("[...document.getElementById('videoModelSelect').options].some((o) => "
                     "o.value === 'vemto/fake-video')",
                     true, kNextPoll),
            true);
  // The prompt doubles as the key by which the card and its history entry are found, so it must
  // stay unique in the gallery.
  const std::string prompt = "Đàn hạc trắng bay qua đầm sen lúc bình minh";
  // alert and confirm are replaced before the click because a real dialog would hold up the page
  // with nobody to answer it; the recorded texts are checked later. Setting a select's value from
  // a script fires no change event, so one is dispatched by hand. The model must already be among
  // the options, or the assignment would select nothing, hence the wait above.
  eval(R"((() => {
    window.__alerts = [];
    window.__confirms = [];
    window.alert = (m) => { window.__alerts.push(String(m)); };
    window.confirm = (m) => { window.__confirms.push(String(m)); return true; };
    document.getElementById('apiKeyInput').value = 'vt-e2e-key';
    document.getElementById('videoPromptInput').value = )" +
       js(prompt) + R"(;
    const sel = document.getElementById('videoModelSelect');
    sel.value = 'vemto/fake-video';
    sel.dispatchEvent(new Event('change'));
    document.getElementById('btnCreateVideo').click();
    return true;
  })())");
  // Waiting on the service's side separates a page that refused to send the job from a card that
  // failed to appear. The recorded alerts usually tell why it refused.
  ASSERT_TRUE(svc_.wait_for("POST", "/v1/videos", 1, std::chrono::seconds(30)))
      << "no job was created; alerts: " << eval("JSON.stringify(window.__alerts)");

  // This is script text, not a handle to an element: each use searches the document again, so it
  // still works after the gallery has been redrawn.
  const std::string card = card_by_prompt(prompt);
  // This has to come before the badge is read, since card_look() gives null while the card is
  // absent.
  ASSERT_EQ(wait_for(card + " !== null", true, kNextPoll), true) << "the new job never got a card";
  ASSERT_EQ(wait_for(card_look(card) + ".badge", "SẴN SÀNG PHÁT", kJobReady), "SẴN SÀNG PHÁT")
      << "the card never showed the finished video: " << eval(card_look(card)).dump();
  // A snapshot taken while the entry still exists. Its id, path and URL are compared with the
  // stage and with the stored history after the entry has been deleted.
  const json entry = eval("STATE.videoHistory.find((e) => e.prompt === " + js(prompt) + ")");
  const std::string id = entry.value("id", "");
  const std::string file = entry.value("file_path", "");
  // An empty id would weaken the later comparisons with the playing id and with the stored
  // history, so the test stops here.
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(eval(card_look(card) + ".buttons"), json::parse(R"(["▶ Phát", "📂 File", "✕"])"));

  // The finished video's push already put it on the stage; the stage is emptied so that
  // what plays next comes from the card's button. The player's events are caught from
  // before the click on.
  EXPECT_EQ(wait_for("STATE.currentPlayingVideoId", id, kNextPoll), id)
      << "the push played nothing";
  // Removing src and calling load() resets the player to having no data. Without it readyState
  // would still be high from the pushed video and the playback check would pass before the click.
  // Clearing the playing id and redrawing likewise removes the card's active mark, which the click
  // must bring back.
  eval(R"((() => {
    const v = document.getElementById('mainVideoPlayer');
    v.pause();
    v.removeAttribute('src');
    v.load();
    STATE.currentPlayingVideoId = null;
    renderUnifiedGallery();
    window.__media = [];
    for (const t of ['loadeddata', 'canplay', 'error']) v.addEventListener(t, () => window.__media.push(t));
    return true;
  })())");
  eval("[..." + card +
       ".querySelectorAll('button')].find((b) => b.textContent === '▶ Phát').click()");
  // A readyState of 2 means the current frame is available. The recorded events cover a state that
  // was reached and left again between two looks. An 'error' event is recorded as well but does
  // not count as playable; it only helps to explain a failure.
  const std::string playable =
      "(() => { const v = document.getElementById('mainVideoPlayer'); return v.readyState >= 2 "
      "|| window.__media.includes('loadeddata') || window.__media.includes('canplay'); })()";
  EXPECT_EQ(wait_for(playable, true, std::chrono::seconds(20)), true)
      << "events " << eval("JSON.stringify(window.__media)") << ", media error "
      << eval(
             "String(document.getElementById('mainVideoPlayer').error && "
             "document.getElementById('mainVideoPlayer').error.code)");
  const json stage = eval(R"((() => {
    const v = document.getElementById('mainVideoPlayer');
    return { src: v.currentSrc, shown: v.style.display, title: document.getElementById('videoStageTitle').textContent,
             media: location.origin + '/video?file=' };
  })())");
  EXPECT_EQ(stage["src"], entry["video_url"]);
  // rfind with position 0 is a starts-with test: the video must come from the page's own origin,
  // port included, through /video?file=.
  EXPECT_EQ(stage["src"].get<std::string>().rfind(stage["media"].get<std::string>(), 0), 0u)
      << stage.dump();
  EXPECT_EQ(stage["shown"], "block");
  EXPECT_EQ(stage["title"], "🎬 Đang chiếu: " + prompt);
  EXPECT_EQ(eval(card_look(card) + ".active"), true);

  // Deleting forgets the entry only: its file stays and comes back as a card of its own.
  eval("window.__confirms = []; [..." + card +
       ".querySelectorAll('button')].find((b) => b.title === 'Xóa khỏi danh sách').click()");
  const std::string name = fs::path(file).filename().string();
  const std::string file_card = card_by_prompt("Video (" + name + ")");
  // Both conditions sit in one expression so that they hold at the same moment; two separate waits
  // could be met by different redraws.
  ASSERT_EQ(wait_for(file_card + " !== null && " + card + " === null", true, kNextPoll), true)
      << "cards: " << eval("document.querySelector('#galleryView').textContent");
  const json file_entry = eval("STATE.videoHistory[0]");
  // Megabytes rounded to hundredths: 3000 bytes are 0.00286 MB, times 100 is 0.286, which rounds
  // to 0. Anything under 5243 bytes ends up as 0, a case the size text below treats separately.
  const double mb = std::round(static_cast<double>(fs::file_size(file)) / 1048576.0 * 100) / 100;
  EXPECT_DOUBLE_EQ(file_entry.value("file_size_mb", -1.0), mb);
  // A size of zero leaves only a space in the card. Otherwise the page itself turns the number
  // into text, because C++ would format it differently: 0.5 is "0.5" in the page but "0.500000"
  // from std::to_string.
  const std::string size_text =
      mb == 0
          ? " "
          : " · " + eval("String(STATE.videoHistory[0].file_size_mb)").get<std::string>() + "MB";
  // The whole look is compared, so an extra or missing field fails too. In these braces a list
  // becomes an object only when each element is a pair starting with a string; the two plain
  // strings of `meta` therefore stay an array.
  json expected = {{"kind", "🎬 VIDEO"},
                   {"kindClass", "type-badge badge-video"},
                   {"badge", "SẴN SÀNG PHÁT"},
                   {"badgeClass", "status-badge st-completed"},
                   {"prompt", "Video (" + name + ")"},
                   {"tooltip", "Video (" + name + ")"},
                   {"meta", {"Đã lưu trong máy", size_text}},
                   {"track", nullptr},
                   {"thumb", false},
                   {"buttons", {"▶ Phát", "📂 File", "✕"}},
                   // the stage still shows this very file under the id of its name
                   {"active", fs::path(file).stem().string() == id}};
  EXPECT_EQ(eval(card_look(file_card)), expected);
  // One card in all: the file is not listed twice, and deleting left nothing else behind.
  EXPECT_EQ(eval("document.querySelectorAll('#galleryView .media-card').length"), 1);
  EXPECT_EQ(eval("document.getElementById('totalMediaCount').textContent"), "1");
  EXPECT_EQ(eval("document.getElementById('mainVideoPlayer').currentSrc"), entry["video_url"]);
  EXPECT_EQ(eval("JSON.stringify(window.__confirms)"), "[]") << "deleting asks nothing";

  EXPECT_TRUE(fs::exists(file));
  // The stored history is read from disk, because the page's state alone would not show that the
  // deletion was saved. Other entries may be there; only the deleted id may not.
  const json hist = read_json(home_.data_folder() + "/vemto_video_jobs.json");
  ASSERT_TRUE(hist.is_array());
  for (const auto& e : hist) EXPECT_NE(e.value("id", ""), id);
  EXPECT_EQ(eval("JSON.stringify(window.__alerts)"), "[]");
}

// ---------------------------------------------------------------------------
// A filled gallery, as a user who has worked with the studio for a while has it.
// ---------------------------------------------------------------------------

struct CardCase {
  // The lookup key, equal to the card's whole prompt line. For a file without an entry that is its
  // generated title, such as "Video (clip_tu_dien_thoai.mp4)".
  const char* prompt;
  const char* badge;
  const char* badge_class;
  // Held as json so that a missing track (null) and a width such as "45%" compare directly with
  // what the page returned.
  json track;  // the progress fill's width, null without a track
};

class FilledGallery : public GalleryE2E, public ::testing::WithParamInterface<WindowSize> {
 protected:
  // Must run before start(). It makes nine cards: five video entries, two image entries and two
  // files that no entry names.
  void fill() {
    const std::string clip = out_dir_ + "/video_hoang_hon.mp4";
    const std::string rain = out_dir_ + "/video_pho_co.mp4";
    write_bytes(clip, fake::tiny_mp4());
    write_bytes(rain, fake::tiny_mp4());
    write_bytes(out_dir_ + "/clip_tu_dien_thoai.mp4", fake::tiny_mp4());  // no entry claims it
    const std::string portrait = out_dir_ + "/vemto_img_20250602_094500.png";
    const std::string fields = out_dir_ + "/vemto_img_20250601_081500.png";
    write_bytes(portrait, png_bytes(320, 320, 0xF4E2D8, 0xBA5370));
    write_bytes(fields, png_bytes(480, 320, 0xF7B733, 0x4A7023));
    // No image entry names this file, so its card is titled after the file itself.
    write_bytes(out_dir_ + "/anh_tai_ve.png", png_bytes(256, 256, 0x1E3C72, 0x2A5298));

    // One entry in progress, one queued, two completed with their files and one failed. The sunset
    // prompt is long on purpose of layout: its card must still keep its buttons and badges in
    // place.
    const json videos = {
        video_entry("video_dang_chay", "in_progress", 45, "2025-06-02 10:05",
                    "Thuyền buồm lướt trên vịnh Hạ Long giữa những đảo đá vôi trong sương sớm"),
        video_entry("video_hang_doi", "queued", 0, "2025-06-02 10:01",
                    "Chợ nổi Cái Răng nhộn nhịp ghe thuyền chở đầy trái cây"),
        video_entry("video_hoang_hon", "completed", 100, "2025-06-02 09:30",
                    "Một chú mèo đi dạo trên bãi biển lúc hoàng hôn, ánh nắng vàng rực rỡ "
                    "phủ lên từng con sóng nhỏ và những dấu chân in trên cát ướt",
                    clip),
        video_entry("video_pho_co", "completed", 100, "2025-06-01 20:15",
                    "Phố cổ Hội An dưới mưa đêm, đèn lồng lung linh phản chiếu trên mặt nước",
                    rain),
        video_entry("video_that_bai", "failed", 0, "2025-05-31 18:00",
                    "Rồng vàng uốn lượn trên nóc chùa Một Cột"),
    };
    const json images = {
        image_entry("vemto_img_20250602_094500", "2025-06-02 09:45",
                    "Chân dung cô gái mặc áo dài trắng bên hồ sen", "1024x1024", portrait),
        image_entry("vemto_img_20250601_081500", "2025-06-01 08:15",
                    "Núi rừng Tây Bắc mùa lúa chín, ruộng bậc thang vàng óng", "1536x1024", fields),
    };
    write_studio_data(home_, out_dir_, videos, images);
    // The unfinished jobs are resumed at start: the service keeps them where they are.
    fake::add_video_job(svc_, "video_dang_chay",
                        json::parse(R"([{"status": "in_progress", "progress": 45}])"));
    // The id repeats the one in the history entry, which ties the resumed job to this answer. Its
    // state never advances, so the badge and track stay put while the test reads them.
    fake::add_video_job(svc_, "video_hang_doi",
                        json::parse(R"([{"status": "queued", "progress": 0}])"));
  }
};

TEST_P(FilledGallery, ShowsEveryKindOfCardWithinTheWindow) {
  fill();
  // The session is named by width alone, so window sizes that share a width would also share this
  // name.
  ASSERT_NO_FATAL_FAILURE(start("gallery_look_" + std::to_string(GetParam().width)));
  // An empty string means the resize worked; anything else is shown as the reason. All the
  // measurements below depend on the new size.
  ASSERT_EQ(resize_page(*session_, GetParam()), "");
  const std::string size = size_name(GetParam());

  // Five videos, two images and two unclaimed files. The four files that entries do name must not
  // be counted a second time.
  EXPECT_EQ(eval("document.getElementById('totalMediaCount').textContent"), "9");
  // One example of each look; the two entries left out repeat a look already listed. The queued
  // job stands at 0 but is expected with an 8% fill, while the running one shows its real 45%.
  const CardCase cases[] = {
      {"Thuyền buồm lướt trên vịnh Hạ Long giữa những đảo đá vôi trong sương sớm",
       "in_progress 45%", "status-badge st-in_progress", "45%"},
      {"Chợ nổi Cái Răng nhộn nhịp ghe thuyền chở đầy trái cây", "queued", "status-badge st-queued",
       "8%"},
      {"Rồng vàng uốn lượn trên nóc chùa Một Cột", "failed", "status-badge st-failed", nullptr},
      {"Phố cổ Hội An dưới mưa đêm, đèn lồng lung linh phản chiếu trên mặt nước", "SẴN SÀNG PHÁT",
       "status-badge st-completed", nullptr},
      {"Video (clip_tu_dien_thoai.mp4)", "SẴN SÀNG PHÁT", "status-badge st-completed", nullptr},
      {"Chân dung cô gái mặc áo dài trắng bên hồ sen", "ĐÃ LƯU", "status-badge st-completed",
       nullptr},
      {"Ảnh (anh_tai_ve.png)", "ĐÃ LƯU", "status-badge st-completed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const json look = eval(card_look(card_by_prompt(c.prompt)));
    // A prompt that matches no card gives null, and this stops the test before its fields are
    // read.
    ASSERT_TRUE(look.is_object());
    EXPECT_EQ(look["badge"], c.badge);
    EXPECT_EQ(look["badgeClass"], c.badge_class);
    EXPECT_EQ(look["track"], c.track);
  }
  // Thumbnails are loaded (lazily) once their cards are in view.
  EXPECT_EQ(wait_for("[...document.querySelectorAll('#galleryView .card-thumb')].filter((i) => "
                     "i.getBoundingClientRect().top < innerHeight).every((i) => i.complete && "
                     "i.naturalWidth > 0)",
                     true, std::chrono::seconds(10)),
            true);

  // Nothing sticks out of the window or out of its card, and no two cards overlap.
  const json layout = eval(R"((() => {
    const box = (n) => n.getBoundingClientRect();
    const cards = [...document.querySelectorAll('#galleryView .media-card')].map(box);
    let overlap = 0;
    cards.forEach((a, i) => cards.slice(i + 1).forEach((b) => {
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) overlap++;
    }));
    const outOfCard = [...document.querySelectorAll('#galleryView .media-card')].flatMap((c) => {
      const cb = box(c);
      return [...c.querySelectorAll('button, .type-badge, .status-badge, .card-meta span, .card-thumb')]
        .filter((n) => { const b = box(n); return b.left < cb.left - 0.5 || b.right > cb.right + 0.5; })
        .map((n) => n.textContent || n.className);
    });
    const out = [...document.querySelectorAll('.shelf *, .theater *')]
      .filter((n) => { const b = box(n); return b.width > 0 && (b.right > innerWidth + 0.5 || b.left < -0.5); })
      .map((n) => n.id || n.className);
    return { overlap, outOfCard, out,
             scroll: document.documentElement.scrollWidth <= innerWidth && document.documentElement.scrollHeight <= innerHeight };
  })())");
  // The half pixel of slack absorbs fractional layout: a card ending at 300.3 beside one starting
  // at 300 is no overlap, since 300 is not below 299.8. Comparing whole lists makes a failure name
  // the elements that stick out.
  EXPECT_EQ(layout, json::parse(R"({"overlap": 0, "outOfCard": [], "out": [], "scroll": true})"));
  // A card's buttons stay on one row, and the first row of cards shows whole.
  const json rows = eval(R"((() => {
    const wrapped = [...document.querySelectorAll('#galleryView .card-actions')].filter((a) =>
      new Set([...a.children].map((b) => Math.round(b.getBoundingClientRect().top))).size > 1)
      .map((a) => a.closest('.media-card').querySelector('.card-prompt').textContent);
    const body = document.querySelector('.shelf-body').getBoundingClientRect();
    const first = document.querySelector('#galleryView .card-actions').getBoundingClientRect();
    return { wrapped, firstRowInView: first.bottom <= body.bottom + 0.5,
             shelfBar: Math.round(document.querySelector('.shelf-bar').getBoundingClientRect().height) };
  })())");
  // Buttons count as wrapped when their rounded tops differ. The first-row check holds only while
  // the shelf is at its top, so it has to come before the scrolling below.
  EXPECT_EQ(rows, json::parse(R"({"wrapped": [], "firstRowInView": true, "shelfBar": 44})"));

  // Layout can be read straight after a script has run, but a picture needs the window to have
  // drawn the result.
  ASSERT_TRUE(painted(*session_));
  const std::string path = kArtifacts + "/gallery_" + size + ".png";
  EXPECT_TRUE(screenshot(session_->window(), path)) << path;

  // The shelf shows a row or two at a time: the rest, scrolled to, in a second picture.
  eval(
      "(() => { const b = document.querySelector('.shelf-body'); b.scrollTop = b.scrollHeight; "
      "return b.scrollTop; })()");
  // Unlike the first wait, this one covers the thumbnails at every position, since scrolling to
  // the end brings the remaining lazy ones into reach.
  EXPECT_EQ(wait_for("[...document.querySelectorAll('#galleryView .card-thumb')].every((i) => "
                     "i.complete && i.naturalWidth > 0)",
                     true, std::chrono::seconds(10)),
            true);
  ASSERT_TRUE(painted(*session_));
  const std::string end = kArtifacts + "/gallery_" + size + "_end.png";
  EXPECT_TRUE(screenshot(session_->window(), end)) << end;
}

// Each window size runs as its own test with a fresh fixture. Its name comes from size_name(), as
// the screenshot names do, so a failed case is easily matched to its pictures.
INSTANTIATE_TEST_SUITE_P(Sizes, FilledGallery, ::testing::ValuesIn(kWindowSizes),
                         [](const auto& info) { return size_name(info.param); });

}  // namespace
}  // namespace vemto::e2e
