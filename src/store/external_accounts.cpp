/*
 * Moves external mail accounts between the page's JSON, plain structs and their table, and keeps
 * an account's key in a second table under the account's id. Input arrives through from_json and
 * goes to the insert or the update. get_external_account hands back the same struct with its
 * passwords, while the listing fills a summary that has no field for them, so the JSON written
 * from it can't carry one. The pinned certificate is written by the insert and by set_pinned_cert,
 * not by the update. Structs read back with secrets in them are not wiped here: wipe_secrets is
 * for the caller that holds them.
 */
#include "store/external_accounts.h"

#include "store/clock.h"
#include "util/secret_buffer.h"

namespace store {

ExternalAccountInput ExternalAccountInput::from_json(const util::json::Object& o) {
  ExternalAccountInput in;
  in.label = o.get<std::string>("label");
  in.email = o.get<std::string>("email");
  in.protocol = o.get<std::string>("protocol");
  in.in_host = o.get<std::string>("inHost");
  in.in_port = o.get<std::int64_t>("inPort");
  in.in_security = o.get<std::string>("inSecurity");
  in.in_username = o.get<std::string>("inUsername");
  in.in_password = o.get<std::string>("inPassword");
  in.smtp_host = o.get<std::string>("smtpHost");
  in.smtp_port = o.get<std::int64_t>("smtpPort");
  in.smtp_security = o.get<std::string>("smtpSecurity");
  in.smtp_username = o.get<std::string>("smtpUsername");
  in.smtp_password = o.get<std::string>("smtpPassword");
  in.tls_pinned_cert = o.get<std::optional<std::vector<std::uint8_t>>>("tlsPinnedCert");
  return in;
}

// The public key is left as it is, since it is no secret.
void ExternalKey::wipe_secrets() {
  util::wipe_string(passphrase);
  util::wipe_string(private_key);
}

void ExternalAccountInput::wipe_secrets() {
  util::wipe_string(in_password);
  util::wipe_string(smtp_password);
}

nlohmann::ordered_json to_json(const ExternalAccountSummary& s) {
  return nlohmann::ordered_json{{"id", s.id},
                        {"label", s.label},
                        {"email", s.email},
                        {"protocol", s.protocol},
                        {"inHost", s.in_host},
                        {"inPort", s.in_port},
                        {"inSecurity", s.in_security},
                        {"inUsername", s.in_username},
                        {"smtpHost", s.smtp_host},
                        {"smtpPort", s.smtp_port},
                        {"smtpSecurity", s.smtp_security},
                        {"smtpUsername", s.smtp_username},
                        {"certificatePinned", s.certificate_pinned}};
}

std::vector<ExternalAccountSummary> list_external_accounts(Db& db) {
  // The last column turns the certificate into a yes or no inside SQL, so its bytes are not
  // fetched for a listing. A NULL certificate has no length and coalesce makes it 0, so NULL and
  // an empty blob both give false, and a blob of 900 bytes gives true.
  auto st = db.prepare(
      "SELECT id,label,email,protocol,in_host,in_port,in_security,in_username,smtp_host,smtp_port,smtp_security,"
      "smtp_username,coalesce(length(tls_pinned_cert),0)>0 FROM external_accounts ORDER BY created_at");
  std::vector<ExternalAccountSummary> out;
  while (st.step()) {
    // The struct is filled by position: the SELECT's column order must stay the member order of
    // ExternalAccountSummary. Many neighbours are strings, so two swapped columns would still
    // compile and show up under the wrong key.
    out.push_back(ExternalAccountSummary{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.integer(5),
                                         st.text(6), st.text(7), st.text(8), st.integer(9), st.text(10),
                                         st.text(11), st.integer(12) != 0});
  }
  return out;
}

void insert_external_account(Db& db, const std::string& id, const ExternalAccountInput& in) {
  auto st = db.prepare(
      "INSERT INTO external_accounts (id,label,email,protocol,in_host,in_port,in_security,in_username,in_password,"
      "smtp_host,smtp_port,smtp_security,smtp_username,smtp_password,tls_pinned_cert,created_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
  // Fills ?1 to ?14 in argument order, id first. The last two parameters are bound by number
  // below, so a new column in the middle shifts both of those numbers.
  st.bind_all(id, in.label, in.email, in.protocol, in.in_host, in.in_port, in.in_security, in.in_username,
              in.in_password, in.smtp_host, in.smtp_port, in.smtp_security, in.smtp_username, in.smtp_password);
  if (in.tls_pinned_cert) {
    st.bind(15, blob(*in.tls_pinned_cert));
  } else {
    // No certificate is stored as NULL, which the listing reports as not pinned and
    // get_external_account reads back as an absent value.
    st.bind(15, nullptr);
  }
  st.bind(16, now_epoch());
  st.run();
}

void update_external_account(Db& db, const std::string& id, const ExternalAccountInput& in) {
  // Each password is decided on its own: with ?9 empty and ?14 "abc", the incoming password stays
  // and the SMTP one becomes "abc". It follows that this statement can't set a stored password to
  // empty. The certificate in the input is ignored, and an unknown id changes no row.
  db.run(
      "UPDATE external_accounts SET label=?2, email=?3, protocol=?4, in_host=?5, in_port=?6, in_security=?7, "
      "in_username=?8, in_password = CASE WHEN ?9 = '' THEN in_password ELSE ?9 END, smtp_host=?10, smtp_port=?11, "
      "smtp_security=?12, smtp_username=?13, smtp_password = CASE WHEN ?14 = '' THEN smtp_password ELSE ?14 END "
      "WHERE id=?1",
      id, in.label, in.email, in.protocol, in.in_host, in.in_port, in.in_security, in.in_username, in.in_password,
      in.smtp_host, in.smtp_port, in.smtp_security, in.smtp_username, in.smtp_password);
}

std::optional<ExternalAccountInput> get_external_account(Db& db, const std::string& id) {
  // The id is not selected, so the column numbers here are one lower than in the listing up to the
  // user name, and the two password columns shift the later ones again.
  auto st = db.prepare(
      "SELECT label,email,protocol,in_host,in_port,in_security,in_username,in_password,smtp_host,smtp_port,"
      "smtp_security,smtp_username,smtp_password,tls_pinned_cert FROM external_accounts WHERE id=?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  ExternalAccountInput in;
  in.label = st.text(0);
  in.email = st.text(1);
  in.protocol = st.text(2);
  in.in_host = st.text(3);
  in.in_port = st.integer(4);
  in.in_security = st.text(5);
  in.in_username = st.text(6);
  in.in_password = st.text(7);
  in.smtp_host = st.text(8);
  in.smtp_port = st.integer(9);
  in.smtp_security = st.text(10);
  in.smtp_username = st.text(11);
  in.smtp_password = st.text(12);
  in.tls_pinned_cert = st.opt_blob(13);
  return in;
}

void delete_external_account(Db& db, const std::string& id) {
  // The account's key row goes with it (ON DELETE CASCADE).
  db.run("DELETE FROM external_accounts WHERE id=?1", id);
}

void set_pinned_cert(Db& db, const std::string& id, const std::optional<std::vector<std::uint8_t>>& der) {
  // Replaces the certificate alone, so it can be pinned or, with an absent value, unpinned without
  // passing the account's settings or passwords through the caller.
  auto st = db.prepare("UPDATE external_accounts SET tls_pinned_cert=?2 WHERE id=?1");
  st.bind(1, id);
  if (der) {
    st.bind(2, blob(*der));
  } else {
    st.bind(2, nullptr);
  }
  st.run();
}

std::optional<ExternalKey> get_external_key(Db& db, const std::string& account_id) {
  auto st = db.prepare("SELECT pgp_private, pgp_passphrase, pgp_public FROM external_keys WHERE account_id=?1");
  st.bind(1, account_id);
  if (!st.step()) return std::nullopt;
  // Filled by position as private key, passphrase, public key. All three are strings, so a changed
  // SELECT order would swap them without an error.
  return ExternalKey{st.text(0), st.text(1), st.text(2)};
}

bool has_external_key(Db& db, const std::string& account_id) {
  // Counting the rows answers the question without loading the private key or passphrase into
  // memory.
  return db.query_int("SELECT COUNT(*) FROM external_keys WHERE account_id=?1", account_id) > 0;
}

void set_external_key(Db& db, const std::string& account_id, const ExternalKey& key) {
  db.run(
      "INSERT INTO external_keys(account_id, pgp_private, pgp_passphrase, pgp_public) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(account_id) DO UPDATE SET pgp_private=?2, pgp_passphrase=?3, pgp_public=?4",
      account_id, key.private_key, key.passphrase, key.public_key);
}

void delete_external_key(Db& db, const std::string& account_id) {
  db.run("DELETE FROM external_keys WHERE account_id=?1", account_id);
}

}  // namespace store
