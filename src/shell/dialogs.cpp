// Message, confirm and file-chooser dialogs.
#include "shell/shell_impl.h"

#include "shell/file_dialog.h"

namespace shell {

// Shows the dialog and returns at once; `done` is called later, exactly once, with true for OK and
// false for any other ending. The open dialog is kept in `dialogs`, where answer_open_dialog finds
// it.
void Shell::Impl::show_message(ShellWindow* parent, const std::string& title, const std::string& message,
                               ipc::ConfirmKind kind, bool ok_cancel, std::function<void(bool)> done) {
  GtkMessageType type = kind == ipc::ConfirmKind::Warning ? GTK_MESSAGE_WARNING
                        : kind == ipc::ConfirmKind::Error ? GTK_MESSAGE_ERROR
                                                          : GTK_MESSAGE_INFO;
  // A missing or already closed parent leaves the dialog without one. The "%s" keeps percent signs
  // in the message from being read as a format.
  GtkWidget* d = gtk_message_dialog_new(parent && parent->alive ? GTK_WINDOW(parent->window) : nullptr,
                                        GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                        ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  // Lives as long as the response handler; `answered` is what keeps `done` from being called
  // twice.
  struct Ctx {
    Impl* impl;
    std::function<void(bool)> done;
    bool answered = false;
  };
  auto* ctx = new Ctx{this, std::move(done)};
  dialogs.push_back(d);
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
        auto* c = static_cast<Ctx*>(p);
        if (!c->answered) {
          // Set before the call, so that anything `done` sets off finds the question already
          // settled.
          c->answered = true;
          c->done(response == GTK_RESPONSE_OK);
        }
        // Destroying the dialog disconnects this handler, and the notify below then frees `c`, so
        // it must not be used after this.
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      ctx,
      [](gpointer p, GClosure*) {
        // Runs when the handler goes away, which also covers a dialog destroyed along with its
        // parent: the waiting caller then gets false rather than nothing.
        auto* c = static_cast<Ctx*>(p);
        if (!c->answered) c->done(false);  // destroyed without an answer
        delete c;
      },
      GConnectFlags(0));
  // Takes the dialog out of the list however it ends, so `dialogs` holds no dead widgets.
  g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget* dw, gpointer p) {
                     auto& ds = static_cast<Impl*>(p)->dialogs;
                     ds.erase(std::remove(ds.begin(), ds.end(), dw), ds.end());
                   }),
                   this);
  gtk_widget_show_all(d);
}

// Opens the chooser and returns; `respond` is called from the response handler once the user has
// finished.
void Shell::Impl::file_dialog(ShellWindow& w, bool save, const nlohmann::ordered_json& args, ipc::Reply respond) {
  FileDialogRequest req = file_dialog_request(save, args);
  // Kept for answer_file_dialog, which waits until the chooser shows this folder. Must come before
  // `req` is moved away below.
  chooser_folder = req.folder;
  GtkFileChooserAction action = req.action == FileDialogRequest::Action::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : req.action == FileDialogRequest::Action::OpenFolder
                                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(req.title.c_str(), GTK_WINDOW(w.window), action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, req.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (req.folder) gtk_file_chooser_set_current_folder(fc, req.folder->c_str());
  // A save offers the name as editable text. An open can only preselect an existing file, which
  // takes a full path, so a name without a folder is ignored there.
  if (req.name) {
    if (save) {
      gtk_file_chooser_set_current_name(fc, req.name->c_str());
    } else if (req.folder) {
      std::string file = (std::filesystem::path(*req.folder) / *req.name).string();
      gtk_file_chooser_select_filename(fc, file.c_str());
    }
  }
  for (const FileFilter& filter_def : req.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_def.name.c_str());
    for (const std::string& pattern : filter_def.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  struct Ctx {
    ipc::Reply respond;
    FileDialogRequest request;
  };
  // From here on the request belongs to the context; `req` is moved from and must not be read.
  auto* ctx = new Ctx{std::move(respond), std::move(req)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* c = static_cast<Ctx*>(p);
                     std::optional<std::vector<std::string>> chosen;
                     // Any response but accept leaves `chosen` empty, which file_dialog_answer can
                     // tell from a list of files. A cancel is still sent as a success, not as an
                     // error.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* it = files; it; it = it->next) {
                         chosen->push_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                     }
                     c->respond(ipc::Answer::success(file_dialog_answer(c->request, chosen)));
                     delete c;
                     // No parent widget owns a native chooser, so the reference from its creation
                     // is dropped here, together with the context.
                     g_object_unref(d);
                   }),
                   ctx);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Blocks the calling thread until the user answers. It must not be called on the main thread,
// which has to be free to show the dialog and handle its response.
bool Shell::confirm(ipc::Window* parent, const std::string& title, const std::string& message,
                    ipc::ConfirmKind kind) {
  Impl* impl = impl_.get();
  // Shared because a std::function must be copyable and a promise is not.
  auto answer = std::make_shared<std::promise<bool>>();
  auto fut = answer->get_future();
  // The label travels instead of the pointer, and the window is looked up again on the main
  // thread, as it may have closed by then.
  std::string parent_label = parent ? parent->label() : "";
  post_main([impl, answer, parent_label, title, message, kind] {
    impl->show_message(impl->find(parent_label), title, message, kind, true,
                       [answer](bool ok) { answer->set_value(ok); });
  });
  return fut.get();
}

}  // namespace shell
