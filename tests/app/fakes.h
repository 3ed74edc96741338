// Test doubles of the application handle and a window, plus a clock whose sleeps wait
// until the test lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/app_handle.h"
#include "util/clock.h"
#include "util/error.h"

namespace app_test {

// Records what it was asked to print. With print_error set, both print methods throw before
// recording anything, so the counters show successful prints only.
class FakeWindow final : public ipc::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void print(const std::optional<ipc::PageSetup>& page) override {
    if (print_error) throw util::Error(*print_error);
    ++prints;
    last_page = page;
  }
  // Does not raise `prints`; whole documents are counted by the size of printed_documents.
  void print_document(const std::string& html, const std::optional<ipc::PageSetup>& page) override {
    if (print_error) throw util::Error(*print_error);
    printed_documents.push_back(html);
    last_page = page;
  }
  std::vector<std::string> printed_documents;
  int prints = 0;
  std::optional<ipc::PageSetup> last_page;
  std::optional<std::string> print_error;

 private:
  std::string label_;
};

// An application handle kept in memory: calls change or fill the public fields below, which a test
// sets beforehand or reads afterwards.
class FakeApp final : public ipc::AppHandle {
 public:
  util::Events& events() override { return null_; }
  // Ids start at 1 and only go up, so one that was removed is not given out again.
  std::uint64_t listen(std::string event, std::function<void(const nlohmann::ordered_json&)> handler) override {
    std::lock_guard l(mu);
    listeners.emplace(next_listener, std::make_pair(std::move(event), std::move(handler)));
    return next_listener++;
  }
  void unlisten(std::uint64_t id) override {
    std::lock_guard l(mu);
    listeners.erase(id);
  }
  // What a page's emit would do for native listeners.
  void page_emit(const std::string& event, const nlohmann::ordered_json& payload = nullptr) {
    std::vector<std::function<void(const nlohmann::ordered_json&)>> hs;
    {
      std::lock_guard l(mu);
      for (auto& [_, h] : listeners)
        if (h.first == event) hs.push_back(h.second);
    }
    for (auto& h : hs) h(payload);
  }
  std::size_t listener_count() {
    std::lock_guard l(mu);
    return listeners.size();
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard l(mu);
    return windows;
  }
  bool has_window(std::string_view label) override {
    std::lock_guard l(mu);
    return std::find(windows.begin(), windows.end(), label) != windows.end();
  }
  void focus_window(std::string_view label) override {
    std::lock_guard l(mu);
    focused.emplace_back(label);
  }
  void create_window(const ipc::WindowOptions& options) override {
    std::lock_guard l(mu);
    // A label in use is refused before anything is recorded, so `created` lists only windows that
    // were really added.
    if (std::find(windows.begin(), windows.end(), options.label) != windows.end())
      throw util::Error("a window with label `" + options.label + "` already exists");
    windows.push_back(options.label);
    created.push_back(options);
  }
  // An unknown label is ignored, and `created` keeps its entry after the window is gone.
  void destroy_window(std::string_view label) override {
    std::lock_guard l(mu);
    std::erase(windows, std::string(label));
  }
  void request_exit(std::optional<int> code) override {
    std::lock_guard l(mu);
    exit_code = code;
  }
  void open_url(const std::string& url) override { opened.push_back(url); }
  void reveal_path(const std::filesystem::path& p) override { revealed.push_back(p); }
  // Answers at once with confirm_answer, which the test sets beforehand; a null parent is recorded
  // as an empty label.
  bool confirm(ipc::Window* parent, const std::string& title, const std::string& message,
               ipc::ConfirmKind kind) override {
    std::lock_guard l(mu);
    confirms.push_back({parent ? parent->label() : "", title, message, kind});
    return confirm_answer;
  }
  void clipboard_set_text(const std::string& text) override {
    std::lock_guard l(mu);
    // The throw comes before the assignment, so a failed copy leaves the earlier text in place.
    if (clipboard_fails) throw util::Error("clipboard unavailable");
    clipboard = text;
  }
  // Counts each call, even when the clipboard is already empty.
  void clipboard_clear() override {
    std::lock_guard l(mu);
    clipboard.reset();
    ++clears;
  }
  std::optional<std::string> clipboard_text() override {
    std::lock_guard l(mu);
    return clipboard;
  }

  struct Confirm {
    std::string parent, title, message;
    ipc::ConfirmKind kind;
  };
  // Not recursive: a test that holds it to read fields must not call a method that locks.
  std::mutex mu;
  // One window exists from the start, so creating another "main" throws.
  std::vector<std::string> windows{"main"};
  std::vector<ipc::WindowOptions> created;
  std::vector<std::string> focused;
  // The outer optional tells whether an exit was requested, the inner one whether it came with a
  // code.
  std::optional<std::optional<int>> exit_code;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  std::vector<Confirm> confirms;
  bool confirm_answer = true;
  std::optional<std::string> clipboard;
  bool clipboard_fails = false;
  int clears = 0;
  // Ordered by id, so page_emit calls handlers in the order they were registered.
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const nlohmann::ordered_json&)>>> listeners;
  std::uint64_t next_listener = 1;

 private:
  util::NullEvents null_;
};


}  // namespace app_test
