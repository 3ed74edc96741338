// The drive's stored lists (inode numbers, open files) and the sharing settings it reads.
#include "drive/core.h"
#include "drive/tree.h"
#include "fuzz/fuzz.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::text(data, size);
  // Each reader has its own refused_or, so a refusal by one still lets the next see the same
  // bytes.
  fuzz::refused_or([&] {
    auto saved = drive::tree::SavedInodes::from_json(in);
    auto inodes = drive::tree::Inodes::from_saved(saved);
    (void)inodes.snapshot_for_save().to_json();
  });
  fuzz::refused_or([&] {
    auto files = drive::core::open_files_from_json(in);
    // Parsed values are compared, not texts, so input laid out differently from what
    // open_files_to_json writes can still pass.
    QV_FUZZ_CHECK(drive::core::open_files_from_json(drive::core::open_files_to_json(files)) == files);
  });
  fuzz::refused_or([&] {
    auto shares = util::json::parse(in);
    // These rows stay fixed, linked by "f1"; only shares varies with the input.
    std::vector<drive::tree::FolderIn> folders{{"f1", "Docs", std::nullopt, std::nullopt, false}};
    std::vector<drive::tree::FileIn> files{{"a", "a.txt", "2025-01-01T00:00:00Z", "f1", 1, 1, false}};
    drive::tree::mark_for_drive(shares, folders, files);
  });
  return 0;
}
