// The cached protected account key: the page may keep the user's passphrase-protected
// private key on this device ("key-{id}.asc", see store/account_files.h) so that the app
// unlocks with the passphrase alone. Only the protected key text is ever written, exactly
// as the page handed it; the passphrase never touches the disk.
//
// File-system failures throw util::Error with the operating system's text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace crypto::cached_key {

// Whether anything exists at `path` (a path that cannot be examined counts as absent).
bool present(const std::filesystem::path& path);

// Creates or truncates `path` with mode 0600 from its first byte (an existing file's mode
// is set to 0600 before anything is written) and writes `blob` unchanged.
void store(const std::filesystem::path& path, std::string_view blob);

// Deletes the file when it exists; a missing file is no error.
void forget(const std::filesystem::path& path);

// The whole file as text; none when it does not exist. Content that is not valid UTF-8
// fails with "stream did not contain valid UTF-8".
std::optional<std::string> read(const std::filesystem::path& path);

// The whole file as text for unlocking; a missing file fails with the system's
// not-found text.
std::string read_for_unlock(const std::filesystem::path& path);

}  // namespace crypto::cached_key
