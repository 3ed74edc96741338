// The mailbox structure the page hands in (mailboxes with their custom folders, lock and
// sharing state) and its writer, which mirrors it into the accounts and folders tables in
// one transaction and keeps cached messages consistent with it: a mailbox that becomes
// locked loses its cached messages, an authoritative structure prunes mailboxes and custom
// folders it no longer lists (a mailbox still holding retained messages is only marked).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/mail.h"
#include "util/json.h"

namespace store {

// The page's JSON forms: objects by camelCase key, or arrays of the values in field order.
struct StructureFolder {
  std::string id, name;
  std::optional<std::string> parent_id;

  static constexpr const char* json_name = "StructureFolder";
  static constexpr std::array<const char*, 3> json_fields{"id", "name", "parentId"};
  static StructureFolder from_json(const util::json::Object& o);
};

struct StructureAccount : AccountFields {
  std::vector<StructureFolder> folders;

  static constexpr const char* json_name = "StructureAccount";
  static constexpr std::array<const char*, 12> json_fields{
      "id", "label", "address", "locked", "lockedUnread", "sharedWith",
      "grantedBy", "suspended", "share", "listed", "holder", "folders"};
  static StructureAccount from_json(const util::json::Object& o);
};

void replace_structure(Db& db, const std::vector<StructureAccount>& accounts, bool authoritative);

// Moves a message to `folder_id`, or without one to its account's inbox id.
void set_folder(Db& db, const std::string& message_id, const std::optional<std::string>& folder_id);

}  // namespace store
