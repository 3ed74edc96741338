#include "syncing/pull.h"

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <mutex>
#include <unordered_set>

#include "applog/applog.h"
#include "crypto/decrypt.h"
#include "crypto/state.h"
#include "net/request.h"
#include "spool/spool.h"
#include "store/clock.h"
#include "store/deletion_log.h"
#include "store/kv.h"
#include "store/mail.h"
#include "store/schema.h"
#include "store/state.h"


namespace syncing {

namespace {

std::mutex g_refresh_mu;
ShareKeyRefresh g_refresh;

std::string lower_unicode(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The address shown in the list: for the sent folder the first recipient (to, else cc,
// else from), elsewhere the first sender.
const Addr* listed_address(const Headers& h, bool sent) {
  if (sent) {
    if (!h.to.empty()) return &h.to.front();
    if (!h.cc.empty()) return &h.cc.front();
  }
  if (!h.from.empty()) return &h.from.front();
  return nullptr;
}

void write_spool_cursor(sqlite3* spool, std::int64_t next_seq) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(spool, store::kKvUpsertSql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return;
  }
  std::string value = std::to_string(next_seq);
  sqlite3_bind_text(st, 1, "main_cursor", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  (void)sqlite3_step(st);  // a failure here is ignored
  sqlite3_finalize(st);
}

}  // namespace

std::optional<std::int64_t> parse_cursor(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Read with the sign so that the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (r.ec != std::errc() || r.ptr != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

bool heal_impossible_cursor(store::Db& db) {
  if (db.query_int("SELECT count(*) FROM messages") > 0) {
    db.run("DELETE FROM kv WHERE key=?1", "cursor_heal_done");
    return false;
  }
  auto cursor = store::get_kv(db, "sync_cursor");
  if (!cursor) return false;
  auto value = parse_cursor(*cursor);
  if (!value || *value <= 0) return false;
  if (store::get_kv(db, "cursor_heal_done")) return false;
  store::reset_sync_cursor(db);
  store::set_kv(db, "cursor_heal_done", store::now_iso());
  return true;
}

std::int64_t read_cursor(store::Db& db) {
  auto v = store::get_kv(db, "sync_cursor");
  if (!v) return 0;
  return parse_cursor(*v).value_or(0);
}

void apply_batch(store::Db& db, const crypto::Session& session, const DeltaResponse& batch) {
  db.transaction([&] {
    std::unordered_set<std::string> locked;
    {
      auto st = db.prepare("SELECT id FROM accounts WHERE locked <> 0");
      while (st.step()) locked.insert(st.text(0));
    }
    for (const DeltaMessage& m : batch.changes) {
      if (!m.mailbox_id) continue;
      if (locked.contains(*m.mailbox_id)) continue;
      std::string folder = lower_unicode(m.folder);
      std::string folder_id = m.parent_id ? *m.parent_id : *m.mailbox_id + ":" + folder;

      std::string headers_text;
      try {
        auto plain = crypto::to_normalised_text(crypto::decrypt_to_bytes(session, m.headers_blob));
        headers_text.assign(plain.view());
      } catch (const util::Error& e) {
        applog::log("sync: skipping message " + m.id + " (header decrypt failed: " + e.chain() + ")");
        continue;
      }
      Headers headers;
      try {
        headers = read_headers(headers_text);
      } catch (const util::Error&) {
        // The reader's message quotes the decrypted text it stopped at: not for the log.
        applog::log("sync: skipping message " + m.id + " (header parse failed)");
        continue;
      }
      const Addr* addr = listed_address(headers, folder == "sent");

      store::SyncedMessage row;
      row.id = m.id;
      row.account_id = *m.mailbox_id;
      row.folder_id = std::move(folder_id);
      row.received_at = m.received_at;
      row.is_read = m.is_read;
      row.has_attachments = m.has_attachments;
      row.deleted_at = m.deleted_at;
      row.from_name = addr ? addr->name : std::nullopt;
      row.from_email = addr ? addr->email : std::string();
      row.subject = headers.subject;
      row.headers_json = std::move(headers_text);
      row.flag = m.flag;
      row.answered = m.answered;
      row.forwarded = m.forwarded;
      store::upsert_synced_message(db, row);
    }
    for (const Tombstone& t : batch.tombstones) store::apply_message_tombstone(db, t.id);
    store::set_kv(db, "sync_cursor", std::to_string(batch.next_seq));
  });
}

nlohmann::ordered_json to_json(const PullSummary& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["changes"] = s.changes;
  j["tombstones"] = s.tombstones;
  return j;
}

void set_share_key_refresh(ShareKeyRefresh refresh) {
  std::lock_guard lock(g_refresh_mu);
  g_refresh = std::move(refresh);
}

ShareKeyRefresh share_key_refresh() {
  std::lock_guard lock(g_refresh_mu);
  if (g_refresh) return g_refresh;
  return [](net::HttpClient&, const std::string&, crypto::CryptoState&, store::StoreState&) -> std::optional<std::string> {
    return std::nullopt;
  };
}

PullSummary pull(net::HttpClient& client, crypto::CryptoState& crypto_state, store::StoreState& store_state,
                 spool::SpoolState& spool_state, const PullOptions& options) {
  const std::string base = client.base();
  PullSummary totals;

  store_state.with_db([](store::Db& db) { (void)syncing::heal_impossible_cursor(db); });

  for (;;) {
    const std::int64_t since = store_state.with_db([](store::Db& db) { return read_cursor(db); });

    net::HttpRequest req;
    req.method = "GET";
    req.url = base + "/api/sync/changes?since=" + std::to_string(since);
    net::HttpResponse answer = net::do_request_with(client, req, std::nullopt);
    if (answer.status != 200) throw util::Error("sync delta returned " + std::to_string(answer.status));

    // The reader's message quotes where it stopped: for the log, not the page's sync line.
    DeltaResponse batch = util::with_context("sync delta unreadable", [&] { return read_delta_response(answer.body); });
    if (batch.empty()) return totals;
    if (batch.next_seq <= since)
      throw util::Error("sync feed did not advance past " + std::to_string(since) + " (nextSeq " +
                        std::to_string(batch.next_seq) + ")");

    if (!batch.shares.empty()) {
      const ShareKeyRefresh refresh = options.refresh ? options.refresh : share_key_refresh();
      if (auto err = refresh(client, base, crypto_state, store_state))
        applog::log("sync: share keys not refreshed (" + *err + ")");
    }

    totals.changes += batch.changes.size();
    totals.tombstones += batch.tombstones.size();

    std::unique_lock crypto_lock(crypto_state.mutex);
    if (!crypto_state.session) throw util::Error(crypto::kLocked);
    // Taken under the store lock and held past it, while the batch is let go.
    std::unique_lock<std::mutex> spool_lock;
    const bool applied = store_state.with_db([&](store::Db& db) {
      // While the request and the refresh were out the cursor may have been set back (a
      // resync, a mailbox that stopped being locked, a repair) or moved on by another pull.
      // This batch then answers a position nobody asks for any more, and storing its nextSeq
      // would undo the reset: the changes it was meant to bring back would never be pulled.
      // Drop it; the next pass asks again from where the cursor stands now.
      if (read_cursor(db) != since) return false;
      apply_batch(db, *crypto_state.session, batch);  // a throw releases both locks
      spool_lock = std::unique_lock(spool_state.mu);
      if (spool_state.db) write_spool_cursor(spool_state.db, batch.next_seq);
      return true;
    });
    if (!applied) continue;
    crypto_lock.unlock();
    batch = DeltaResponse{};
    spool_lock.unlock();
  }
}

}  // namespace syncing
