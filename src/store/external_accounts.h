// External mail account records: the user's IMAP or POP3 mailboxes with their SMTP
// settings (table external_accounts) and an account's own OpenPGP key (external_keys).
// These rows are configuration, not cache: a rebuild of the store keeps them. Passwords
// and key passphrases stay inside the encrypted store; the summary the page lists never
// carries them, and no error text or log line names them.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "util/json.h"

namespace store {

struct ExternalAccountInput {
  std::string label, email, protocol;
  std::string in_host;
  std::int64_t in_port = 0;
  std::string in_security, in_username, in_password;
  std::string smtp_host;
  std::int64_t smtp_port = 0;
  std::string smtp_security, smtp_username, smtp_password;
  std::optional<std::vector<std::uint8_t>> tls_pinned_cert;

  // The page's JSON form (camelCase keys; "tlsPinnedCert" an array of bytes or null), or an
  // array of the fourteen values in this order.
  static constexpr const char* json_name = "ExternalAccountInput";
  static constexpr std::array<const char*, 14> json_fields{
      "label", "email", "protocol", "inHost", "inPort", "inSecurity", "inUsername",
      "inPassword", "smtpHost", "smtpPort", "smtpSecurity", "smtpUsername", "smtpPassword", "tlsPinnedCert"};
  static ExternalAccountInput from_json(const util::json::Object& o);
  // Overwrites both passwords in memory.
  void wipe_secrets();
};

struct ExternalAccountSummary {
  std::string id, label, email, protocol, in_host;
  std::int64_t in_port = 0;
  std::string in_security, in_username, smtp_host;
  std::int64_t smtp_port = 0;
  std::string smtp_security, smtp_username;
  // Whether a trusted certificate is kept (the certificate itself is not listed): the page
  // then tells a changed server certificate from one no public authority signed.
  bool certificate_pinned = false;
};
nlohmann::ordered_json to_json(const ExternalAccountSummary& s);

struct ExternalKey {
  std::string private_key, passphrase, public_key;
  void wipe_secrets();  // the passphrase and the private key
};

std::vector<ExternalAccountSummary> list_external_accounts(Db& db);
void insert_external_account(Db& db, const std::string& id, const ExternalAccountInput& in);
// Empty passwords keep the stored ones; the pinned certificate and created_at are kept.
void update_external_account(Db& db, const std::string& id, const ExternalAccountInput& in);
std::optional<ExternalAccountInput> get_external_account(Db& db, const std::string& id);
void delete_external_account(Db& db, const std::string& id);
void set_pinned_cert(Db& db, const std::string& id, const std::optional<std::vector<std::uint8_t>>& der);

std::optional<ExternalKey> get_external_key(Db& db, const std::string& account_id);
bool has_external_key(Db& db, const std::string& account_id);
// Inserts the account's key, or replaces the three texts of an existing one.
void set_external_key(Db& db, const std::string& account_id, const ExternalKey& key);
void delete_external_key(Db& db, const std::string& account_id);

}  // namespace store
