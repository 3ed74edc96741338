// Sending one message from one of the user's external accounts: the form is chosen by the
// account's own key and the recipients' keys (plain, signed, or encrypted and signed when
// the account has a key), built whole (outgoing.h), handed once to the account's SMTP
// server, and for IMAP accounts filed in the server's Sent folder.
//
// The store lock is held only while the account and its key are read, never across the
// network. The account's own key is unlocked for this one message and dropped when the
// form is built. Bcc recipients get the message through the envelope only: no header of
// the message (nor of the Sent copy) names them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/outgoing.h"
#include "smtp/smtp.h"
#include "util/json.h"

namespace store {
class StoreState;
}

namespace crypto {
class Session;
}

namespace smtp {

// The message as it travels: CRLF line ends only (canonical_crlf), ending with CRLF. The
// same bytes go to the SMTP server and into the Sent folder.
std::string wire_form(std::string_view message);
std::string wire_form(std::string&& message);
inline std::string wire_form(const char* message) { return wire_form(std::string_view(message)); }

struct Envelope {
  std::string from;
  std::vector<std::string> recipients;  // To, then Cc, then Bcc; duplicates kept
};
// Every address must be a bare address: "add at least one recipient" (an empty To),
// "invalid From '{}': {}", "invalid recipient '{}': {}" (To, Cc and Bcc entries alike).
Envelope check_envelope(const std::string& from, const std::vector<std::string>& to,
                        const std::vector<std::string>& cc, const std::vector<std::string>& bcc);

// One SMTP transaction: open by mode, sign in, transmit, QUIT. Errors as in smtp.h.
void send_raw(const Settings& settings, const Envelope& envelope, std::string_view wire);

// One attachment as the page sends it: the content in standard base64.
struct AttachmentInput {
  std::string filename, content_type, bytes_base64;
  static constexpr const char* json_name = "SmtpAttachmentInput";
  static constexpr std::array<const char*, 3> json_fields{"filename", "contentType", "bytesBase64"};
  static AttachmentInput from_json(const util::json::Object& o);
};

struct SendRequest {
  std::string account_id;
  std::vector<std::string> to, cc, bcc;
  std::string subject, body;
  std::vector<std::string> encrypt_to;  // armoured recipient keys; not empty: encrypted
  std::string body_html;                // empty: no HTML
  std::vector<AttachmentInput> attachments;
  ThreadIds thread;                     // a reply: the message it answers and its thread
};

// Trims white space around the base64 and decodes it strictly:
// "bad attachment '{}': {}" with the file name and the decoder's reason.
std::vector<OutgoingAttachment> decode_attachments(const std::vector<AttachmentInput>& in);

// The bytes to send for the request from this account (the form choice and its
// building), without touching the network. Each form is built in wire form (CRLF line
// ends only, ending with CRLF), so wire_form would change nothing of it.
struct ExternalKeyText {
  std::string private_key, passphrase, public_key;
  void wipe_secrets();  // the passphrase and the private key
};
std::string build_for_account(const std::string& from, const std::optional<ExternalKeyText>& own_key,
                              const SendRequest& req, const std::vector<OutgoingAttachment>& attachments);
// The same with the account's key already unlocked (`own` null: the account has none;
// `own_public` its public key), for callers that unlock once for many builds.
std::string build_with_key(const std::string& from, const crypto::Session* own, const std::string& own_public,
                           const SendRequest& req, const std::vector<OutgoingAttachment>& attachments);

// The whole send; the Sent copy's failures are dropped.
void send_message(store::StoreState& store_state, const SendRequest& req);

}  // namespace smtp
