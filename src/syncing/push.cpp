/*
 * Empties the native side's part of the outbox: the rows are copied out once, then handled one at
 * a time in list order. The IMAP replay and `replay_entry` answer with the same verdict type, so
 * `push` treats their results alike. The CSRF tokens and the set of held-back message ids live for
 * one run and are shared by its rows. A row is deleted only after a verdict of Done or Discard, so
 * an interrupted run leaves the rest for the next one.
 */
#include "syncing/push.h"

#include "syncing/imap_replay.h"

#include <mutex>
#include <set>

#include "net/request.h"
#include "net/url.h"
#include "store/offline_queue.h"
#include "store/outbox.h"
#include "store/state.h"
#include "util/json_reader.h"
#include "syncing/wire.h"

namespace syncing {

namespace {

// "flag", "restore" and "send" are not in this list, so such a row goes to the service even when
// its id starts with "ext:".
bool is_imap_kind(const std::string& kind) {
  return kind == "move" || kind == "trash" || kind == "unread" || kind == "mark_read" || kind == "empty_folder" ||
         kind == "delete_forever";
}

bool is_id_kind(const std::string& kind) {
  return kind == "trash" || kind == "unread" || kind == "restore" || kind == "mark_read" || kind == "empty_folder" ||
         kind == "delete_forever";
}

// Replaces invalid UTF-8 instead of letting dump() throw: the library's exception is not a
// util::Error, so `replay_entry` would not catch it and the whole push would end.
std::string compact(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

bool is_file_change(const std::string& kind) {
  return kind == "file_move" || kind == "file_rename" || kind == "file_trash" || kind == "file_restore" ||
         kind == "file_delete";
}

// The order of the tests matters: the four codes worth another try are taken out before the
// general 4xx line would discard them. So 204 is Done, 404 is Discard and 429 is Retry; 3xx and
// 5xx reach the last line and are retried too.
ReplayOutcome judge(std::uint16_t status) {
  if (status >= 200 && status <= 299) return ReplayOutcome::Done;
  if (status == 401 || status == 408 || status == 425 || status == 429) return ReplayOutcome::Retry;
  if (status >= 400 && status <= 499) return ReplayOutcome::Discard;
  return ReplayOutcome::Retry;
}

}  // namespace

std::string discard_message(const std::string& kind) {
  return "A queued '" + kind + "' change could not be applied and was discarded.";
}

bool goes_to_imap(const std::string& kind, const std::optional<std::string>& message_id) {
  return message_id && message_id->starts_with("ext:") && is_imap_kind(kind);
}

// An unreadable payload gives no id instead of an error, so `push` can go on; for a kind
// `replay_entry` knows, the payload is read again there and the error reported.
std::optional<std::string> outbox_message_id(const store::OutboxEntry& e) {
  try {
    if (e.kind == "move") return read_move_payload(e.payload_json).id;
    if (e.kind == "flag") return read_flag_payload(e.payload_json).id;
    if (is_id_kind(e.kind)) return read_id_payload(e.payload_json).id;
  } catch (const util::Error&) {
  }
  return std::nullopt;
}

CsrfTokens fetch_csrf_tokens(net::HttpClient& client, const std::string& base) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = base + "/api/auth/csrf-token";
  net::HttpResponse answer = net::do_request_with(client, req, std::nullopt);
  // An answer that doesn't read (an error page in between) has no token either; the reader's
  // message (where it stopped) stays inner, out of the summary the page shows.
  nlohmann::ordered_json doc = util::with_context("no csrf token", [&] {
    return util::json::read_document(answer.body, [](util::json::TextReader& r) { return r.any(); });
  });
  if (!doc.is_object()) throw util::Error("no csrf token");
  auto m = doc.find("mailboxMutate");
  auto f = doc.find("filesMutate");
  // The end checks come first because an end iterator must not be dereferenced. Both tokens are
  // required even if this run's rows need only one.
  if (m == doc.end() || f == doc.end() || !m->is_string() || !f->is_string()) throw util::Error("no csrf token");
  return CsrfTokens{m->get<std::string>(), f->get<std::string>()};
}

// The branch for the kind fills in `req`, and one send at the end serves them all. A util::Error
// from the payload, the path segment or the request comes back as the verdict's error, so one bad
// row doesn't stop the rows after it.
ReplayVerdict replay_entry(const std::string& base, const CsrfTokens& tokens, const store::OutboxEntry& e,
                           net::HttpClient& client) {
  try {
    net::HttpRequest req;
    req.headers.emplace_back("X-CSRF-Token", e.kind.starts_with("file_") ? tokens.files_mutate : tokens.mailbox_mutate);
    const std::string mailbox = base + "/api/mailbox/messages/";
    const std::string files = base + "/api/files/";
    auto json_body = [&](nlohmann::ordered_json body) {
      req.body = compact(body);
      req.headers.emplace_back("Content-Type", "application/json");
    };
    const std::string& k = e.kind;
    // A payload that doesn't read is named by its kind; the reader's message, which may quote
    // the payload, stays inner, out of the summary the page shows.
    auto payload = [&](auto read) { return util::with_context("A queued '" + k + "' change could not be read.", read); };
    if (k == "send") {
      req.method = "POST";
      req.url = base + "/api/mailbox/send";
      req.body = e.payload_json;
      // The id belongs to the queued row, so a retry carries the same key and the service can tell
      // it from a second message.
      req.headers.emplace_back("Idempotency-Key", e.op_id);
      req.headers.emplace_back("Content-Type", "application/json");
    } else if (k == "move") {
      auto p = payload([&] { return read_move_payload(e.payload_json); });
      req.method = "PATCH";
      req.url = mailbox + net::path_segment(p.id);
      json_body({{"parentId", opt_json(p.parent_id)}});
    } else if (k == "flag") {
      auto p = payload([&] { return read_flag_payload(e.payload_json); });
      req.method = "POST";
      req.url = mailbox + net::path_segment(p.id) + "/flag";
      json_body({{"flag", opt_json(p.flag)}});
    } else if (k == "trash" || k == "unread" || k == "restore" || k == "mark_read") {
      auto p = payload([&] { return read_id_payload(e.payload_json); });
      req.method = k == "trash" ? "DELETE" : "POST";
      req.url = mailbox + net::path_segment(p.id);
      if (k == "unread") req.url += "/mark-unread";
      if (k == "restore") req.url += "/restore";
      if (k == "mark_read") req.url += "/mark-read";
    } else if (k == "file_move") {
      auto p = payload([&] { return read_move_payload(e.payload_json); });
      req.method = "PATCH";
      req.url = files + net::path_segment(p.id);
      json_body({{"parentId", opt_json(p.parent_id)}});
    } else if (k == "file_rename") {
      auto p = payload([&] { return read_rename_payload(e.payload_json); });
      req.method = "PATCH";
      req.url = files + net::path_segment(p.id);
      json_body({{"headersBlob", p.headers_blob}});
    } else if (k == "file_trash" || k == "file_delete" || k == "file_restore") {
      auto p = payload([&] { return read_id_payload(e.payload_json); });
      req.method = k == "file_restore" ? "POST" : "DELETE";
      req.url = files + net::path_segment(p.id);
      if (k == "file_delete") req.url += "/permanent";
      if (k == "file_restore") req.url += "/restore";
    } else {
      // Nothing is sent, yet `push` deletes the row, so a new kind needs its branch above before
      // it is queued. "empty_folder" and "delete_forever" end here when the id is not an "ext:"
      // one.
      return ReplayOutcome::Discard;
    }
    net::HttpResponse answer = net::do_request_with(client, req, std::nullopt);
    return judge(answer.status);
  } catch (const util::Error& err) {
    return std::unexpected(err);
  }
}

nlohmann::ordered_json to_json(const PushSummary& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pushed"] = s.pushed;
  j["dropped"] = s.dropped;
  j["failed"] = s.failed;
  j["lastError"] = opt_json(s.last_error);
  return j;
}

PushSummary push(net::HttpClient& client, store::StoreState& store_state, ImapReplay* imap) {
  ServerImapReplay server;
  if (!imap) imap = &server;
  const std::string base = client.base();

  std::vector<store::OutboxEntry> rows = store_state.with_db([](store::Db& db) {
    auto all = store::list_outbox(db);
    // A change of a file still only on this device waits while the file's first upload is
    // queued: the service has no file of that "local:" id, and the page's upload drain gives
    // the change to the file the upload makes (and then removes it).
    std::set<std::string> uploading;
    // The uploads are collected in a pass of their own, so the test below doesn't depend on where
    // in the list an upload stands.
    for (const auto& e : all) {
      if (e.kind != "file_upload") continue;
      if (auto id = store::payload_file_id(e.payload_json); id && id->starts_with("local:")) uploading.insert(*id);
    }
    std::vector<store::OutboxEntry> mine;
    for (auto& e : all) {
      if (store::flushed_by_ts(e.kind)) continue;
      if (is_file_change(e.kind)) {
        if (auto id = store::payload_file_id(e.payload_json); id && uploading.contains(*id)) continue;
      }
      mine.push_back(std::move(e));
    }
    return mine;
  });

  PushSummary summary;
  // Filled by the first row that goes to the service, so a run with IMAP rows alone asks for no
  // token.
  std::optional<CsrfTokens> tokens;
  std::set<std::string> held_back;

  for (const store::OutboxEntry& row : rows) {
    const std::optional<std::string> message_id = outbox_message_id(row);
    // Keeps one message's changes in order: if "flag" for id 7 is to be retried, a later "move" of
    // 7 is skipped while id 8 goes on. A skipped row is not counted and gains no attempt.
    if (message_id && held_back.contains(*message_id)) continue;

    ReplayVerdict verdict = ReplayOutcome::Retry;
    if (goes_to_imap(row.kind, message_id)) {
      verdict = imap->replay_imap_entry(store_state, row, *message_id);
    } else {
      // After a failed fetch this is still empty, so the next service row tries again.
      if (!tokens) {
        try {
          tokens = fetch_csrf_tokens(client, base);
        } catch (const util::Error& e) {
          verdict = std::unexpected(e);
        }
      }
      if (tokens) verdict = replay_entry(base, *tokens, row, client);
    }

    // A verdict holding an error keeps this value. The first message of the run is the one
    // reported; a Retry that came from a status, such as 503, sets none, so `failed` can be 1 with
    // no `last_error`.
    ReplayOutcome outcome = ReplayOutcome::Retry;
    if (verdict) {
      outcome = *verdict;
    } else if (!summary.last_error) {
      summary.last_error = verdict.error().outer();
    }

    // The store step comes after the request and before the counting: if it throws, the push ends
    // with the row uncounted.
    store_state.with_db([&](store::Db& db) {
      switch (outcome) {
        case ReplayOutcome::Done:
          store::delete_outbox_row(db, row.id);
          break;
        case ReplayOutcome::Discard:
          store::delete_outbox_row(db, row.id);
          break;
        case ReplayOutcome::Retry:
          store::bump_outbox_attempt(db, row.id);
          break;
      }
    });
    switch (outcome) {
      case ReplayOutcome::Done:
        ++summary.pushed;
        break;
      case ReplayOutcome::Discard:
        ++summary.dropped;
        if (!summary.last_error) summary.last_error = discard_message(row.kind);
        break;
      case ReplayOutcome::Retry:
        ++summary.failed;
        // Rows without a message id, such as "send" and the file kinds, hold nothing back.
        if (message_id) held_back.insert(*message_id);
        break;
    }
  }
  return summary;
}

}  // namespace syncing
