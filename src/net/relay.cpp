/*
 * Turns the page's two kinds of request into calls of the common request code. The plain form
 * decodes an optional base64 body and leaves URL check, headers and sending to do_request_with().
 * The multipart form does these steps itself: it checks the URL, decodes and checks the files,
 * builds the body around a random boundary, and passes the finished PreparedRequest to
 * send_and_read(). The JSON readers at the end produce the records that the multipart form works
 * on.
 */
#include "net/relay.h"

#include "util/random.h"
#include "util/base64.h"

namespace net {
namespace detail {

// Each inner array must hold exactly two strings; ["a","b","c"] fails with "invalid length 3,
// expected a tuple of size 2". Order and repeated names are kept, since the result is a list and
// not a map.
HeaderList read_pairs(const util::json::Json& v) {
  HeaderList out;
  for (auto& p : util::json::read<std::vector<std::vector<std::string>>>(v)) {
    if (p.size() != 2)
      throw util::Error("invalid length " + std::to_string(p.size()) + ", expected a tuple of size 2");
    out.emplace_back(std::move(p[0]), std::move(p[1]));
  }
  return out;
}

// Callers test is_array() first, because size() also answers for objects and scalars. A longer
// array is refused as well as a shorter one.
void expect_len(const util::json::Json& v, std::size_t n, const char* what) {
  if (v.size() != n)
    throw util::Error("invalid length " + std::to_string(v.size()) + ", expected " + what);
}

}  // namespace detail

namespace {

bool is_tchar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Names and file names in a part's disposition: quotes and line breaks are escaped, as
// browsers do, so that a name can never end the header.
std::string disposition_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out + "\"";
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

// One index walks the text: type, "/", subtype, then parameters until the end. In `text/plain;
// charset="a;b"` the quoted branch steps over the inner ";", which would otherwise start a new
// parameter. Trailing blanks are accepted, but "text/plain;" fails because a name must follow the
// semicolon, and blanks around "=" fail too. Line breaks are refused even inside quotes, since the
// text is copied unescaped into the part's header.
bool valid_media_type(std::string_view m) {
  auto slash = m.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::size_t i = 0;
  for (; i < slash; ++i)
    if (!is_tchar(m[i])) return false;
  ++i;
  std::size_t sub = i;
  while (i < m.size() && is_tchar(m[i])) ++i;
  if (i == sub) return false;
  while (i < m.size()) {
    while (i < m.size() && (m[i] == ' ' || m[i] == '\t')) ++i;
    if (i == m.size()) break;
    if (m[i] != ';') return false;
    ++i;
    while (i < m.size() && (m[i] == ' ' || m[i] == '\t')) ++i;
    std::size_t n = i;
    while (i < m.size() && is_tchar(m[i])) ++i;
    if (i == n || i == m.size() || m[i] != '=') return false;
    ++i;
    if (i < m.size() && m[i] == '"') {
      ++i;
      while (i < m.size() && m[i] != '"') {
        // A backslash takes the next character with it, so \" does not close the quoted value. If
        // the backslash is the last character, the index runs past the end and the check after the
        // loop refuses the text.
        if (m[i] == '\\') ++i;
        if (i < m.size() && (m[i] == '\r' || m[i] == '\n')) return false;
        ++i;
      }
      if (i >= m.size()) return false;
      ++i;
    } else {
      std::size_t v = i;
      while (i < m.size() && is_tchar(m[i])) ++i;
      if (i == v) return false;
    }
  }
  return true;
}

MultipartBody build_multipart(const HeaderList& fields,
                              const std::vector<std::pair<const MultipartFilePart*, std::string>>& files,
                              std::string boundary) {
  MultipartBody b;
  b.content_type = "multipart/form-data; boundary=" + boundary;
  std::size_t total = 0;
  // The 64 and the 96 below leave room for the fixed text of a part, 49 bytes for a field and 78
  // for a file. This is only a reservation: escaped names, where one quote becomes three bytes,
  // may exceed it and the string then grows.
  for (const auto& f : fields) total += f.first.size() + f.second.size() + boundary.size() + 64;
  for (const auto& f : files)
    total += f.first->name.size() + f.first->filename.size() + f.first->mime.size() + f.second.size() + boundary.size() + 96;
  b.bytes.reserve(total + boundary.size() + 8);
  for (const auto& [name, value] : fields) {
    b.bytes += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + disposition_quote(name) + "\r\n\r\n";
    b.bytes += value + "\r\n";
    // Only content is counted, without boundaries and part headers; the caller uses this sum for
    // the time limit, not for Content-Length.
    b.form_size += value.size();
  }
  for (const auto& [part, data] : files) {
    b.bytes += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + disposition_quote(part->name) +
               "; filename=" + disposition_quote(part->filename) + "\r\nContent-Type: " + part->mime + "\r\n\r\n";
    b.bytes.append(data).append("\r\n");
    b.form_size += data.size();
  }
  // The two dashes after the boundary mark the end of the whole form; without them a receiver
  // would expect another part. With no fields and no files this line is the entire body.
  b.bytes += "--" + boundary + "--\r\n";
  return b;
}

WebRequest WebRequest::from_json(const util::json::Object& o) {
  WebRequest w;
  w.request = HttpRequest::from_json(o);
  w.body_b64 = o.get<std::optional<std::string>>("bodyB64");
  return w;
}

HttpResponse http_request(HttpClient& client, const WebRequest& req) {
  std::optional<std::string> bytes;
  // When present, the decoded bytes win over a text body in the same request, because
  // do_request_with() looks at them first.
  if (req.body_b64) {
    try {
      bytes = util::b64_decode_strict_string(*req.body_b64);
    } catch (util::Error& e) {
      throw std::move(e.context("bad body base64: " + e.outer()));
    }
  }
  return do_request_with(client, req.request, bytes);
}

HttpResponse http_request_multipart(HttpClient& client, const MultipartRequest& req) {
  // Checked before the files are decoded, so a refused URL costs no decoding work.
  Url url = validate_api_url(req.url);
  std::vector<std::pair<const MultipartFilePart*, std::string>> files;
  for (const auto& f : req.files) {
    std::string data;
    try {
      data = util::b64_decode_strict_string(f.data_b64);
    } catch (util::Error& e) {
      throw std::move(e.context("bad part base64: " + e.outer()));
    }
    if (!valid_media_type(f.mime)) throw util::Error("builder error");
    // The list points into `req.files` instead of copying the names, so `req` must stay unchanged
    // until build_multipart() has run.
    files.emplace_back(&f, std::move(data));
  }
  unsigned char r[16];
  // Sixteen random bytes give 32 hex digits, joined as four groups of eight with dashes, 35
  // characters in all. The boundary is not searched for in the contents; its randomness is what
  // keeps it from occurring there.
  util::random_bytes(r, sizeof r);
  std::string hex = util::to_hex(r, sizeof r);
  std::string boundary = hex.substr(0, 8) + "-" + hex.substr(8, 8) + "-" + hex.substr(16, 8) + "-" + hex.substr(24);
  MultipartBody body = build_multipart(req.fields, files, boundary);

  PreparedRequest p;
  p.method = parse_method(req.method);
  p.url = std::move(url);
  // The caller's own Content-Type is left out below in whatever case it is spelled, because only
  // this one names the boundary used in the body.
  p.headers.emplace_back("Content-Type", body.content_type);
  for (const auto& h : req.headers)
    if (!iequals(h.first, "Content-Type")) p.headers.push_back(h);
  p.headers.emplace_back("Sec-Fetch-Site", "same-origin");
  p.body = std::move(body.bytes);
  return send_and_read(client, std::move(p), body.form_size);
}

}  // namespace net

namespace util::json {

net::MultipartFilePart Reader<net::MultipartFilePart>::read(const Json& v) {
  net::MultipartFilePart f;
  if (v.is_array()) {
    // The array form is positional, so the order of the reads below is part of the format.
    net::detail::expect_len(v, 4, "struct MultipartFilePart with 4 elements");
    f.name = util::json::read<std::string>(v[0]);
    f.filename = util::json::read<std::string>(v[1]);
    f.mime = util::json::read<std::string>(v[2]);
    f.data_b64 = util::json::read<std::string>(v[3]);
    return f;
  }
  Object o(v);
  f.name = o.get<std::string>("name");
  f.filename = o.get<std::string>("filename");
  f.mime = o.get<std::string>("mime");
  f.data_b64 = o.get<std::string>("dataB64");
  return f;
}

net::MultipartRequest Reader<net::MultipartRequest>::read(const Json& v) {
  net::MultipartRequest r;
  if (v.is_array()) {
    net::detail::expect_len(v, 5, "struct MultipartRequest with 5 elements");
    r.method = util::json::read<std::string>(v[0]);
    r.url = util::json::read<std::string>(v[1]);
    r.headers = net::detail::read_pairs(v[2]);
    r.fields = net::detail::read_pairs(v[3]);
    r.files = util::json::read<std::vector<net::MultipartFilePart>>(v[4]);
    return r;
  }
  Object o(v);
  // Gives the raw JSON value, which read_pairs() needs, and reports an absent member by name
  // instead of treating it as an empty list.
  auto need = [&](const char* k) -> const Json& {
    const Json* m = o.find(k);
    if (!m) throw Error(std::string("missing field `") + k + "`");
    return *m;
  };
  r.method = o.get<std::string>("method");
  r.url = o.get<std::string>("url");
  r.headers = net::detail::read_pairs(need("headers"));
  r.fields = net::detail::read_pairs(need("fields"));
  r.files = o.get<std::vector<net::MultipartFilePart>>("files");
  return r;
}

}  // namespace util::json
