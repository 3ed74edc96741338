/*
 * Turns JSON text into the structs of syncing/wire.h. Each record has a table of field names and a
 * callback: `record` hands the callback a field's position in the table, and the callback reads
 * that value into the matching member. Nested records share the same Reader, so a list element is
 * read in place by its own function. A table and its callback must therefore be changed together.
 */
#include "syncing/wire.h"

#include <array>

#include "util/json_reader.h"

namespace syncing {

namespace {

using util::json::Field;
using util::json::Presence;
using Reader = util::json::TextReader;

// The positions here are the case numbers in `read_delta_message`: "isRead" is entry 4, and case 4
// reads a boolean. An entry inserted in the middle would shift the later values to the wrong
// members.
constexpr std::array<Field, 12> kDeltaMessageFields{{
    {"id", Presence::Required},
    {"folder", Presence::Required},
    {"mailboxId", Presence::Optional},
    {"parentId", Presence::Optional},
    {"isRead", Presence::Required},
    {"hasAttachments", Presence::Required},
    {"receivedAt", Presence::Required},
    {"deletedAt", Presence::Optional},
    {"headersBlob", Presence::Required},
    {"flag", Presence::Default},
    {"answered", Presence::Default},
    {"forwarded", Presence::Default},
}};

// Members whose key is not read keep their initial values, so a change without "answered" and
// "forwarded" has both as false.
DeltaMessage read_delta_message(Reader& r) {
  DeltaMessage m;
  r.record("DeltaMessage", kDeltaMessageFields, [&](std::size_t i) {
    switch (i) {
      case 0: m.id = r.string(); break;
      case 1: m.folder = r.string(); break;
      case 2: m.mailbox_id = r.opt_string(); break;
      case 3: m.parent_id = r.opt_string(); break;
      case 4: m.is_read = r.boolean(); break;
      case 5: m.has_attachments = r.boolean(); break;
      case 6: m.received_at = r.string(); break;
      case 7: m.deleted_at = r.opt_string(); break;
      case 8: m.headers_blob = r.string(); break;
      case 9: m.flag = r.opt_string(); break;  // the one defaulted key that takes null
      case 10: m.answered = r.boolean(); break;
      case 11: m.forwarded = r.boolean(); break;
    }
  });
  return m;
}

constexpr std::array<Field, 1> kTombstoneFields{{{"id", Presence::Required}}};

// The position is ignored because the table has a single entry.
Tombstone read_tombstone(Reader& r) {
  Tombstone t;
  r.record("Tombstone", kTombstoneFields, [&](std::size_t) { t.id = r.string(); });
  return t;
}

// The reader below tells only entry 0 from the rest, so a third entry would be read into `change`.
constexpr std::array<Field, 2> kShareChangeFields{{{"shareId", Presence::Required}, {"change", Presence::Required}}};

ShareChange read_share_change(Reader& r) {
  ShareChange s;
  r.record("ShareChange", kShareChangeFields, [&](std::size_t i) {
    if (i == 0)
      s.share_id = r.string();
    else
      s.change = r.string();
  });
  return s;
}

constexpr std::array<Field, 4> kDeltaResponseFields{{
    {"changes", Presence::Required},
    {"tombstones", Presence::Required},
    {"shares", Presence::Default},
    {"nextSeq", Presence::Required},
}};

constexpr std::array<Field, 2> kAddrFields{{{"name", Presence::Optional}, {"email", Presence::Required}}};

Addr read_addr(Reader& r) {
  Addr a;
  r.record("Addr", kAddrFields, [&](std::size_t i) {
    if (i == 0)
      a.name = r.opt_string();
    else
      a.email = r.string();
  });
  return a;
}

constexpr std::array<Field, 4> kHeadersFields{{
    {"from", Presence::Default},
    {"to", Presence::Default},
    {"cc", Presence::Default},
    {"subject", Presence::Default},
}};

// Returns a fresh list, so assigning it in `read_headers` replaces what was there; an empty array
// gives an empty list.
std::vector<Addr> read_addrs(Reader& r) {
  std::vector<Addr> out;
  r.sequence([&] { out.push_back(read_addr(r)); });
  return out;
}

}  // namespace

DeltaResponse read_delta_response(std::string_view text) {
  return util::json::read_document(text, [](Reader& r) {
    DeltaResponse d;
    r.record("DeltaResponse", kDeltaResponseFields, [&](std::size_t i) {
      switch (i) {
        case 0:
          // Clearing first makes the list hold the elements of this value alone, even if the
          // callback ran for the key before.
          d.changes.clear();
          r.sequence([&] { d.changes.push_back(read_delta_message(r)); });
          break;
        case 1:
          d.tombstones.clear();
          r.sequence([&] { d.tombstones.push_back(read_tombstone(r)); });
          break;
        case 2:
          d.shares.clear();
          r.sequence([&] { d.shares.push_back(read_share_change(r)); });
          break;
        case 3:
          d.next_seq = r.i64();
          break;
      }
    });
    return d;
  });
}

// All four keys may be missing: {"subject":"Hi"} gives that subject and three empty address lists.
Headers read_headers(std::string_view text) {
  return util::json::read_document(text, [](Reader& r) {
    Headers h;
    r.record("Headers", kHeadersFields, [&](std::size_t i) {
      switch (i) {
        case 0: h.from = read_addrs(r); break;
        case 1: h.to = read_addrs(r); break;
        case 2: h.cc = read_addrs(r); break;
        case 3: h.subject = r.string(); break;
      }
    });
    return h;
  });
}

IdPayload read_id_payload(std::string_view text) {
  // Static, so the lambda below can use the table without capturing it.
  static constexpr std::array<Field, 1> fields{{{"id", Presence::Required}}};
  return util::json::read_document(text, [](Reader& r) {
    IdPayload p;
    r.record("IdPayload", fields, [&](std::size_t) { p.id = r.string(); });
    return p;
  });
}

// Serves message and file moves alike. A null "parentId" gives an empty optional, which
// `replay_entry` turns back into null, so a move without a parent reaches the service as it was
// queued.
MovePayload read_move_payload(std::string_view text) {
  static constexpr std::array<Field, 2> fields{{{"id", Presence::Required}, {"parentId", Presence::Optional}}};
  return util::json::read_document(text, [](Reader& r) {
    MovePayload p;
    r.record("MovePayload", fields, [&](std::size_t i) {
      if (i == 0)
        p.id = r.string();
      else
        p.parent_id = r.opt_string();
    });
    return p;
  });
}

// Both keys are required; `replay_entry` passes the blob on unchanged, without looking inside it.
RenamePayload read_rename_payload(std::string_view text) {
  static constexpr std::array<Field, 2> fields{{{"id", Presence::Required}, {"headersBlob", Presence::Required}}};
  return util::json::read_document(text, [](Reader& r) {
    RenamePayload p;
    r.record("RenamePayload", fields, [&](std::size_t i) {
      if (i == 0)
        p.id = r.string();
      else
        p.headers_blob = r.string();
    });
    return p;
  });
}

// A null "flag" is a valid value: it becomes an empty optional and goes to the service as null.
FlagPayload read_flag_payload(std::string_view text) {
  static constexpr std::array<Field, 2> fields{{{"id", Presence::Required}, {"flag", Presence::Optional}}};
  return util::json::read_document(text, [](Reader& r) {
    FlagPayload p;
    r.record("FlagPayload", fields, [&](std::size_t i) {
      if (i == 0)
        p.id = r.string();
      else
        p.flag = r.opt_string();
    });
    return p;
  });
}

}  // namespace syncing
