/*
 * Drives the gpg command line through the shell against a temporary home directory, so that tests
 * get keys and messages from the real tool. The gpg operations build an argument list and go
 * through run, which passes input and output by files in that home; run_ok adds an exception on a
 * nonzero exit code. Listings are read in gpg's colon format, and fingerprints and key ids come
 * back in lower case. The agent's configuration has to be written before the first gpg call starts
 * the agent, and the agent is stopped before its directory is deleted.
 */
#include "support/gpg_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_gpg {

namespace {

// Makes one shell word of the text: a'b becomes 'a'\''b', and an empty string becomes '', so an
// empty passphrase still reaches gpg as an argument.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string make_temp_dir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

GpgHome::GpgHome() : dir_(make_temp_dir("qv-gpg")) {
  chmod(dir_.c_str(), 0700);
  write_file(dir_ + "/gpg-agent.conf", "allow-loopback-pinentry\ns2k-count 65536\n");
}

GpgHome::~GpgHome() {
  std::string cmd = "gpgconf --homedir " + quote(dir_) + " --kill gpg-agent >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  // With an error_code a failed removal is not thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Run GpgHome::run(const std::vector<std::string>& args, const std::string& input) const {
  // One counter serves all homes: the first call uses run1.in, run1.out and run1.err, the next
  // run2 and so on.
  static int counter = 0;
  std::string base = dir_ + "/run" + std::to_string(++counter);
  write_file(base + ".in", input);
  std::string cmd = "gpg --homedir " + quote(dir_) + " --batch --yes --no-tty --pinentry-mode loopback";
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " <" + quote(base + ".in") + " >" + quote(base + ".out") + " 2>" + quote(base + ".err");
  int st = std::system(cmd.c_str());
  Run r;
  // -1 stands for a shell that could not be started or did not exit normally; otherwise rc is the
  // exit code.
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(base + ".out");
  r.err = read_file(base + ".err");
  std::filesystem::remove(base + ".in");
  std::filesystem::remove(base + ".out");
  std::filesystem::remove(base + ".err");
  return r;
}

Run GpgHome::run_ok(const std::vector<std::string>& args, const std::string& input) const {
  Run r = run(args, input);
  if (r.rc != 0) {
    std::string all;
    for (const auto& a : args) all += a + " ";
    throw std::runtime_error("gpg " + all + "failed: " + r.err);
  }
  return r;
}

static std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string GpgHome::generate(const std::string& uid, const std::string& pass, const std::string& algo,
                              const std::string& usage, const std::string& expire, const std::string& faked_time) {
  std::vector<std::string> args;
  // gpg wants options ahead of the command and its arguments, so the faked time goes in first.
  if (!faked_time.empty()) args = {"--faked-system-time", faked_time};
  if (pass.empty()) {
    args.insert(args.end(), {"--passphrase", "", "--quick-gen-key", uid, algo, usage, expire});
  } else {
    args.insert(args.end(), {"--passphrase", pass, "--quick-gen-key", uid, algo, usage, expire});
  }
  run_ok(args);
  Run l = run_ok({"--with-colons", "--list-keys", uid});
  std::istringstream in(l.out);
  std::string line;
  std::string last_fpr;
  bool after_pub = false;
  while (std::getline(in, line)) {
    if (line.rfind("pub:", 0) == 0) after_pub = true;
    // Subkeys have fpr lines too, so only the first one after a pub line counts. From
    // "fpr:::::::::AB12:" the last colon is cut, and the text after the last one left, AB12, is
    // taken. When uid matches several keys, the one listed last wins.
    if (after_pub && line.rfind("fpr:", 0) == 0) {
      auto parts = line.substr(0, line.size() - 1);
      auto colon = parts.rfind(':');
      last_fpr = parts.substr(colon + 1);
      after_pub = false;
    }
  }
  return lower(last_fpr);
}

void GpgHome::add_subkey(const std::string& fpr, const std::string& pass, const std::string& algo,
                         const std::string& usage, const std::string& expire, const std::string& faked_time) {
  std::vector<std::string> args;
  if (!faked_time.empty()) args = {"--faked-system-time", faked_time};
  args.insert(args.end(), {"--passphrase", pass, "--quick-add-key", fpr, algo, usage, expire});
  run_ok(args);
}

std::string GpgHome::export_public(const std::string& fpr, bool armor) const {
  std::vector<std::string> args;
  if (armor) args.push_back("--armor");
  args.insert(args.end(), {"--export", fpr});
  return run_ok(args).out;
}

std::string GpgHome::export_secret(const std::string& fpr, const std::string& pass, bool armor) const {
  std::vector<std::string> args = {"--passphrase", pass};
  if (armor) args.push_back("--armor");
  args.insert(args.end(), {"--export-secret-keys", fpr});
  return run_ok(args).out;
}

void GpgHome::import(const std::string& key) const { run_ok({"--import"}, key); }

// Scans like generate but starts at sub lines, so the primary key's own fpr line is passed over.
std::vector<std::string> GpgHome::subkeys(const std::string& fpr) const {
  Run l = run_ok({"--with-colons", "--list-keys", fpr});
  std::istringstream in(l.out);
  std::string line;
  std::vector<std::string> out;
  bool after_sub = false;
  while (std::getline(in, line)) {
    if (line.rfind("sub:", 0) == 0) after_sub = true;
    else if (after_sub && line.rfind("fpr:", 0) == 0) {
      auto parts = line.substr(0, line.size() - 1);
      out.push_back(lower(parts.substr(parts.rfind(':') + 1)));
      after_sub = false;
    }
  }
  return out;
}

// Goes through run, so a nonzero exit does not throw and whatever gpg printed is still returned.
// The passphrase is fixed here to fit keys generated with the same one.
std::string GpgHome::list_packets(const std::string& message) const {
  return run({"--passphrase", "correct horse battery", "--list-packets"}, message).out;
}

// With --list-only gpg does not decrypt, so neither the secret key nor its passphrase is needed.
std::vector<std::string> GpgHome::pkesk_keyids(const std::string& message) const {
  std::istringstream in(run({"--list-only", "--list-packets"}, message).out);
  std::string line;
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    auto p = line.find(":pubkey enc packet:");
    if (p == std::string::npos) continue;
    auto k = line.find("keyid ");
    // Skips the 6 characters of "keyid " and takes the 16 hex digits of a long key id.
    if (k != std::string::npos) out.push_back(lower(line.substr(k + 6, 16)));
  }
  return out;
}

}  // namespace testing_gpg
