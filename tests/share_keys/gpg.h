// A throwaway GnuPG home for the share-key and signature tests: batch mode, loopback
// pinentry, removed (with its agent) when dropped. Arguments are test-controlled.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace share_test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

struct Run {
  int rc = -1;
  std::string out, err;
};

class Gpg {
 public:
  Gpg() {
    char tmpl[] = "/tmp/qv-share-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    spit(dir_ + "/gpg-agent.conf", "allow-loopback-pinentry\ns2k-count 65536\n");
  }
  ~Gpg() {
    (void)std::system(("gpgconf --homedir " + q(dir_) + " --kill gpg-agent >/dev/null 2>&1").c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Gpg(const Gpg&) = delete;
  Gpg& operator=(const Gpg&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  Run run(const std::vector<std::string>& args, const std::string& input = "") const {
    std::string base = dir_ + "/run" + std::to_string(++counter_);
    spit(base + ".in", input);
    std::string cmd = "gpg --homedir " + q(dir_) + " --batch --yes --no-tty --pinentry-mode loopback";
    for (const auto& a : args) cmd += " " + q(a);
    cmd += " <" + q(base + ".in") + " >" + q(base + ".out") + " 2>" + q(base + ".err");
    int st = std::system(cmd.c_str());
    Run r;
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    return r;
  }
  Run ok(const std::vector<std::string>& args, const std::string& input = "") const {
    Run r = run(args, input);
    if (r.rc != 0) throw std::runtime_error("gpg failed: " + r.err);
    return r;
  }

  // An Ed25519 signing key with a Curve25519 encryption subkey; answers its fingerprint
  // (lower-case). `faked` is a --faked-system-time value ("" for now).
  std::string make_key(const std::string& uid, const std::string& pass, const std::string& expire = "never",
                       const std::string& faked = "") {
    std::vector<std::string> pre;
    if (!faked.empty()) pre = {"--faked-system-time", faked + "!"};  // frozen: primary and subkey share one time
    auto a = pre;
    a.insert(a.end(), {"--passphrase", pass, "--quick-gen-key", uid, "ed25519", "sign,cert", expire});
    ok(a);
    std::string fpr = fingerprint_of(uid);
    auto b = pre;
    b.insert(b.end(), {"--passphrase", pass, "--quick-add-key", fpr, "cv25519", "encr", expire});
    ok(b);
    return fpr;
  }
  std::string fingerprint_of(const std::string& who) const {
    std::istringstream in(ok({"--with-colons", "--list-keys", who}).out);
    std::string line;
    bool after_pub = false;
    while (std::getline(in, line)) {
      if (line.rfind("pub:", 0) == 0) after_pub = true;
      if (after_pub && line.rfind("fpr:", 0) == 0) {
        std::string f = line.substr(0, line.size() - 1);
        f = f.substr(f.rfind(':') + 1);
        for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return f;
      }
    }
    throw std::runtime_error("no key for " + who);
  }
  std::string public_key(const std::string& fpr) const { return ok({"--armor", "--export", fpr}).out; }
  std::string secret_key(const std::string& fpr, const std::string& pass) const {
    return ok({"--passphrase", pass, "--armor", "--export-secret-keys", fpr}).out;
  }
  void import(const std::string& key) const { ok({"--import"}, key); }

 private:
  static std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string dir_;
  mutable int counter_ = 0;
};

}  // namespace share_test
