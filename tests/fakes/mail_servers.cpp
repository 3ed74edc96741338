/*
 * Starts mail servers as child processes that share one life cycle: `ChildDir` makes a directory
 * with certificates, forks and executes a command, and later stops the child. Each derived
 * constructor first writes what its server needs on disk, then calls `spawn`. The Python servers
 * report their port in a READY line, while Dovecot gets ports picked here and is probed by
 * connecting to them. What the Python servers record is read back from JSON-lines files in the
 * same directory.
 */
#include "fakes/mail_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fakes {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The command goes through the shell, so callers put paths in single quotes. Its output is
// dropped, and the exception carries the command alone.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Binding to port 0 makes the kernel pick an unused port. The socket is closed before the number
// is used, so another process may take the port in between; the Dovecot constructor retries with
// new ports.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::vector<nlohmann::ordered_json> jsonl(const std::filesystem::path& p) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(slurp(p));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

}  // namespace

// The steps build on each other's files: the CA, then the server key and request, then the signed
// certificate, then its DER copy.
TestCerts TestCerts::make(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Mail-Test-CA"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout '" + d + "/ca-key.pem' -out '" + d + "/ca.pem'");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout '" + d +
      "/key.pem' -out '" + d + "/cert.csr'");
  // The request above asks for no extensions, so the host name and key usages are supplied from
  // this file at signing.
  write_file(dir / "ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                              "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  run("openssl x509 -req -in '" + d + "/cert.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
      "/ca-key.pem' -CAcreateserial -days 2 -extfile '" + d + "/ext.cnf' -out '" + d + "/cert.pem'");
  run("openssl x509 -in '" + d + "/cert.pem' -outform DER -out '" + d + "/cert.der'");
  TestCerts c;
  c.dir = dir;
  c.ca_pem = slurp(dir / "ca.pem");
  const std::string der = slurp(dir / "cert.der");
  c.der.assign(der.begin(), der.end());
  chmod((dir / "key.pem").c_str(), 0644);
  return c;
}

ChildDir::ChildDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-mail-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // mkdtemp gives access to the owner alone, but Dovecot's mail processes run as `nobody` and must
  // pass through this directory to reach home.
  chmod(dir_.c_str(), 0755);
  certs_ = TestCerts::make(dir_);
}

ChildDir::~ChildDir() {
  // The child ends before its directory is removed, so it can't write there during the removal.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Without `ready` this returns a null value right after the fork, when it isn't yet known whether
// the program could be executed; the caller has to find out. argv[0] must be a path, since execv
// doesn't search PATH.
nlohmann::ordered_json ChildDir::spawn(const std::vector<std::string>& argv, bool ready) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Leaves the child with the sole write end, so its death ends the read loop at once.
  close(out[1]);
  std::string line;
  if (ready) {
    for (;;) {
      pollfd pfd{out[0], POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) break;
      char c;
      if (read(out[0], &c, 1) <= 0 || c == '\n') break;
      line += c;
    }
  }
  close(out[0]);
  if (!ready) return nullptr;
  // The message names argv[1], the script, so a caller that passes `ready` must give at least two
  // elements.
  if (line.rfind("READY ", 0) != 0) {
    stop();
    throw std::runtime_error(argv[1] + " did not start: " + line);
  }
  return nlohmann::ordered_json::parse(line.substr(6));
}

// Allows about two seconds after SIGTERM (100 checks, 20 ms apart) before SIGKILL. Setting `pid_`
// to -1 makes a repeated call do nothing and keeps a reused pid from being signalled.
void ChildDir::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

Dovecot::Dovecot() {
  const std::string d = dir_.string();
  std::filesystem::create_directories(dir_ / "home");
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) throw std::runtime_error("no user nobody");
  chown((dir_ / "home").c_str(), nobody->pw_uid, nobody->pw_gid);
  write_file(dir_ / "passwd", std::string(kUser) + ":{PLAIN}" + kPassword + "\n" + kUser8 + ":{PLAIN}" + kPassword8 + "\n");
  for (int attempt = 0; attempt < 5; ++attempt) {
    imap = free_port();
    imaps = free_port();
    pop3 = free_port();
    pop3s = free_port();
    std::ostringstream conf;
    // A `<` before a path makes Dovecot read the value from that file. Plaintext logins are
    // allowed because the imap and pop3 ports are tested without TLS too. In the home path %u is
    // the user name, so alice gets home/alice. In the UIDL format, UID 1 with UIDVALIDITY 2
    // becomes 0000000100000002.
    conf << "base_dir = " << d << "/run\n"
         << "state_dir = " << d << "/state\n"
         << "log_path = " << d << "/dovecot.log\n"
         << "protocols = imap pop3\n"
         << "listen = 127.0.0.1\n"
         << "ssl = yes\nssl_cert = <" << d << "/cert.pem\nssl_key = <" << d << "/key.pem\n"
         << "ssl_min_protocol = TLSv1.2\n"
         << "disable_plaintext_auth = no\nauth_mechanisms = plain login\nauth_failure_delay = 0\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << d << "/passwd\n}\n"
         << "userdb {\n  driver = static\n  args = uid=" << nobody->pw_uid << " gid=" << nobody->pw_gid
         << " home=" << d << "/home/%u\n}\n"
         << "mail_location = maildir:~/Maildir\n"
         << "first_valid_uid = 1\nfirst_valid_gid = 1\n"
         << "pop3_uidl_format = %08Xu%08Xv\n"
         << "service imap-login {\n  inet_listener imap {\n    port = " << imap
         << "\n  }\n  inet_listener imaps {\n    port = " << imaps << "\n    ssl = yes\n  }\n  chroot =\n}\n"
         << "service pop3-login {\n  inet_listener pop3 {\n    port = " << pop3
         << "\n  }\n  inet_listener pop3s {\n    port = " << pop3s << "\n    ssl = yes\n  }\n  chroot =\n}\n"
         << "service anvil {\n  chroot =\n}\n";
    write_file(dir_ / "dovecot.conf", conf.str());
    // -F keeps Dovecot in the foreground, so `pid_` stays the server's own pid for waitpid and
    // `stop()`.
    spawn({"/usr/sbin/dovecot", "-F", "-c", d + "/dovecot.conf"}, false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (accepts(imap) && accepts(imaps) && accepts(pop3) && accepts(pop3s)) return;
      // An early exit, for example over a port taken meanwhile, ends this attempt without waiting
      // out the 20 seconds. The child is reaped here, so `pid_` must be cleared.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
  }
  throw std::runtime_error("dovecot did not start: " + slurp(dir_ / "dovecot.log"));
}

// Stops the child first; the call in the base destructor then finds no pid and does nothing.
Dovecot::~Dovecot() { stop(); }

SmtpSink::SmtpSink(const std::string& mode, bool login_only) {
  std::vector<std::string> argv{"/usr/bin/python3", QV_FAKES_DIR "/smtp_sink.py", "--dir", dir_.string(), "--mode", mode,
                                "--user", kUser, "--password", kPassword};
  if (login_only) argv.push_back("--no-plain");
  auto ready = spawn(argv, true);
  port = ready["port"].get<std::uint16_t>();
}

SmtpSink::~SmtpSink() { stop(); }

std::vector<nlohmann::ordered_json> SmtpSink::messages() const { return jsonl(dir_ / "messages.jsonl"); }

ScriptServer::ScriptServer() {
  // Puts a script on disk before the server starts: one connection that is closed at once.
  set_script(nlohmann::ordered_json::array({nlohmann::ordered_json::array({{{"close", true}}})}));
  auto ready = spawn({"/usr/bin/python3", QV_FAKES_DIR "/mail_script_server.py", "--dir", dir_.string()}, true);
  port = ready["port"].get<std::uint16_t>();
}

ScriptServer::~ScriptServer() { stop(); }

void ScriptServer::set_script(const nlohmann::ordered_json& connections) {
  // The rename swaps the script in as a whole, so the server can't read a half-written one.
  write_file(dir_ / "script.json.tmp", nlohmann::ordered_json{{"connections", connections}}.dump());
  std::filesystem::rename(dir_ / "script.json.tmp", dir_ / "script.json");
}

std::vector<nlohmann::ordered_json> ScriptServer::lines() const { return jsonl(dir_ / "lines.jsonl"); }

}  // namespace fakes
