// Real and scripted mail servers as child processes of a C++ test, each on free loopback
// ports with a throwaway directory, configuration and certificates made at start:
//
// - `Dovecot`: IMAP, IMAPS, POP3 and POP3S (dovecot-imapd, dovecot-pop3d) with one
//   passwd-file user; mail is stored as the system user `nobody`.
// - `SmtpSink`: aiosmtpd (Debian's python3-aiosmtpd) with AUTH PLAIN/LOGIN for one user, in
//   mode "none", "starttls" or "tls", recording accepted messages (smtp_sink.py).
// - `ScriptServer`: our own scripted server (mail_script_server.py) for greetings, refusals,
//   stalls and bytes after an upgrade answer that real servers don't produce.
//
// The server certificate (cert.pem/key.pem, DER in `TestCerts::der`) is issued by a test CA
// (ca.pem) for DNS:localhost only. Every child is ended in the destructor and also dies
// with the test process; nothing is left running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fakes {

struct TestCerts {
  std::filesystem::path dir;
  std::string ca_pem;
  std::vector<std::uint8_t> der;  // the server certificate
  // Makes ca.pem, cert.pem, key.pem (EC P-256, valid two days) in `dir`.
  static TestCerts make(const std::filesystem::path& dir);
};

class ChildDir {
 public:
  ChildDir();
  ~ChildDir();
  ChildDir(const ChildDir&) = delete;
  ChildDir& operator=(const ChildDir&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  const TestCerts& certs() const { return certs_; }

 protected:
  // Starts argv[0] with the arguments; with `ready` waits for "READY {json}" on its output.
  nlohmann::ordered_json spawn(const std::vector<std::string>& argv, bool ready);
  void stop();
  std::filesystem::path dir_;
  TestCerts certs_;
  pid_t pid_ = -1;
};

class Dovecot : public ChildDir {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "pa\"ss\\word";
  // A second user whose password is not 7-bit (sent as a literal).
  static constexpr const char* kUser8 = "bob";
  static constexpr const char* kPassword8 = "p\xC3\xA4ssw\xC3\xB6rd";
  Dovecot();
  ~Dovecot();
  std::uint16_t imap = 0, imaps = 0, pop3 = 0, pop3s = 0;
};

class SmtpSink : public ChildDir {
 public:
  static constexpr const char* kUser = "sender";
  static constexpr const char* kPassword = "smtp secret";
  // `login_only`: the sink offers AUTH LOGIN alone.
  explicit SmtpSink(const std::string& mode, bool login_only = false);
  ~SmtpSink();
  std::uint16_t port = 0;
  std::vector<nlohmann::ordered_json> messages() const;
};

class ScriptServer : public ChildDir {
 public:
  ScriptServer();
  ~ScriptServer();
  std::uint16_t port = 0;
  // {"connections": [[step, ...], ...]} (see mail_script_server.py).
  void set_script(const nlohmann::ordered_json& connections);
  // Lines received so far, as {"conn", "line"} objects.
  std::vector<nlohmann::ordered_json> lines() const;
};

}  // namespace fakes
