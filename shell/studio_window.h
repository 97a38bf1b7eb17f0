// The studio's main window: a GTK window holding the web view that shows the page,
// with the script bridge. It is also the backend's window host.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <string>

#include "backend/window_host.h"
#include "shell/script_bridge.h"

namespace vemto {

struct StudioWindowOptions {
  std::string title;
  std::string address;    // "http://127.0.0.1:<port>/"
  std::string origin;     // "http://127.0.0.1:<port>": the only origin the view shows
  std::string store_dir;  // persistent web storage
  // The view's context, made earlier from store_dir (the window takes its reference);
  // null: the window makes it.
  WebKitWebContext* context = nullptr;
  int width = 1340, height = 900;
  int min_width = 1060, min_height = 700;
  const char* background = "#08080C";
  // Main thread, once: the page's first load has ended (loaded or failed).
  std::function<void()> on_first_load;
};

class StudioWindow : public WindowHost {
 public:
  // Creates the window and its view on the main thread; nothing is shown or loaded yet.
  StudioWindow(StudioWindowOptions opts, PageCalls calls);

  // Shows the window and loads the page. Closing the window quits the window loop.
  void show();

  // Any thread. Queued to the main thread; a failed evaluation is ignored, and so is a
  // script that arrives after the window has closed.
  void evaluate_js(const std::string& script) override;

  // The native dialogs, modal to this window (shell/file_dialogs.cpp).
  json folder_dialog(const std::string& start_folder) override;
  json open_dialog(bool multiple, const std::vector<FileFilter>& filters) override;
  json save_dialog(const std::string& proposed_name,
                   const std::vector<FileFilter>& filters) override;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  StudioWindowOptions opts_;
  ScriptBridge bridge_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> closed_{false};
};

// Applies the window background (shown until the page paints) to a window and its view.
void set_window_background(GtkWidget* window, WebKitWebView* view, const char* colour);

}  // namespace vemto
