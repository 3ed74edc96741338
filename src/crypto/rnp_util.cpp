/*
 * Wraps librnp's C calls so that handles sit in owning pointers and failures surface as C++ errors
 * or plain answers. A store made by new_ffi() is filled by import_keys() and then searched through
 * key_by_fpr(), on which primary_fingerprints() and cert_keys() build; parse_one_cert() chains the
 * first steps and checks the count. Set-up and import calls go through check() and throw, while
 * key_by_fpr(), flag() and self_sig_flags() report failure in their return value. key_flags()
 * works on one key handle, picking the newest acceptable signature.
 */
#include "crypto/rnp_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace crypto::rnp {

std::string message(rnp_result_t r) { return rnp_result_to_string(r); }

void check(rnp_result_t r) {
  if (r != RNP_SUCCESS) throw util::Error(message(r));
}

namespace {
// Returning false tells the library that no password is available, so an operation needing one
// fails instead of prompting.
bool no_password(rnp_ffi_t, void*, rnp_key_handle_t, const char*, char*, size_t) { return false; }
}  // namespace

Ffi new_ffi() {
  // The library's console diagnostics stay off (they could name keys or paths); set once,
  // before its first message, unless the developer asked for them.
  static const bool quiet = (::setenv("RNP_LOG_CONSOLE", "0", /*overwrite=*/0), true);
  (void)quiet;
  rnp_ffi_t f = nullptr;
  check(rnp_ffi_create(&f, "GPG", "GPG"));
  // Owned before the next check(), so a throw there still destroys the store.
  Ffi ffi(f);
  // Keys are unlocked explicitly; the library never asks for a password on its own.
  check(rnp_ffi_set_pass_provider(f, no_password, nullptr));
  return ffi;
}

Input input_over(std::span<const std::uint8_t> bytes) {
  rnp_input_t in = nullptr;
  // An empty span may carry a null pointer, so a static octet stands in; being static, it outlives
  // the uncopied input.
  static const std::uint8_t empty = 0;
  check(rnp_input_from_memory(&in, bytes.empty() ? &empty : bytes.data(), bytes.size(), /*do_copy=*/false));
  return Input(in);
}

Output memory_output() {
  rnp_output_t out = nullptr;
  // A limit of 0 lets the buffer grow without a cap.
  check(rnp_output_to_memory(&out, 0));
  return Output(out);
}

std::vector<std::uint8_t> output_bytes(rnp_output_t out) {
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  // The buffer still belongs to `out`, so it is copied into the vector and not freed here.
  check(rnp_output_memory_get_buf(out, &buf, &len, /*do_copy=*/false));
  return std::vector<std::uint8_t>(buf, buf + len);
}

// Copies the string and frees the original, so `s` must not be used afterwards; null gives an
// empty string.
std::string take(char* s) {
  if (!s) return {};
  std::string out(s);
  rnp_buffer_destroy(s);
  return out;
}

void import_keys(rnp_ffi_t ffi, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw util::Error("empty key data");
  auto in = input_over(bytes);
  char* results = nullptr;
  check(rnp_import_keys(ffi, in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &results));
  rnp_buffer_destroy(results);
}

std::vector<std::string> primary_fingerprints(rnp_ffi_t ffi) {
  std::vector<std::string> out;
  rnp_identifier_iterator_t it = nullptr;
  check(rnp_identifier_iterator_create(ffi, &it, "fingerprint"));
  const char* id = nullptr;
  // The iterator yields subkeys too, hence the primary test on each key.
  while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id) {
    Key k = key_by_fpr(ffi, id);
    if (k && flag(rnp_key_is_primary, k.get())) out.push_back(fingerprint(k.get()));
  }
  rnp_identifier_iterator_destroy(it);
  return out;
}

Ffi parse_one_cert(std::span<const std::uint8_t> bytes) {
  Ffi ffi = new_ffi();
  import_keys(ffi.get(), bytes);
  auto prims = primary_fingerprints(ffi.get());
  if (prims.size() != 1) throw util::Error("expected one certificate, found " + std::to_string(prims.size()));
  return ffi;
}

Key key_by_fpr(rnp_ffi_t ffi, const std::string& fpr) {
  rnp_key_handle_t k = nullptr;
  // A null handle can come back with success too, so callers must test the returned Key either
  // way.
  if (rnp_locate_key(ffi, "fingerprint", fpr.c_str(), &k) != RNP_SUCCESS) return nullptr;
  return Key(k);
}

std::vector<Key> cert_keys(rnp_ffi_t ffi, const std::string& primary_fpr) {
  std::vector<Key> out;
  Key primary = key_by_fpr(ffi, primary_fpr);
  if (!primary) throw util::Error("key not found");
  size_t n = 0;
  check(rnp_key_get_subkey_count(primary.get(), &n));
  // `primary` is null after this move, which is why the loop reaches it through out.front().
  out.push_back(std::move(primary));
  for (size_t i = 0; i < n; ++i) {
    rnp_key_handle_t sub = nullptr;
    // A subkey that cannot be fetched is skipped, so the result may hold fewer than n + 1 keys.
    if (rnp_key_get_subkey_at(out.front().get(), i, &sub) == RNP_SUCCESS && sub) out.emplace_back(sub);
  }
  return out;
}

std::string fingerprint(rnp_key_handle_t k) {
  char* s = nullptr;
  check(rnp_key_get_fprint(k, &s));
  std::string f = take(s);
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f;
}

std::string keyid(rnp_key_handle_t k) {
  char* s = nullptr;
  check(rnp_key_get_keyid(k, &s));
  return take(s);
}

// A failed query also answers false, so callers cannot tell it from a real "no".
bool flag(rnp_result_t (*fn)(rnp_key_handle_t, bool*), rnp_key_handle_t k) {
  bool v = false;
  return fn(k, &v) == RNP_SUCCESS && v;
}

namespace {

// Key flags and creation time of one signature when it is a valid self-signature made by
// `issuer_fpr` of one of the given types.
bool self_sig_flags(rnp_signature_handle_t sig, const std::string& issuer_fpr, std::uint32_t& created,
                    std::uint8_t& flags) {
  if (rnp_signature_is_valid(sig, 0) != RNP_SUCCESS) return false;
  char* t = nullptr;
  if (rnp_signature_get_type(sig, &t) != RNP_SUCCESS) return false;
  std::string type = take(t);
  if (type != "subkey binding" && type != "direct" && type.find("certification") == std::string::npos) return false;
  char* f = nullptr;
  if (rnp_signature_get_key_fprint(sig, &f) != RNP_SUCCESS) return false;
  std::string signer = take(f);
  for (char& c : signer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Drops certifications made by other keys; `issuer_fpr` must already be lower-case to match.
  if (signer != issuer_fpr) return false;
  char* js = nullptr;
  if (rnp_signature_packet_to_json(sig, 0, &js) != RNP_SUCCESS) return false;
  // With exceptions off, malformed JSON yields a discarded value, which the is_object() test below
  // rejects.
  auto j = nlohmann::ordered_json::parse(take(js), nullptr, false);
  if (j.is_array() && !j.empty()) j = j.front();
  if (!j.is_object()) return false;
  bool found = false;
  for (const auto& sp : j.value("subpackets", nlohmann::ordered_json::array())) {
    // Subpacket type 27 holds the key flags; only their low octet is kept.
    if (sp.value("type", 0) == 27 && sp.contains("flags")) {
      flags = static_cast<std::uint8_t>(sp["flags"].get<int>() & 0xff);
      found = true;
    }
  }
  if (!found) return false;
  std::uint32_t c = 0;
  rnp_signature_get_creation(sig, &c);
  created = c;
  return true;
}

}  // namespace

std::uint8_t key_flags(rnp_key_handle_t k) {
  std::uint32_t best_time = 0;
  std::uint8_t best = 0;
  bool have = false;
  auto consider = [&](rnp_signature_handle_t raw, const std::string& issuer) {
    Sig sig(raw);
    std::uint32_t created = 0;
    std::uint8_t flags = 0;
    // The newest signature replaces the flags rather than adding to them: 0x03 from time 100, then
    // 0x01 from time 200, gives 0x01. On equal times the one visited later wins.
    if (self_sig_flags(sig.get(), issuer, created, flags) && (!have || created >= best_time)) {
      have = true;
      best_time = created;
      best = flags;
    }
  };
  bool primary = flag(rnp_key_is_primary, k);
  char* pf = nullptr;
  std::string issuer;
  if (primary) {
    issuer = fingerprint(k);
  } else if (rnp_key_get_primary_fprint(k, &pf) == RNP_SUCCESS) {
    issuer = take(pf);
    for (char& c : issuer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  size_t n = 0;
  // The result is ignored because on failure n stays 0 and the loop is skipped.
  rnp_key_get_signature_count(k, &n);
  for (size_t i = 0; i < n; ++i) {
    rnp_signature_handle_t s = nullptr;
    if (rnp_key_get_signature_at(k, i, &s) == RNP_SUCCESS && s) consider(s, issuer);
  }
  // A primary's flags may also sit in its user-id self-signatures, which compete by date with
  // those on the key itself.
  if (primary) {
    size_t uids = 0;
    rnp_key_get_uid_count(k, &uids);
    for (size_t u = 0; u < uids; ++u) {
      rnp_uid_handle_t uid = nullptr;
      if (rnp_key_get_uid_handle_at(k, u, &uid) != RNP_SUCCESS || !uid) continue;
      size_t sn = 0;
      rnp_uid_get_signature_count(uid, &sn);
      for (size_t i = 0; i < sn; ++i) {
        rnp_signature_handle_t s = nullptr;
        if (rnp_uid_get_signature_at(uid, i, &s) == RNP_SUCCESS && s) consider(s, issuer);
      }
      rnp_uid_handle_destroy(uid);
    }
  }
  return best;
}

}  // namespace crypto::rnp
