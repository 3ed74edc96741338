#include "app/services_root.h"

#include "crypto/state.h"
#include "app/drive_app.h"
#include "drive/bookkeeping.h"
#include "drive/mod.h"
#include "files/hooks.h"
#include "ipc/handoff.h"
#include "net/http_client.h"
#include "share_keys/refresh.h"
#include "spool/spool.h"
#include "store/state.h"
#include "syncing/pull.h"

namespace app {

struct ServicesRoot::Impl {
  util::Events* events = nullptr;
  // In registration order; each lives as long as the root.
  drive::DriveState drive;
  crypto::CryptoState crypto;
  store::StoreState store;
  spool::SpoolState spool;
  ipc::HandoffState handoff;
  std::unique_ptr<net::HttpClient> http;
  ipc::Services services;
};

namespace {

net::ClientOptions client_options(const RootOptions& o) {
  net::ClientOptions c;
  c.extra_trust_anchor_pem = o.http_trust_anchor_pem;
  c.host_map = o.http_host_map;
  return c;
}

}  // namespace

ServicesRoot::ServicesRoot(util::Events& events, const RootOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->events = &events;
  try {
    impl_->http = options.http_trust_anchor_pem.empty() && options.http_host_map.empty()
                      ? std::make_unique<net::HttpClient>()
                      : std::make_unique<net::HttpClient>(client_options(options));
  } catch (util::Error& e) {
    throw e.context("failed to build HTTP client");
  }
  ipc::Services& s = impl_->services;
  s.drive = &impl_->drive;
  s.crypto = &impl_->crypto;
  s.store = &impl_->store;
  s.spool = &impl_->spool;
  s.handoff = &impl_->handoff;
  s.http = impl_->http.get();
  s.events = &events;

  // The file store tells the drive about uploads and promotions of local ids.
  files::set_drive_hooks({&drive::note_promotion, &drive::note_upload});

  // A change-feed batch that reports share changes refreshes the share keys first.
  syncing::set_share_key_refresh([](net::HttpClient& client, const std::string& base, crypto::CryptoState& crypto,
                                     store::StoreState& store) -> std::optional<std::string> {
    auto results = share_keys::refresh(client, crypto, store, base);
    if (!results) return results.error().outer();
    return std::nullopt;
  });
}

ServicesRoot::~ServicesRoot() = default;

ipc::Services& ServicesRoot::services() { return impl_->services; }

void ServicesRoot::quit_steps() {
  drive::detach_all(drive_app(impl_->services));
  crypto::wipe(impl_->crypto);
}

}  // namespace app
