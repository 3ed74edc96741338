// Commands of share keys (generation, fingerprints, wraps, loading, the refresh from the
// service) and detached signing.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "crypto/session.h"
#include "crypto/share_keys.h"
#include "crypto/signatures.h"
#include "crypto/state.h"
#include "net/http_client.h"
#include "share_keys/refresh.h"
#include "store/pinned_keys.h"
#include "store/state.h"
#include "util/json.h"

namespace app {

namespace {

// One wrap as the page hands it over.
struct WrapArg {
  crypto::share_keys::WrapIn w;
  static WrapArg from_json(const util::json::Object& o) {
    WrapArg a;
    a.w.share_id = o.get<std::string>("shareId");
    a.w.version = o.get<std::uint32_t>("version");
    a.w.kind = o.get<std::string>("kind");
    a.w.owner_username = o.get<std::string>("ownerUsername");
    a.w.signer_username = o.get<std::string>("signerUsername");
    // The one field decoded as an optional, so a wrap can say that it brings no signer key, which
    // an empty string would not express clearly.
    a.w.signer_public_key_armored = o.get<std::optional<std::string>>("signerPublicKeyArmored");
    a.w.share_fingerprint = o.get<std::string>("shareFingerprint");
    a.w.wrapped = o.get<std::string>("wrapped");
    return a;
  }
};

// Runs `fn` with the session under the crypto lock; failures reach the page as their
// outermost message.
template <typename Fn>
nlohmann::ordered_json with_session(Call& c, Fn&& fn) {
  auto& state = c.crypto();
  std::lock_guard lock(state.mutex);
  // Tested under the lock, so the session cannot be taken away between the test and its use by
  // code that respects the mutex. Thrown outside the try block, so this message is not passed
  // through lock_err.
  if (!state.session) throw util::Error(crypto::kLocked);
  try {
    // The lock is held until fn returns. Its reference to the session must not be kept beyond
    // that, so callers build their whole answer inside the callback. Exceptions other than
    // util::Error pass through unchanged.
    return fn(*state.session);
  } catch (const util::Error& e) {
    throw util::Error(crypto::lock_err(e));
  }
}

nlohmann::ordered_json load_results_json(const std::vector<crypto::share_keys::LoadResult>& results) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["shareId"] = r.share_id;
    j["version"] = r.version;
    j["owner"] = r.owner;
    j["ok"] = r.ok;
    // The member is absent on success, not null or empty, so a reader should look at ok first.
    if (!r.ok) j["reason"] = r.reason;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

void register_share_commands(Registry& r) {
  r.add("share_generate_key", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto share_id = c.args.get<std::string>("shareId");
    auto version = c.args.get<std::uint32_t>("version");
    return with_session(c, [&](crypto::Session& s) {
      // Only the public key and its fingerprint go into the answer; nothing private is sent to the
      // page.
      auto [pub, fpr] = crypto::share_keys::generate(s, share_id, version);
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      out["publicKeyArmored"] = pub;
      out["fingerprint"] = fpr;
      return out;
    });
  });

  r.add("share_fingerprints", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return with_session(c, [&](crypto::Session& s) {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      // Each braced list consists of pairs that start with a string, which the JSON library turns
      // into an object, so the result is an array of three-member objects.
      for (const auto& f : crypto::share_keys::fingerprints(s))
        out.push_back({{"shareId", f.share_id}, {"version", f.version}, {"fingerprint", f.fingerprint}});
      return out;
    });
  });

  r.add("share_wrap", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto share_id = c.args.get<std::string>("shareId");
    auto version = c.args.get<std::uint32_t>("version");
    auto kind = c.args.get<std::string>("kind");
    auto member = c.args.get<std::string>("member");
    auto member_key = c.args.get<std::string>("memberPublicKeyArmored");
    auto signer = c.args.get<std::string>("signer");
    return with_session(c, [&](crypto::Session& s) {
      return nlohmann::ordered_json(crypto::share_keys::wrap(s, share_id, version, kind, member, member_key, signer));
    });
  });

  r.add("share_load", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto args = c.args.get<std::vector<WrapArg>>("wraps");
    std::vector<crypto::share_keys::WrapIn> wraps;
    wraps.reserve(args.size());
    // WrapArg serves only the decoding. The inner values are moved out, so args must not be read
    // after this loop.
    for (auto& a : args) wraps.push_back(std::move(a.w));
    auto& cs = c.crypto();
    // Locked by hand instead of through with_session because the store may have to be locked too.
    // The order is crypto, then store, as in store_open; reversing it could deadlock. Errors from
    // load are therefore not reworded by lock_err.
    std::lock_guard crypto_lock(cs.mutex);
    if (!cs.session) throw util::Error(crypto::kLocked);
    std::vector<crypto::share_keys::LoadResult> results;
    // Pins are supplied only when there is a store and its database is open; otherwise load gets a
    // null pointer and still runs. The store guard covers the load call as well, because the pins
    // are built on that open database.
    if (c.services.store) {
      std::lock_guard store_lock(c.services.store->mutex);
      if (c.services.store->db) {
        crypto::share_keys::Pins pins = share_keys::store_pins(*c.services.store->db);
        results = crypto::share_keys::load(*cs.session, wraps, &pins);
      } else {
        results = crypto::share_keys::load(*cs.session, wraps, nullptr);
      }
    } else {
      results = crypto::share_keys::load(*cs.session, wraps, nullptr);
    }
    return load_results_json(results);
  });

  r.add("share_refresh", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto& http = c.http();
    auto& stores = c.store();
    auto& cs = c.crypto();
    // No lock is taken here: refresh receives the state objects themselves, not an unlocked
    // session.
    auto results = share_keys::refresh(http, cs, stores, http.base());
    // The failure comes back as a value and is thrown here, so it leaves the handler the same way
    // as in other commands.
    if (!results) throw results.error();
    return load_results_json(*results);
  });

  r.add("crypto_sign_detached", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto content = c.args.get<std::string>("content");
    return with_session(c, [&](crypto::Session& s) { return nlohmann::ordered_json(crypto::sign_detached(s, content)); });
  });
}

}  // namespace app
