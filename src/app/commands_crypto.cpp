// Commands of the key session, the app lock and OpenPGP encryption and decryption.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "applog/applog.h"
#include "crypto/decrypt.h"
#include "crypto/encrypt.h"
#include "crypto/state.h"
#include "app/drive_app.h"
#include "drive/mod.h"
#include "util/base64.h"
#include "util/secret_buffer.h"

namespace app {

namespace {

constexpr const char* kLockState = "quorvelle://lock-state";

// A process without an event sink skips the notice. The payload is a bare boolean, true for
// locked, and callers send it only after the session has been swapped or wiped.
void emit_lock_state(Call& c, bool locked) {
  if (c.services.events) c.services.events->emit_all(kLockState, nlohmann::ordered_json(locked));
}

// A view, not a copy: the string behind it must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A command's failure as the page sees it: the outermost message alone.
template <typename Fn>
nlohmann::ordered_json crypto_command(Fn&& fn) {
  // Handlers decode their arguments before entering this wrapper, so an argument error is not
  // reworded by lock_err. Exceptions that are not util::Error pass through unchanged.
  try {
    return fn();
  } catch (const util::Error& e) {
    throw util::Error(crypto::lock_err(e));
  }
}

// Decrypted text handed to the page; the intermediate buffer is wiped.
nlohmann::ordered_json text_json(const util::SecretBuffer& text) { return nlohmann::ordered_json(std::string(text.view())); }

}  // namespace

void register_crypto_commands(Registry& r) {
  r.add("crypto_unlock", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    std::string blob = c.args.get<std::string>("blob");
    std::string passphrase = c.args.get<std::string>("passphrase");
    std::optional<crypto::Session> session;
    try {
      // Unlocking runs before the state lock is taken, so a wrong passphrase leaves the present
      // session in place and other commands need not wait for this work.
      session.emplace(crypto::Session::unlock(blob, passphrase));
    } catch (const util::Error& e) {
      // Wiped here as well, because the throw below skips the wipe that follows the try block.
      util::wipe_string(passphrase);
      throw util::Error(crypto::lock_err(e));
    }
    util::wipe_string(passphrase);
    // Read before the swap, which leaves this local session empty.
    std::string fpr = session->fingerprint();
    auto& state = c.crypto();
    std::optional<crypto::Session> old;
    {
      std::lock_guard lock(state.mutex);
      // With session A installed and B just unlocked, the first swap moves A to old and leaves the
      // state empty; the second installs B and leaves the local empty. Both happen under one lock,
      // so nobody who takes it sees the gap between them.
      old.swap(state.session);
      state.session.swap(session);
    }
    // The previous session is destroyed after the lock is released, so its teardown holds nobody
    // up.
    old.reset();
    emit_lock_state(c, false);
    return fpr;
  });

  r.add("crypto_lock", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // The flag changes the log line alone; an automatic lock does the same work as a manual one.
    bool automatic = c.args.opt<bool>("auto").value_or(false);
    applog::log(automatic ? "lock (auto)" : "lock");
    // The drive detaches (in the background) before the key it reads with is dropped.
    if (c.services.drive) drive::lock(drive_app(c.services, c.app));
    // The spool's foreground flag joins here once a spool is ever opened.
    crypto::wipe(c.crypto());
    // Sent on every lock, also when no session was installed, so a listener must accept a repeated
    // true.
    emit_lock_state(c, true);
    return nullptr;
  });

  r.add("crypto_is_unlocked", Mode::Sync,
        [](Call& c) -> nlohmann::ordered_json { return c.crypto().is_unlocked(); });

  r.add("crypto_encrypt", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    std::string plaintext = c.args.get<std::string>("plaintext");
    bool is_binary = c.args.get<bool>("isBinary");
    auto recipients = c.args.get<std::vector<std::string>>("recipients");
    bool sign = c.args.get<bool>("sign");
    bool wildcard = c.args.get<bool>("wildcard");
    return crypto_command([&]() -> nlohmann::ordered_json {
      util::SecretBuffer data;
      if (is_binary) {
        auto decoded = util::b64_decode(plaintext);
        data = util::SecretBuffer(decoded.data(), decoded.size());
        // The decoded vector is ordinary memory, so it is overwritten once the secret buffer has
        // been built from it. An empty vector may have a null data pointer, hence the check.
        if (!decoded.empty()) util::wipe(decoded.data(), decoded.size());
      } else {
        data = util::SecretBuffer::from_string(plaintext);
      }
      // Must come after both branches, since each of them still reads the argument.
      util::wipe_string(plaintext);
      auto& state = c.crypto();
      std::lock_guard lock(state.mutex);
      // A locked app passes null instead of failing here, which leaves it to encrypt to decide
      // whether the request needs a session. The pointer refers into the shared state, so the lock
      // has to stay held until encrypt returns; crypto_unlock swaps the session under the same
      // mutex.
      const crypto::Session* s = state.session ? &*state.session : nullptr;
      return crypto::encrypt(s, data.span(), is_binary, recipients, sign, wildcard);
    });
  });

  r.add("crypto_encrypt_binary_b64", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    std::string b64 = c.args.get<std::string>("plaintextB64");
    auto recipients = c.args.get<std::vector<std::string>>("recipients");
    return crypto_command([&]() -> nlohmann::ordered_json {
      auto data = util::b64_decode(b64);
      util::SecretBuffer plain(data.data(), data.size());
      if (!data.empty()) util::wipe(data.data(), data.size());
      // Only the recipients' keys are passed on. No session is read and no state lock taken, so
      // this works while the app is locked.
      return util::b64_encode(crypto::encrypt_binary(plain.span(), recipients));
    });
  });

  r.add("crypto_decrypt_text", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    std::string armored = c.args.get<std::string>("armored");
    return crypto_command([&]() -> nlohmann::ordered_json {
      return c.crypto().with_session([&](const crypto::Session& s) {
        return text_json(crypto::to_normalised_text(crypto::decrypt_to_bytes(s, armored)));
      });
    });
  });

  r.add("crypto_decrypt_bytes_b64", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    std::string armored = c.args.get<std::string>("armored");
    return crypto_command([&]() -> nlohmann::ordered_json {
      return c.crypto().with_session([&](const crypto::Session& s) {
        return util::b64_encode(crypto::decrypt_to_bytes(s, armored).span());
      });
    });
  });

  r.add("crypto_decrypt_binary_b64", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    std::string b64 = c.args.get<std::string>("ciphertextB64");
    return crypto_command([&]() -> nlohmann::ordered_json {
      // Decoded ahead of with_session, so malformed Base64 fails without the key session being
      // touched.
      auto message = util::b64_decode(b64);
      return c.crypto().with_session([&](const crypto::Session& s) {
        return util::b64_encode(crypto::decrypt_bytes_from(s, message).span());
      });
    });
  });

  r.add("crypto_decrypt_text_verified", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    std::string armored = c.args.get<std::string>("armored");
    auto signers = c.args.get<std::vector<std::string>>("signers");
    return crypto_command([&]() -> nlohmann::ordered_json {
      return c.crypto().with_session([&](const crypto::Session& s) {
        auto d = crypto::decrypt_to_text_verified(s, bytes_of(armored), signers);
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["text"] = std::string(d.plaintext.view());
        // The signature result is handed over as a word beside the text. This handler turns no
        // status into an error, so the page has to look at "sig" before it presents the text as
        // verified.
        out["sig"] = crypto::sig_status_word(d.sig);
        return out;
      });
    });
  });
}

}  // namespace app
