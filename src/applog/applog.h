// The application log: one plain-text file, "app.log" in the log directory, that every
// part of the native side appends lines to.
//
// It is opened once, by `init` when the event loop is ready. Until then `log` does
// nothing. `init` moves a previous "app.log" larger than 5 MiB aside to "app.log.1",
// redirects standard error into the file and installs the panic reporter, which writes
// "PANIC thread=..." entries. Lines are written unbuffered under one mutex, so lines from
// different threads never interleave and the last lines before a crash are on disk.
// Callable from any thread. Nothing secret is ever passed to `log`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace applog {

// A file of more than this many bytes is moved aside at start; one of exactly this size stays.
inline constexpr std::uintmax_t kRotateBytes = 5 * 1024 * 1024;

// Opens the log in util::app_log_dir(). Every failure leaves the log closed, silently.
void init();
// The same with an explicit directory (tests, the headless runner).
void init_in(const std::filesystem::path& dir);

// Appends "<UTC time> <text>\n". No effect while closed; write errors are ignored.
void log(std::string_view text);

// The path of "app.log" once open.
std::optional<std::filesystem::path> path();

// One log line's time stamp, e.g. 2025-03-07T09:05:01.042Z.
std::string timestamp();

// Commands of the page (the dispatcher decodes the arguments).
// "app_log": logs "[ui] " and the first line of `line`, cut to 400 characters.
void app_log(std::string_view line);
// The first line of a page text cut as "app_log" does (without the prefix).
std::string cut_ui_line(std::string_view line);
// "app_log_path": the path as text (invalid UTF-8 replaced), or no value while closed.
std::optional<std::string> app_log_path();
// "diag_log": appends "<unix ms> <line>\n" to "chat-timing.log" in `dir`
// (util::app_log_dir() when empty). Throws util::Error with the failing step's text.
void diag_log(std::string_view line, const std::filesystem::path& dir = {});

// For tests only: closes the log so that init can run again.
void reset_for_tests();

}  // namespace applog
