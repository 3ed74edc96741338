#include <mutex>

#include "crypto/decrypt.h"
#include "crypto/state.h"
#include "drive/bookkeeping.h"
#include "drive/store_backend.h"
#include "files/rows.h"
#include "store/kv.h"

// Reading the tree inputs: one pass over the store, one over the keys, one write-back.

namespace drive::backend {

namespace {

struct Listed {
  Json shares;
  std::vector<std::string> selection;
  std::vector<store::FileFolderRow> folders;
  std::vector<store::FileRow> files;
};

// A name decrypted during the load, written back so that the next load finds it cached.
struct CachedName {
  std::string id;
  std::string headers;  // the manifest it was read from
  std::string name;
  std::optional<std::string> kind_or_type;
};

std::optional<std::string> plaintext_of(const crypto::Session& s, const std::string& headers) {
  try {
    util::SecretBuffer text = crypto::to_normalised_text(crypto::decrypt_to_bytes(s, headers));
    return std::string(text.view());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

core::TreeInputs load_inputs(Host& host) {
  Listed l;
  host.store().with_db([&](store::Db& db) {
    std::optional<std::string> shares = store::get_kv(db, "files_shares");
    l.shares = Json(nullptr);
    if (shares) {
      Json v = Json::parse(*shares, nullptr, /*allow_exceptions=*/false);
      if (!v.is_discarded()) l.shares = std::move(v);
    }
    l.selection = selected_folders(db);
    l.folders = files::list_file_folders(db);
    l.files = files::list_files(db, /*trashed=*/false);
  });

  core::TreeInputs in;
  in.selection = std::move(l.selection);
  std::vector<CachedName> folder_names, file_names;
  {
    // One lock for every decryption of this load; a locked app lists cached names only.
    crypto::CryptoState& c = host.crypto();
    std::lock_guard lock(c.mutex);
    const crypto::Session* s = c.session ? &*c.session : nullptr;
    for (store::FileFolderRow& r : l.folders) {
      tree::FolderIn f;
      f.id = r.id;
      f.parent = r.parent_id;
      if (r.name && !r.name->empty()) {
        f.name = *r.name;
        f.kind = r.kind;
      } else {
        if (!s) continue;
        std::optional<std::string> text = plaintext_of(*s, r.headers_blob);
        if (!text) continue;
        FolderManifest m;
        try {
          m = FolderManifest::parse(*text);
        } catch (const std::exception&) {
          continue;
        }
        f.name = m.name;
        f.kind = m.kind;
        folder_names.push_back({r.id, std::move(r.headers_blob), m.name, m.kind});
      }
      in.folders.push_back(std::move(f));
    }
    for (store::FileRow& r : l.files) {
      tree::FileIn f;
      f.id = r.id;
      f.created_at = r.created_at;
      f.parent = r.parent_id;
      f.size = r.size_bytes < 0 ? 0 : std::uint64_t(r.size_bytes);
      f.version = r.version;
      if (r.name && !r.name->empty()) {
        f.name = *r.name;
      } else {
        if (!s) continue;
        std::optional<std::string> text = plaintext_of(*s, r.headers_blob);
        if (!text) continue;
        FileManifest m;
        try {
          m = FileManifest::parse(*text);
        } catch (const std::exception&) {
          continue;
        }
        f.name = m.filename;
        file_names.push_back({r.id, std::move(r.headers_blob), m.filename, m.content_type});
      }
      in.files.push_back(std::move(f));
    }
  }

  if (!folder_names.empty() || !file_names.empty()) {
    store::StoreState& st = host.store();
    std::lock_guard lock(st.mutex);
    if (st.db) {
      store::Db& db = *st.db;
      // A name is cached only beside the manifest it was read from: a row whose manifest
      // changed since the listing (a sync ran meanwhile) keeps its cleared cache.
      auto still = [&](const char* sql, const CachedName& n) {
        return db.query_opt_text(sql, n.id) == std::optional<std::string>(n.headers);
      };
      for (const CachedName& n : folder_names) {
        try {
          if (still("SELECT headers_blob FROM file_folders WHERE id=?1", n))
            files::set_file_folder_name(db, n.id, n.name, n.kind_or_type);
        } catch (const std::exception&) {
        }
      }
      for (const CachedName& n : file_names) {
        try {
          if (still("SELECT headers_blob FROM files WHERE id=?1", n))
            files::set_file_name(db, n.id, n.name, n.kind_or_type.value_or(""));
        } catch (const std::exception&) {
        }
      }
    }
  }

  tree::mark_for_drive(l.shares, in.folders, in.files);
  return in;
}

}  // namespace drive::backend
