/*
 * Reads the page's upload arguments from JSON and sends one file's content to the service as a
 * multipart body. The from_json functions take their values through Fields, whose array form
 * depends on the order of the calls. Both senders check the URL, measure the content, add their
 * parts to a FormStream and pass it to send_form, which consumes the form and reads the whole
 * answer into memory. The content is pulled piece by piece through CiphertextPart's next as the
 * body stream is drained.
 */
#include "upload/one_request.h"

#include <vector>

#include "net/relay.h"
#include "util/random.h"
#include "util/base64.h"

namespace upload {
namespace {

// Reads one record from an object by key or from an array by position.
class Fields {
 public:
  // A wrong shape fails here, before any value is read, so next can index an array without a
  // bounds check. The count must equal the number of next calls that follow: UploadMeta passes 6
  // and makes 6 calls, and a 5-element array is refused even if the value left out is optional.
  Fields(const util::json::Json& v, const char* record, std::size_t count) : v_(v) {
    if (v.is_array()) {
      if (v.size() != count)
        throw util::Error("invalid length " + std::to_string(v.size()) + ", expected " + record + " with " +
                          std::to_string(count) + " elements");
    } else if (!v.is_object()) {
      util::json::type_error(v, record);
    }
  }
  // For an array the key is ignored and only the position of the call counts. Swapping two calls
  // in a from_json would still work for objects but would exchange the two values of an array.
  template <typename T>
  T next(const char* key) {
    std::size_t at = index_++;
    if (v_.is_array()) return util::json::read<T>(v_[at]);
    return util::json::Object(v_).get<T>(key);
  }

 private:
  // Held by reference, so the Json must outlive this reader.
  const util::json::Json& v_;
  std::size_t index_ = 0;
};

// 16 random bytes become 32 hex digits, cut into four groups of 8 joined by dashes: 35 characters.
// Nothing scans the content for the boundary; 128 random bits make a clash practically impossible.
std::string new_boundary() {
  unsigned char r[16];
  util::random_bytes(r, sizeof r);
  std::string hex = util::to_hex(r, sizeof r);
  return hex.substr(0, 8) + "-" + hex.substr(8, 8) + "-" + hex.substr(16, 8) + "-" + hex.substr(24);
}

// A multipart/form-data body (RFC 7578) of text parts and one streamed content part, in the
// order they are added, with a known total length.
class FormStream {
 public:
  FormStream() : boundary_(new_boundary()) {}

  void text(const std::string& name, const std::string& value) {
    segments_.push_back({"--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                             value + "\r\n",
                         false});
  }
  // Adds three segments: the part's header lines, an empty marker standing for the streamed bytes,
  // and the line break that must come before the next boundary. A form can hold one content part,
  // because a second call would replace content_length_ and part_.
  void content(CiphertextPart part) {
    segments_.push_back({"--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + part.name +
                             "\"; filename=\"" + part.filename + "\"\r\nContent-Type: " + part.content_type +
                             "\r\n\r\n",
                         false});
    segments_.push_back({{}, true});
    segments_.push_back({"\r\n", false});
    content_length_ = part.length;
    part_ = std::move(part.next);
  }

  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }

  // Consumes the form into a body stream.
  std::shared_ptr<net::BodyStream> into_stream() && {
    segments_.push_back({"--" + boundary_ + "--\r\n", false});
    auto s = std::make_shared<net::BodyStream>();
    // Summed before segments_ is moved into the cursor below. The marker counts as content_length_
    // and each other segment as its own bytes; the closing line, for example, is 41 bytes with a
    // 35-character boundary. The sum has to match what next hands out.
    for (const auto& seg : segments_) s->size += seg.is_content ? content_length_ : seg.bytes.size();
    // The fixed framing texts are merged into their neighbours so the transport sees few pieces.
    struct Cursor {
      std::vector<Segment> segments;
      std::size_t at = 0;
      std::function<std::string()> part;
    };
    // Shared, because copies of the std::function must all continue from one position. It also
    // keeps the segments and the content source alive after the form is gone.
    auto c = std::make_shared<Cursor>(Cursor{std::move(segments_), 0, std::move(part_)});
    // For an upload with a parentId, the first call returns headersBlob, sizeBytes and the
    // content's header lines as one text. The following calls return content pieces, then one call
    // returns the line break, parentId and the closing line together, and the next returns an
    // empty text, which marks the end.
    s->next = [c]() -> std::string {
      std::string out;
      while (c->at < c->segments.size()) {
        Segment& seg = c->segments[c->at];
        if (!seg.is_content) {
          out += seg.bytes;
          ++c->at;
          continue;
        }
        // Hands out the gathered framing first and leaves the cursor on the marker, so the next
        // call arrives here with nothing gathered and starts on the content.
        if (!out.empty()) return out;
        std::string piece = c->part ? c->part() : std::string();
        // An empty piece means the content is finished. It must not be returned, since it would
        // end the body before the closing boundary.
        if (!piece.empty()) return piece;
        ++c->at;
      }
      return out;
    };
    return s;
  }

 private:
  struct Segment {
    std::string bytes;
    bool is_content;
  };
  std::string boundary_;
  std::vector<Segment> segments_;
  std::uint64_t content_length_ = 0;
  std::function<std::string()> part_;
};

net::HttpResponse send_form(net::HttpClient& client, const char* method, net::Url url, net::HeaderList headers, FormStream form,
                       std::uint64_t limit_length) {
  net::PreparedRequest p;
  p.method = method;
  p.url = std::move(url);
  p.headers = std::move(headers);
  p.headers.emplace_back("Content-Type", form.content_type());
  p.stream = std::move(form).into_stream();
  auto answer = net::send(client, std::move(p), limit_length);
  net::HttpResponse out;
  out.status = answer->status();
  out.headers = net::response_headers(answer->raw_headers());
  out.body = net::read_body(*answer);
  return out;
}

}  // namespace

UploadMeta UploadMeta::from_json(const util::json::Json& v) {
  Fields f(v, "struct UploadMeta", 6);
  UploadMeta m;
  m.url = f.next<std::string>("url");
  m.csrf = f.next<std::string>("csrf");
  m.headers_blob = f.next<std::string>("headersBlob");
  m.size_bytes = f.next<std::uint64_t>("sizeBytes");
  m.parent_id = f.next<std::optional<std::string>>("parentId");
  m.op_id = f.next<std::optional<std::string>>("opId");
  return m;
}

UploadRequest UploadRequest::from_json(const util::json::Json& v) {
  Fields f(v, "struct UploadRequest", 6);
  UploadRequest r;
  r.url = f.next<std::string>("url");
  r.csrf = f.next<std::string>("csrf");
  r.headers_blob = f.next<std::string>("headersBlob");
  r.size_bytes = f.next<std::uint64_t>("sizeBytes");
  r.parent_id = f.next<std::optional<std::string>>("parentId");
  r.ciphertext_b64 = f.next<std::string>("ciphertextB64");
  return r;
}

// op_id stays empty, so a request made from this record carries no Idempotency-Key.
UploadMeta UploadRequest::meta() const { return {url, csrf, headers_blob, size_bytes, parent_id, std::nullopt}; }

BlobReplaceMeta BlobReplaceMeta::from_json(const util::json::Json& v) {
  Fields f(v, "struct BlobReplaceMeta", 5);
  BlobReplaceMeta m;
  m.url = f.next<std::string>("url");
  m.csrf = f.next<std::string>("csrf");
  m.size_bytes = f.next<std::uint64_t>("sizeBytes");
  m.headers_blob = f.next<std::optional<std::string>>("headersBlob");
  m.expected_version = f.next<std::optional<std::int64_t>>("expectedVersion");
  return m;
}

BlobReplaceRequest BlobReplaceRequest::from_json(const util::json::Json& v) {
  Fields f(v, "struct BlobReplaceRequest", 6);
  BlobReplaceRequest r;
  r.url = f.next<std::string>("url");
  r.csrf = f.next<std::string>("csrf");
  r.size_bytes = f.next<std::uint64_t>("sizeBytes");
  r.ciphertext_b64 = f.next<std::string>("ciphertextB64");
  r.headers_blob = f.next<std::optional<std::string>>("headersBlob");
  r.expected_version = f.next<std::optional<std::int64_t>>("expectedVersion");
  return r;
}

BlobReplaceMeta BlobReplaceRequest::meta() const { return {url, csrf, size_bytes, headers_blob, expected_version}; }

PayloadPtr decode_ciphertext(const std::string& b64) {
  try {
    return Payload::Inline(util::b64_decode_strict_string(b64));
  } catch (const util::Error& e) {
    throw util::Error("bad ciphertext base64: " + e.outer());
  }
}

net::HttpResponse do_upload_payload(net::HttpClient& client, PayloadPtr content, const UploadMeta& meta, Progress progress) {
  net::Url url = net::validate_api_url(meta.url);
  CiphertextPart part = ciphertext_part(content, std::move(progress));
  // Computed before part is moved into the form. It counts the content and the headersBlob but not
  // the framing or the other fields: 5000000 bytes of content with a 2000-byte blob give 5002000.
  std::uint64_t limit_length = part.length + meta.headers_blob.size();
  FormStream form;
  form.text("headersBlob", meta.headers_blob);
  form.text("sizeBytes", std::to_string(meta.size_bytes));
  form.content(std::move(part));
  if (meta.parent_id) form.text("parentId", *meta.parent_id);
  net::HeaderList headers{{"X-CSRF-Token", meta.csrf}, {"Sec-Fetch-Site", "same-origin"}};
  if (meta.op_id) headers.emplace_back("Idempotency-Key", *meta.op_id);
  return send_form(client, "POST", std::move(url), std::move(headers), std::move(form), limit_length);
}

net::HttpResponse do_blob_replace_payload(net::HttpClient& client, PayloadPtr content, const BlobReplaceMeta& meta,
                                     Progress progress) {
  net::Url url = net::validate_api_url(meta.url);
  CiphertextPart part = ciphertext_part(content, std::move(progress));
  std::uint64_t limit_length = part.length + (meta.headers_blob ? meta.headers_blob->size() : 0);
  FormStream form;
  form.text("sizeBytes", std::to_string(meta.size_bytes));
  form.content(std::move(part));
  // An absent blob leaves the part out, while one that is present but empty is still sent as an
  // empty part.
  if (meta.headers_blob) form.text("headersBlob", *meta.headers_blob);
  if (meta.expected_version && *meta.expected_version > 0)
    form.text("expectedVersion", std::to_string(*meta.expected_version));
  net::HeaderList headers{{"X-CSRF-Token", meta.csrf}, {"Sec-Fetch-Site", "same-origin"}};
  return send_form(client, "PATCH", std::move(url), std::move(headers), std::move(form), limit_length);
}

}  // namespace upload
