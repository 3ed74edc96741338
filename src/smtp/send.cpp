/*
 * Turns a send request into one finished message and delivers it. The account and its optional key
 * come out of the store, the message is built whole in memory, and the same bytes go to the SMTP
 * server and then, for an IMAP account, to the Sent folder. Encryption recipients and the presence
 * of a key decide between the encrypted, signed and plain forms. Everything that can be refused
 * locally is checked before a connection is opened, so such a failure sends nothing. Key material
 * is overwritten as soon as the message is built, the account's secrets at the end of the send.
 */
#include "smtp/send.h"

#include <cassert>
#include <cstdint>

#include "crypto/encrypt.h"
#include "crypto/session.h"
#include "crypto/signatures.h"
#include "imapsync/changes.h"
#include "store/external_accounts.h"
#include "store/state.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/secret_buffer.h"
#include "util/strings.h"
#include "util/wipe_on_exit.h"

namespace smtp {
namespace {

// The text without the white space around it, as util::trim cuts it, without a copy (an
// attachment's base64 is tens of MiB).
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kBlank);
  // Text of blanks only gives an empty view; without this exit substr would throw on npos. For "
  // QQ==\n" the first kept index is 1 and the last 4, so 4 characters remain.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The account's and the key's secrets, overwritten when the send is over, however it ends.
struct Secrets {
  std::optional<store::ExternalAccountInput> account;
  std::optional<ExternalKeyText> key;
  // Declared last and so destroyed first: account and key still exist when they are overwritten.
  util::WipeOnExit<std::optional<store::ExternalAccountInput>, std::optional<ExternalKeyText>> wipe{account, key};
};

}  // namespace

void ExternalKeyText::wipe_secrets() {
  util::wipe_string(passphrase);
  util::wipe_string(private_key);
}

std::string wire_form(std::string_view message) {
  std::string out = canonical_crlf(message);
  // Text without a final line end gains one: "a" becomes "a\r\n", while "a\n" is complete after
  // the conversion. Empty input becomes a lone CRLF.
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::string wire_form(std::string&& message) {
  std::string out = canonical_crlf(std::move(message));
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// Cc or Bcc alone is not enough, To must have an entry. Recipients are kept in the order To, Cc,
// Bcc, duplicates included, and the first bad address ends the check with an error quoting it.
Envelope check_envelope(const std::string& from, const std::vector<std::string>& to,
                        const std::vector<std::string>& cc, const std::vector<std::string>& bcc) {
  if (to.empty()) throw util::Error("add at least one recipient");
  Envelope e;
  try {
    e.from = parse_bare_address(from);
  } catch (const util::Error& err) {
    throw util::Error("invalid From '" + from + "': " + err.outer());
  }
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& entry : *list) {
      try {
        e.recipients.push_back(parse_bare_address(entry));
      } catch (const util::Error& err) {
        throw util::Error("invalid recipient '" + entry + "': " + err.outer());
      }
    }
  }
  return e;
}

void send_raw(const Settings& settings, const Envelope& envelope, std::string_view wire) {
  Connection c = open(settings);
  authenticate(c, settings.user, settings.password);
  transmit(c, envelope.from, envelope.recipients, wire);
  quit(c);
}

AttachmentInput AttachmentInput::from_json(const util::json::Object& o) {
  return AttachmentInput{o.get<std::string>("filename"), o.get<std::string>("contentType"),
                         o.get<std::string>("bytesBase64")};
}

// All or nothing: one attachment that does not decode throws, with its filename in the error, and
// the order of the input is kept.
std::vector<OutgoingAttachment> decode_attachments(const std::vector<AttachmentInput>& in) {
  std::vector<OutgoingAttachment> out;
  for (const auto& a : in) {
    try {
      out.push_back({a.filename, a.content_type, util::b64_decode_strict(trimmed(a.bytes_base64))});
    } catch (const util::Error& e) {
      throw util::Error("bad attachment '" + a.filename + "': " + e.outer());
    }
  }
  return out;
}

std::string build_for_account(const std::string& from, const std::optional<ExternalKeyText>& own_key,
                              const SendRequest& req, const std::vector<OutgoingAttachment>& attachments) {
  // The empty public key is never read, as build_with_key uses it only together with a session.
  if (!own_key) return build_with_key(from, nullptr, {}, req, attachments);
  crypto::Session own = crypto::Session::unlock(own_key->private_key, own_key->passphrase);
  return build_with_key(from, &own, own_key->public_key, req, attachments);
}

std::string build_with_key(const std::string& from, const crypto::Session* own, const std::string& own_public,
                           const SendRequest& req, const std::vector<OutgoingAttachment>& attachments) {
  const std::optional<std::string> html =
      req.body_html.empty() ? std::nullopt : std::optional<std::string>(req.body_html);
  // Encryption is decided first, so a request with encryption recipients never reaches the signed
  // form, even with a key.
  if (!req.encrypt_to.empty()) {
    std::string inner = inner_text_part(req.body, html, attachments);
    std::vector<std::uint8_t> packets;
    if (own) {
      std::vector<std::string> recipients = req.encrypt_to;
      // The sender's own key joins the recipients, so that the sender can also decrypt the
      // message, for example the copy in Sent.
      recipients.push_back(own_public);
      packets = crypto::encrypt_packets(own, bytes_of(inner), false, recipients, true, true);
    } else {
      packets = crypto::encrypt_packets(nullptr, bytes_of(inner), false, req.encrypt_to, false, true);
    }
    util::wipe_string(inner);
    return build_encrypted_message(from, req.to, req.cc, req.subject, packets, req.thread);
  }
  if (own) {
    return build_signed_message(from, req.to, req.cc, req.subject, req.body, html, attachments,
                                [&](std::string_view entity) { return crypto::sign_detached(*own, entity); },
                                req.thread);
  }
  return build_plain(from, req.to, req.cc, req.subject, req.body, html, attachments, req.thread);
}

void send_message(store::StoreState& store_state, const SendRequest& req) {
  const std::vector<OutgoingAttachment> attachments = decode_attachments(req.attachments);

  Secrets s;
  // The callback only reads; building and network traffic wait until it has returned. A missing
  // account is an error, a missing key just leaves s.key empty.
  store_state.with_db([&](store::Db& db) {
    s.account = store::get_external_account(db, req.account_id);
    if (!s.account) throw util::Error("account not found");
    if (auto key = store::get_external_key(db, req.account_id))
      s.key = ExternalKeyText{std::move(key->private_key), std::move(key->passphrase), std::move(key->public_key)};
  });
  const store::ExternalAccountInput& account = *s.account;

  // Built in wire form: no pass over the whole message to make its line ends CRLF.
  const std::string wire = build_for_account(account.email, s.key, req, attachments);
  assert(util::is_canonical_crlf(wire) && wire.ends_with("\r\n"));
  if (s.key) {
    // Wiping comes before reset, which would free the strings with their contents still in memory.
    // Done here, the key is gone before any network wait.
    s.key->wipe_secrets();
    s.key.reset();
  }

  // Bcc addresses enter only here; the builders are given To and Cc alone, so no header names
  // them.
  const Envelope envelope = check_envelope(account.email, req.to, req.cc, req.bcc);
  // Checked before the cast to 16 bits, which would silently turn 65561 into 25.
  if (account.smtp_port < 0 || account.smtp_port > 65535)
    throw util::Error("send failed: invalid port " + std::to_string(account.smtp_port));
  Settings settings{account.smtp_host,     static_cast<std::uint16_t>(account.smtp_port),
                    account.smtp_security, account.smtp_username,
                    account.smtp_password, account.tls_pinned_cert};
  // Settings holds its own copy of the password, which the guard in Secrets does not cover.
  util::WipeOnExit wipe_settings{settings.password};
  send_raw(settings, envelope, wire);

  if (util::to_lower_ascii(account.protocol) == "imap") {
    try {
      imapsync::append_to_sent(account, wire);
    } catch (const util::Error&) {
      // The message has gone out; a missing copy is not a failed send.
    }
  }
}

}  // namespace smtp
