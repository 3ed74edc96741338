// Registration of every command, one function per area. Each lives in
// src/app/commands_<area>.cpp and only adapts arguments and results: the work is done by
// the module that owns the command.
#pragma once

#include "ipc/dispatcher.h"

namespace app {

// The command modules speak the command core's terms.
using ipc::Call;
using ipc::Mode;
using ipc::Registry;

// The registry with every command of the system.
Registry build_registry();

void register_log_commands(Registry& r);
void register_crypto_commands(Registry& r);
void register_files_commands(Registry& r);
void register_shell_commands(Registry& r);
void register_store_commands(Registry& r);
void register_mail_commands(Registry& r);
void register_external_account_commands(Registry& r);
void register_imap_commands(Registry& r);
void register_send_commands(Registry& r);
void register_net_commands(Registry& r);
void register_share_commands(Registry& r);
void register_sync_commands(Registry& r);
void register_offline_commands(Registry& r);
void register_key_commands(Registry& r);
void register_account_commands(Registry& r);
void register_upload_commands(Registry& r);
void register_drive_commands(Registry& r);

}  // namespace app
