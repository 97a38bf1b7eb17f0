// Every duration the studio waits for lives here, so tests can shrink them
// without touching the program's values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace vemto {

using Millis = std::chrono::milliseconds;

struct Durations {
  Millis startup_resume_delay{2000};  // before unfinished jobs are resumed
  // The window's start-up work waits for the page's first load, but never longer than this.
  Millis startup_work_wait{10000};
  Millis track_interval{8000};      // between status polls of a video job
  Millis track_backoff_cap{45000};  // longest wait after a 429
  int track_max_passes = 450;       // polls before a tracker gives up
  // Longest wait for one answer of the credential store; long enough for a user to type
  // the password of a locked keyring, short enough that a hung store cannot block for good.
  Millis secret_store_wait{30000};
  // How long a call cancelled at that deadline may still take to end before the caller
  // gives it up and goes on without it.
  Millis secret_store_grace{2000};

  // Local media server.
  Millis media_accept_retry{50};  // after a failed accept (out of descriptors)
  // Whole time a connection has to send its request head: a total, so a trickle of
  // bytes cannot keep a connection forever.
  Millis media_request_head_timeout{5000};
  // Longest time an answer may go without the client taking any of it; generous, as a
  // paused player stops reading for a while.
  Millis media_send_timeout{300000};
  // How long a worker waits with a full socket for a reader that is taking the answer
  // fast, before it hands the connection to the parked ones.
  Millis media_fast_reader_wait{5};
  // How long a worker waits on a connection just taken for its request's first bytes,
  // which a client sends right after connecting, before it parks the connection.
  std::chrono::microseconds media_head_first_wait{300};
  // How long a connection whose answer is out stays open, its write side shut, reading
  // and dropping what the client still sends, so that closing does not reset it and
  // drop the answer's tail. A client that closes on its own ends it sooner.
  Millis media_close_linger{2000};
  // How long a card's thumbnail request waits for the thumbnail to be made before it is
  // answered with the whole picture; the largest the codec takes (20000x20000) are made
  // in under two seconds.
  Millis media_thumb_wait{5000};
  // How long a media worker beyond the few kept waiting goes without any event before
  // it ends. Far longer than the gaps of a steady load, so workers are not started and
  // ended by the hundred a second.
  Millis media_worker_idle_end{2000};

  // Video jobs: the time-outs of the service's video calls and the growth of a
  // tracker's interval after each 429.
  Millis track_backoff_step{8000};
  Millis video_connect_timeout{10000};
  Millis video_create_read_timeout{120000};
  Millis video_status_read_timeout{60000};
  Millis video_content_read_timeout{180000};
  Millis video_cancel_read_timeout{60000};

  // Catalogue synchronisation: short, so an unreachable service costs little at start.
  Millis models_connect_timeout{5000};
  Millis models_read_timeout{12000};
  // Whole time of one catalogue request (connect plus read limit): a page call waits for
  // it, and a trickle of bytes would restart the read limit without end.
  Millis models_total_timeout{17000};

  // Local files: longest wait for the desktop's file manager to answer a request to show
  // a file, before its folder is opened the plain way.
  Millis file_manager_wait{3000};

  // Wallet and top-up: the time-outs of the wallet, key-test, order, login and QR calls,
  // and the top-up watch's pace and length.
  Millis wallet_connect_timeout{10000};
  Millis wallet_read_timeout{30000};
  // Whole time of each of those requests (connect plus read limit), for the page calls
  // that wait on them.
  Millis wallet_total_timeout{40000};
  Millis topup_watch_interval{7000};
  Millis topup_watch_length{1500000};

  // Image jobs: the generation call waits long for a slow model; the picture an answer
  // points to gets a shorter read time-out.
  Millis image_connect_timeout{10000};
  Millis image_read_timeout{180000};
  Millis image_fetch_read_timeout{60000};

  // Self-update: the release check's time-outs, the download's (connect and each read),
  // and the pauses before the installation and before the program ends on each system.
  Millis update_check_connect_timeout{5000};
  Millis update_check_read_timeout{10000};
  // Whole time of the check's request (connect plus read limit): the page waits for it.
  Millis update_check_total_timeout{15000};
  Millis update_download_timeout{180000};
  Millis update_install_pause{1200};
  Millis update_exit_pause_windows{1000};
  Millis update_exit_pause_mac{1200};
};

// The program's durations: the defaults, with what a test build lets its environment
// shorten. Every part that waits is given its durations by whoever constructs it.
Durations program_durations();

// Hears of each wait of a video job's tracker (the job's id and the interval) before it
// begins, so tests can watch the pace without waiting it out.
using TrackWaitObserver = std::function<void(const std::string& vid, Millis interval)>;

// A one-shot flag that a waiting thread can sleep on and another can raise.
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> g(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard<std::mutex> g(m_);
    return set_;
  }
  // True when the event was raised before the time ran out.
  bool wait_for(Millis d) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, d, [this] { return set_; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace vemto
