#include "app/commands.h"

#include "app/command_table.h"

namespace app {

Registry build_registry() {
  Registry r;
  register_log_commands(r);
  register_crypto_commands(r);
  register_files_commands(r);
  register_shell_commands(r);
  register_store_commands(r);
  register_mail_commands(r);
  register_external_account_commands(r);
  register_imap_commands(r);
  register_send_commands(r);
  register_net_commands(r);
  register_share_commands(r);
  register_sync_commands(r);
  register_offline_commands(r);
  register_key_commands(r);
  register_account_commands(r);
  register_upload_commands(r);
  register_drive_commands(r);
  // Every listed command not built yet answers that it is not available; registering
  // the real command replaces its stub, so this line may stay anywhere.
  add_missing_command_stubs(r);
  return r;
}

}  // namespace app
