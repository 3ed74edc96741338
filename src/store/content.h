// A received message's content columns and attachment cache, written together, and its
// text columns read back.
//
// `write_message_content` stores the decoded text, the HTML, the raw source, the signature
// columns and the attachment cache of one message row in one transaction (inside the
// caller's when one is open), so that a failure anywhere leaves the row and its cache as
// they were: never a new text beside an old source.
//
// How large a message the store holds: SQLite is built with its largest value and row
// length, 2,147,483,647 bytes (SQLITE_MAX_LENGTH). The row's content (text, HTML, raw
// source and the row's other columns) and each attachment must fit in the connection's
// length limit less 1 MiB for the rest of the row; content that does not is refused
// before anything is written, with "message too large to store: {n} bytes of text, HTML
// and source (the store holds at most {limit})". Every message of valid UTF-8 up to the
// 629,145,600-byte receive cap fits: its source is at most that and its text and HTML,
// decoded from its own parts, no more than twice that again. Only a message whose bytes
// grow on the way to UTF-8 (every invalid byte becomes the three bytes of U+FFFD, a
// single-byte charset up to three bytes a character) can pass the limit below the cap.
//
// Memory: once the text, the HTML or the source is 64 KiB or more, all three go in
// through SQLite's incremental blob writes into zero-filled values of their lengths,
// which SQLite lays out page by page without building them in memory (they then have the
// storage class BLOB and read back as the same text); so does every attachment of 64 KiB
// or more. The search index's update trigger, which would have SQLite build the
// zero-filled text in memory, is set aside for that one statement inside the transaction,
// and the index entry is replaced by hand (the old text's terms out, the new text's in,
// bound without a copy). Smaller content is bound as text without a copy and SQLite
// builds the row's record from it. While content of 64 KiB or more is written, the
// connection's page cache is held at 8 MiB (the written pages go out to the log rather
// than staying in memory), and its size before comes back after it.
//
// Reading back: `read_message_text` answers a text column exactly as its plain SELECT read
// through `Db::query_opt_text` does. A value of 64 KiB or more (text or blob) is read
// through an incremental blob read straight into the returned string, under the same 8 MiB
// page cache: SQLite then neither assembles the value in a buffer of its own nor keeps its
// pages in the connection's cache, and the string is the one copy in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db.h"
#include "store/mail.h"

namespace store {

// Text, HTML, sources and attachments of this many bytes or more are written through blob
// writes, and text columns of this many bytes or more are read back through blob reads.
inline constexpr std::size_t kLargeContentBytes = 64 * 1024;

struct MessageContent {
  std::string_view text;                 // body_plaintext
  std::optional<std::string_view> html;  // body_html; none stores NULL
  std::string_view raw;                  // raw_eml: valid UTF-8 (the caller replaced the rest)
  bool encrypted = false;
  std::string sig_status;  // "none", "good" or "failed"; signed_ok follows "good"
  std::span<const AttachmentInput> attachments;
  // The text's bytes are followed by a NUL (it lies in a std::string): the search index
  // then reads them where they are instead of copying them to add one.
  bool text_nul_terminated = false;
  // Called once a large source is on the row, before the search index takes the text: a
  // caller that holds the source only for this write may free it there, so that the
  // index's terms never add to a copy of the message still in memory. Nothing may read
  // `raw` after it.
  std::function<void()> raw_stored;
};

// The most bytes of text, HTML and source one message row takes (the connection's length
// limit less 1 MiB for the row's other columns).
std::uint64_t max_content_bytes(Db& db);

// Writes everything above on the row `id` and replaces its attachment cache (the
// attachments, has_attachments). A row that does not exist changes nothing, but the
// attachment cache is still replaced (as `replace_attachments` does).
void write_message_content(Db& db, const std::string& id, const MessageContent& content);

// The text column `column` (body_plaintext, body_html or raw_eml) of the message row `id`,
// as "SELECT {column} FROM messages WHERE id=?1" read with `Db::query_opt_text` answers it:
// none when there is no such row or the column is NULL, else the value's bytes (a blob's
// as they are). One small query first reads the value's type and length from the row's
// header; a value under `kLargeContentBytes` (and anything but text or a blob) is then read
// by that SELECT, a larger one by a blob read inside one read transaction (inside the
// caller's when one is open), with the page cache held at 8 MiB and its size before back
// after it, however the read ends. Database errors pass up unchanged (SQLite's own text);
// a failed read leaves no part of the value behind unwiped.
std::optional<std::string> read_message_text(Db& db, std::string_view column, const std::string& id);

}  // namespace store
