/*
 * Makes a key in its own gpg home, adding the subkey before the exports so both halves include it.
 */
#include "files/fixture.h"

namespace files_test {

GpgKey::GpgKey() : home_(std::make_unique<testing_gpg::GpgHome>()) {
  std::string fpr = home_->generate("Tess <tess@example.org>", kPass);
  home_->add_subkey(fpr, kPass);
  secret = home_->export_secret(fpr, kPass);
  public_key = home_->export_public(fpr);
}

GpgKey::~GpgKey() = default;

}  // namespace files_test
