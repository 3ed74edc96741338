#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "files/fixture.h"

namespace files_test {

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

GpgKey::GpgKey() {
  char tmpl[] = "/tmp/qvf-gpg-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  ::chmod(home_.c_str(), 0700);
  write_file(home_ + "/gpg-agent.conf", "allow-loopback-pinentry\n");
  run("--quick-gen-key 'Tess <tess@example.org>' ed25519 sign,cert never");
  std::string fpr;
  {
    std::string out = run("--with-colons --list-keys tess@example.org");
    auto pos = out.find("\nfpr:");
    if (pos == std::string::npos) throw std::runtime_error("no fingerprint");
    auto line_end = out.find('\n', pos + 1);
    std::string line = out.substr(pos + 1, line_end - pos - 1);
    fpr = line.substr(0, line.size() - 1);
    fpr = fpr.substr(fpr.rfind(':') + 1);
  }
  run("--quick-add-key " + fpr + " cv25519 encr never");
  secret = run("--armor --export-secret-keys " + fpr);
  public_key = run("--armor --export " + fpr);
}

GpgKey::~GpgKey() {
  std::string cmd = "gpgconf --homedir " + quote(home_) + " --kill gpg-agent >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  std::error_code ec;
  fs::remove_all(home_, ec);
}

std::string GpgKey::run(const std::string& args, const std::string& input) {
  std::string cmd = "gpg --homedir " + quote(home_) + " --batch --yes --pinentry-mode loopback --passphrase " +
                    quote(kPass) + " " + args + " 2>/dev/null";
  (void)input;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) throw std::runtime_error("gpg failed: " + args);
  return out;
}

}  // namespace files_test
