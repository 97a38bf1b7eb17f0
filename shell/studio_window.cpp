/*
 * Builds the GTK window and the web view inside it, loads the page on show(), and carries the
 * backend's scripts and dialog requests to them. The constructor makes the context, the view, the
 * bridge and the signal handlers before show() starts the first load, so that load already passes
 * through them. The handlers get the StudioWindow as their data pointer, so it must outlive the
 * signals of both widgets. closed_ is set when the GTK window is destroyed; scripts and reloads
 * check it, because the view itself stays referenced after that.
 */
#include "shell/studio_window.h"

#include <cstdio>
#include <utility>

#include "shell/bridge_policy.h"
#include "shell/display.h"
#include "shell/file_dialogs.h"
#include "shell/main_thread.h"
#include "shell/web_storage.h"

namespace vemto {

namespace {

// The finish call hands over a value or an error, and this callback owns whichever came. The
// script's result is of no use here, so it is only released.
void evaluation_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);  // the page was not ready or the script threw: ignored
}

}  // namespace

// The colour is parsed before anything is touched, so text that GDK cannot read leaves both window
// and view as they were. The view may be null, and then only the window is coloured.
void set_window_background(GtkWidget* window, WebKitWebView* view, const char* colour) {
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, colour)) return;
  if (view) webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider, so the rule stays in force after
  // this one is dropped.
  g_object_unref(css);
}

// bridge_ takes the origin from opts_, not from the parameter, which has been moved from by then.
// This relies on opts_ being declared before bridge_ in the class.
StudioWindow::StudioWindow(StudioWindowOptions opts, PageCalls calls)
    : opts_(std::move(opts)), bridge_(std::move(calls), opts_.origin) {
  // A context made earlier is taken out of the options, reference included. opts_ then keeps no
  // pointer to an object whose reference is given up a few lines below.
  WebKitWebContext* context = opts_.context ? std::exchange(opts_.context, nullptr)
                                            : persistent_web_context(opts_.store_dir);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Both properties can only be set while the view is being constructed, hence g_object_new with
  // the two together.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);   // the view holds it
  g_object_ref_sink(view_);  // kept past the window's destruction for late scripts

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifdef VEMTO_ALLOW_SITE_ENV
  // Test builds: the page's console goes to stdout, where the tests read it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Composited on software GL, a gallery scroll's frames took several times as long and
  // the web process held twice the memory as when the view paints without compositing.
  if (!has_gpu())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page copies texts (the transfer details of a top-up order) for the user; its
  // fallback for navigator.clipboard needs this. The view only ever shows our own page.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

  bridge_.attach(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // Connected only when there is a callback, because on_load_changed calls it without checking and
  // an empty std::function throws.
  if (opts_.on_first_load)
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  GdkGeometry hints{};
  hints.min_width = opts_.min_width;
  hints.min_height = opts_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_window_background(window_, view_, opts_.background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void StudioWindow::show() {
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, opts_.address.c_str());
}

// closed_ is read twice: here to spare queuing a useless script, and again on the main thread,
// since the window may close while the script waits. The lambda holds its own copy of the text, as
// the caller's string may be gone by the time it runs.
void StudioWindow::evaluate_js(const std::string& script) {
  if (closed_) return;
  run_on_main([this, script] {
    if (closed_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        evaluation_done, nullptr);
  });
}

json StudioWindow::folder_dialog(const std::string& start_folder) {
  return run_folder_dialog(gtk_window(), start_folder);
}

json StudioWindow::open_dialog(bool multiple, const std::vector<FileFilter>& filters) {
  return run_open_dialog(gtk_window(), multiple, filters);
}

json StudioWindow::save_dialog(const std::string& proposed_name,
                               const std::vector<FileFilter>& filters) {
  return run_save_dialog(gtk_window(), proposed_name, filters);
}

// TRUE tells WebKit that the decision has been made here, FALSE leaves it to WebKit's default
// handling. Requests for a new window are refused whatever their address; navigations go by
// navigation_allowed, and a missing address is refused too.
gboolean StudioWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<StudioWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && navigation_allowed(uri, self->opts_.origin)) return FALSE;
  std::fprintf(stderr, "vemto-studio: navigation away from the studio refused\n");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void StudioWindow::on_web_process_terminated(WebKitWebView*,
                                             WebKitWebProcessTerminationReason reason,
                                             gpointer data) {
  // A dead web process leaves an empty window with no way back: load the page again
  // (a fresh web process), whatever ended it.
  auto* self = static_cast<StudioWindow*>(data);
  std::fprintf(stderr, "vemto-studio: the page's web process ended (%d), loading it again\n",
               static_cast<int>(reason));
  // The view outlives the window, so its process can still end after closing; nothing is loaded
  // again then.
  if (self->closed_) return;
  webkit_web_view_load_uri(self->view_, self->opts_.address.c_str());
}

void StudioWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<StudioWindow*>(data);
  // Disconnected by the same function and data pointer that were connected, so a later load, such
  // as the one after a dead web process, does not run the callback a second time.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), self);
  auto done = std::move(self->opts_.on_first_load);
  done();
}

void StudioWindow::on_destroy(GtkWidget*, gpointer data) {
  static_cast<StudioWindow*>(data)->closed_ = true;
  gtk_main_quit();
}

}  // namespace vemto
