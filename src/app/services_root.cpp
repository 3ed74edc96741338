#include "app/services_root.h"

#include "app/handoff.h"
#include "drive/mod.h"
#include "spool/spool.h"

namespace app {

struct ServicesRoot::Impl {
  util::Events* events;
  // In registration order.
  drive::DriveState drive;
  spool::SpoolState spool;
  HandoffState handoff;
  Services services;
};

ServicesRoot::ServicesRoot(util::Events& events, const RootOptions& options) : impl_(std::make_unique<Impl>()) {
  (void)options;
  impl_->events = &events;
  Services& s = impl_->services;
  s.drive = &impl_->drive;
  s.spool = &impl_->spool;
  s.handoff = &impl_->handoff;
  s.events = &events;
}

ServicesRoot::~ServicesRoot() = default;

Services& ServicesRoot::services() { return impl_->services; }

void ServicesRoot::quit_steps() {
  drive::detach_all(impl_->drive, *impl_->events);
}

}  // namespace app
