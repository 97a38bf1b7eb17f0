/*
 * Shows native file choosers and turns the user's response into JSON. The three public functions
 * fill a DialogAsk and pass it to run_dialog, which shows the dialog on the main thread and blocks
 * until on_response fulfils the promise in Pending. A worker thread waits on the future, while the
 * main thread keeps its loop turning.
 */
#include "shell/file_dialogs.h"

#include <chrono>
#include <future>
#include <memory>

#include "shell/main_thread.h"

namespace vemto {
namespace {

struct DialogAsk {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = "";
  bool multiple = false;
  std::string start_folder;
  std::string proposed_name;
  std::vector<FileFilter> filters;
};

// Allocated by run_dialog and freed by on_response, which is the only place that fulfils the
// promise.
struct Pending {
  GtkFileChooserAction action;
  std::promise<json> answer;
};

// Takes ownership of data, so it must run only once for each dialog. Any response other than
// accept leaves the result null.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    json paths = json::array();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      paths.push_back(static_cast<const char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
    // Saving answers with the bare path, such as "/a/x.png". The other actions answer with a list
    // even for one choice, such as ["/a/x.png"].
    if (pending->action == GTK_FILE_CHOOSER_ACTION_SAVE)
      result = paths.empty() ? json(nullptr) : paths[0];
    else if (!paths.empty())
      result = std::move(paths);
  }
  pending->answer.set_value(std::move(result));
  // Drops the reference that show_dialog got when it created the dialog and left for this handler
  // to release.
  g_object_unref(dialog);
}

void show_dialog(GtkWindow* parent, const DialogAsk& ask, Pending* pending) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(ask.title, parent, ask.action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, ask.multiple);
  if (!ask.start_folder.empty())
    gtk_file_chooser_set_current_folder(chooser, ask.start_folder.c_str());
  if (ask.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, ask.proposed_name.c_str());
  }
  bool first = true;
  for (const FileFilter& f : ask.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.text.c_str());
    for (const std::string& p : f.patterns)
      gtk_file_filter_add_pattern(filter, any_case_pattern(p).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    // The first filter is the one selected when the dialog opens; the others are offered beside
    // it.
    if (first) gtk_file_chooser_set_filter(chooser, filter);
    first = false;
  }
  g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

json run_dialog(GtkWindow* parent, DialogAsk ask) {
  auto* pending = new Pending{ask.action, {}};
  // The future must be taken before the dialog is shown: on_response deletes pending, so it may be
  // gone by the time this function goes on.
  std::future<json> answer = pending->answer.get_future();
  if (g_main_context_is_owner(g_main_context_default())) {
    // Already on the main thread: waiting here would stop the loop that shows the dialog.
    show_dialog(parent, ask, pending);
    // Each turn blocks until the loop has something to do, and on_response runs inside one of
    // them. Other main-loop work runs here too, so callers can see state change during the wait.
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      g_main_context_iteration(nullptr, TRUE);
  } else {
    // The work outlives this statement, so it owns ask and copies the pointers. The parent window
    // must still exist when it runs.
    run_on_main([parent, ask = std::move(ask), pending] { show_dialog(parent, ask, pending); });
  }
  return answer.get();
}

}  // namespace

// Works byte by byte and widens ASCII letters only, so bytes of accented UTF-8 letters pass
// unchanged and still match by case. "*" and "?" stay wildcards. For example, "a[1*" becomes
// "[aA][[]1*".
std::string any_case_pattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower >= 'a' && lower <= 'z') {
      out += '[';
      out += lower;
      out += static_cast<char>(lower - 'a' + 'A');
      out += ']';
    } else if (c == '[') {
      out += "[[]";
    } else {
      out += c;
    }
  }
  return out;
}

json run_folder_dialog(GtkWindow* parent, const std::string& start_folder) {
  DialogAsk ask;
  ask.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  ask.title = "Chọn thư mục lưu";
  ask.start_folder = start_folder;
  return run_dialog(parent, std::move(ask));
}

json run_open_dialog(GtkWindow* parent, bool multiple, const std::vector<FileFilter>& filters) {
  DialogAsk ask;
  ask.action = GTK_FILE_CHOOSER_ACTION_OPEN;
  ask.title = multiple ? "Chọn ảnh tham chiếu" : "Chọn ảnh";
  ask.multiple = multiple;
  ask.filters = filters;
  return run_dialog(parent, std::move(ask));
}

json run_save_dialog(GtkWindow* parent, const std::string& proposed_name,
                     const std::vector<FileFilter>& filters) {
  DialogAsk ask;
  ask.action = GTK_FILE_CHOOSER_ACTION_SAVE;
  ask.title = "Lưu bản sao";
  ask.proposed_name = proposed_name;
  ask.filters = filters;
  return run_dialog(parent, std::move(ask));
}

}  // namespace vemto
