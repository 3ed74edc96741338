// Commands that put encrypted file content on the service: new files (upload) and new
// content of existing files (replace), from the page's base64 bytes or from the store. The
// work is done in src/upload; these handlers decode the arguments and pick the road.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "drive/bookkeeping.h"
#include "net/http_client.h"
#include "store/state.h"
#include "upload/chunked.h"
#include "upload/one_request.h"
#include "upload/payload.h"

namespace app {

namespace {

// The from-store road shared by uploads and replaces: a session for large content, else
// one request with the same progress callback.
template <typename OneRequest>
nlohmann::ordered_json from_store(Call& c, const std::string& file_id, const std::string& url, const std::string& csrf,
                          const upload::ChunkedStart& start, const std::string& record_key, OneRequest one_request) {
  auto& st = c.store();
  auto stored = upload::payload_from_store(st, file_id);
  auto progress =
      upload::bytes_progress(c.services.events, file_id, stored.name, stored.content->length_or_zero());
  auto final = upload::chunked_from_store(&st, c.http(), url, csrf, start, record_key, stored.content, progress);
  if (final) return final->to_json();
  return one_request(stored.content, progress).to_json();
}

// A new file's upload the service took: its service id noted for the drive, which shows
// the file once while both its local row and the service row are in the store.
void note_uploaded(const std::string& file_id, const nlohmann::ordered_json& answer) {
  if (!file_id.starts_with("local:") || !answer.is_object()) return;
  auto status = answer.find("status");
  auto body = answer.find("body");
  if (status == answer.end() || !status->is_number_integer() || body == answer.end() || !body->is_string()) return;
  if (status->get<std::int64_t>() < 200 || status->get<std::int64_t>() > 299) return;
  auto doc = nlohmann::ordered_json::parse(body->get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  auto id = doc.find("id");
  if (id != doc.end() && id->is_string()) drive::note_uploaded(file_id, id->get_ref<const std::string&>());
}

}  // namespace

void register_upload_commands(Registry& r) {
  r.add("http_upload_file", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto req = c.args.get<upload::UploadRequest>("req");
    auto content = upload::decode_ciphertext(req.ciphertext_b64);
    return upload::do_upload_payload(c.http(), content, req.meta()).to_json();
  });

  r.add("http_blob_replace", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto req = c.args.get<upload::BlobReplaceRequest>("req");
    auto content = upload::decode_ciphertext(req.ciphertext_b64);
    return upload::do_blob_replace_payload(c.http(), content, req.meta()).to_json();
  });

  r.add("http_upload_file_from_store", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto meta = c.args.get<upload::UploadMeta>("req");
    auto file_id = c.args.get<std::string>("fileId");
    auto answer = from_store(c, file_id, meta.url, meta.csrf, upload::ChunkedStart::upload(meta),
                             "upload_session:" + file_id, [&](upload::PayloadPtr content, const upload::Progress& progress) {
                               return upload::do_upload_payload(c.http(), content, meta, progress);
                             });
    note_uploaded(file_id, answer);
    return answer;
  });

  r.add("http_blob_replace_from_store", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto meta = c.args.get<upload::BlobReplaceMeta>("req");
    auto file_id = c.args.get<std::string>("fileId");
    return from_store(c, file_id, meta.url, meta.csrf, upload::ChunkedStart::save(meta, file_id),
                      "save_session:" + file_id, [&](upload::PayloadPtr content, const upload::Progress& progress) {
                        return upload::do_blob_replace_payload(c.http(), content, meta, progress);
                      });
  });
}

}  // namespace app
