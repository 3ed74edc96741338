/*
 * Carries out HTTP exchanges over libcurl in two phases. send() starts a CurlResponse and returns
 * when the final head has arrived; read_body() then drives the same transfer to its end. Both
 * phases run pump(), whose calls into libcurl trigger the static callbacks that fill in headers,
 * cookies, body and timestamps. Around this, do_request_with() checks the URL and method and
 * chooses the body, and send_and_read() joins both phases into one HttpResponse.
 */
#include "net/request.h"

#include <algorithm>
#include <cstring>

#include "net/hosts.h"
#include "net/transport.h"
#include "util/clock.h"
#include "util/json.h"

namespace net {
namespace {

// The token characters of HTTP. Space, colon and line breaks are not among them, so a name or
// method that passes can't end its line or run into the next field.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values: visible ASCII, obs-text, space and tab; no control characters.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast and fail the
    // comparison with 0x20.
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_header(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& p) { return iequals(p.first, name); });
}

// Line endings are removed only at the back, where the header lines from libcurl carry them: " a b
// \r\n" becomes "a b".
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

using steady = std::chrono::steady_clock;

// The text of a transport failure. Before the head has arrived every failure of the
// exchange means the service could not be reached; afterwards the body failed.
std::string transport_text(CURLcode code, bool head_arrived) {
  // These codes mean the request itself could not be formed, so they are tested before the head
  // flag; otherwise they would be reported as an unreachable service. CURLE_RECV_ERROR shows the
  // flag's effect: it gives kUnreachable before the head and "request or response body error"
  // after it.
  if (code == CURLE_URL_MALFORMAT || code == CURLE_BAD_FUNCTION_ARGUMENT || code == CURLE_UNSUPPORTED_PROTOCOL)
    return "builder error";
  if (!head_arrived || code == CURLE_OPERATION_TIMEDOUT) return std::string(kUnreachable);
  switch (code) {
    case CURLE_BAD_CONTENT_ENCODING:
      return "error decoding response body";
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return "request or response body error";
    default:
      return curl_easy_strerror(code);
  }
}

// One exchange, from start() to read(), each called once and in that order. libcurl keeps pointers
// to this object and to the body inside `req_`, so it must not move while a transfer exists;
// send() therefore creates it on the heap. The client must outlive it.
class CurlResponse final : public PendingResponse {
 public:
  CurlResponse(HttpClient& client, PreparedRequest req) : client_(client), req_(std::move(req)) {}
  ~CurlResponse() override {
    if (easy_) {
      // The easy handle leaves the multi before it is cleaned up and before the multi is given
      // back. The header list is freed last, because libcurl uses it without copying it.
      if (multi_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    // A handle whose transfer was given up may hold a half-used connection; libcurl closes
    // such connections itself when the easy handle is removed, so the multi can be reused.
    if (multi_) client_.transport().give_back(multi_);
    curl_slist_free_all(header_list_);
  }

  std::uint16_t status() const override { return status_; }
  const HeaderList& raw_headers() const override { return head_; }

  void start(std::uint64_t body_size) {
    Transport& t = client_.transport();
    easy_ = t.new_easy();
    multi_ = t.borrow_multi();
    std::string url = req_.url.wire();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::on_data);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    const std::string& m = req_.method;
    // NOBODY tells libcurl not to wait for a body even if the answer's headers announce a length.
    if (m == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (req_.body) {
      // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy, so
      // `req_.body` must stay untouched until the transfer is over. It also implies POST, which
      // CUSTOMREQUEST then replaces by the real method.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req_.body->size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req_.body->data());
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (req_.stream) {
      // POST without POSTFIELDS makes libcurl pull the body through the read callback.
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req_.stream->size));
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlResponse::on_read);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // Header list: the jar's cookies and the body length first, then the request's own
    // headers in order. Two entries suppress what libcurl would add by itself: a form
    // Content-Type (the caller's headers carry the type) and "Expect: 100-continue".
    bool caller_cookie = has_header(req_.headers, "Cookie");
    // A Cookie header of the caller replaces the jar's cookies completely; the two are not merged.
    if (!caller_cookie) {
      std::string cookies = client_.jar().header_for(req_.url);
      if (!cookies.empty()) append("Cookie", cookies);
    }
    if (req_.body) append("Content-Length", std::to_string(req_.body->size()));
    else if (req_.stream) append("Content-Length", std::to_string(req_.stream->size));
    for (const auto& [n, v] : req_.headers) {
      // The body length is the client's to write: a second, different one (or one for a
      // request without a body) would break the framing of the connection.
      if (iequals(n, "Content-Length")) continue;
      append(n, v);
    }
    if (!has_header(req_.headers, "Content-Type")) header_list_ = curl_slist_append(header_list_, "Content-Type:");
    if (!has_header(req_.headers, "Expect")) header_list_ = curl_slist_append(header_list_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    curl_multi_add_handle(multi_, easy_);
    auto limit = client_.scaled(std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline(body_size)));
    // A fixed point in time that covers connecting, sending the body and waiting for the head,
    // which is why the limit grows with the body size.
    auto deadline = util::clock().steady_now() + limit;
    pump([this] { return head_done_; }, [deadline] { return deadline; });
    // Without a head there are two cases: the transfer ended with a failure, or it is still
    // running and the deadline passed. If the head did arrive, a transfer that has already failed
    // is not reported here but by read().
    if (!head_done_) {
      if (done_) throw util::Error(transport_text(result_, false));
      throw util::Error(std::string(kUnreachable));
    }
  }

  std::string read() {
    auto limit = client_.scaled(std::chrono::duration_cast<std::chrono::milliseconds>(kBodyChunkLimit));
    // The deadline moves with `last_data_`, so the limit applies to the gap between two pieces and
    // not to the whole body. If a short answer already ended during start(), pump() returns at
    // once and the collected bytes are handed out.
    pump([] { return false; }, [this, limit] { return last_data_ + limit; });
    if (!done_) throw util::Error(std::string(kUnreachable));
    if (result_ != CURLE_OK) throw util::Error(transport_text(result_, true));
    // Moves the body out, so a second call would not give it again.
    return std::move(body_);
  }

 private:
  void append(std::string_view n, std::string_view v) {
    // Refusing control characters here keeps a value from adding header lines of its own.
    if (!valid_header_name(n) || !valid_header_value(v)) throw util::Error("builder error");
    // libcurl reads "Name;" as a header with an empty value ("Name:" would remove it).
    std::string line = trim(v).empty() ? std::string(n) + ";" : std::string(n) + ": " + std::string(v);
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }

  // Drives the transfer until `stop()` holds, it ends, or `deadline()` passes.
  template <typename Stop, typename Deadline>
  void pump(Stop stop, Deadline deadline) {
    // `deadline` is a function because the callbacks may move the limit during a pass. Each pass
    // lets libcurl work before it looks at the clock, so data that is already waiting is still
    // taken after a late call.
    while (!done_ && !stop()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        // A failure of the multi handle delivers no message for the transfer, so the end is
        // recorded here by hand; otherwise the callers would take it for a timeout.
        done_ = true;
        result_ = CURLE_SEND_ERROR;
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // The callbacks run inside curl_multi_perform, so the head may have just arrived; testing
      // again avoids a needless wait.
      if (done_ || stop()) return;
      auto now = util::clock().steady_now();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - now);
      // Returning with `done_` still false is how callers recognise a timeout. The cast drops
      // fractions, so less than one millisecond counts as none.
      if (left.count() <= 0) return;
      // Waits at most 250 ms before the clock is read again: with 60000 ms left it waits up to
      // 250, with 100 left up to 100. The wait ends earlier when there is network activity.
      curl_multi_poll(multi_, nullptr, 0, int(std::min<long long>(left.count(), 250)), nullptr);
    }
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* r = static_cast<CurlResponse*>(self);
    std::string_view line(data, size * n);
    // A new status line starts a new head, so lines gathered for an earlier one are dropped.
    if (line.starts_with("HTTP/")) {
      r->pending_.clear();
      return size * n;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(r->easy_, CURLINFO_RESPONSE_CODE, &code);
      // The blank line after an interim answer such as 100 does not finish the head; its lines are
      // discarded and the final answer is awaited.
      if (code >= 200 || code == 0) {
        r->status_ = std::uint16_t(code);
        r->head_ = std::move(r->pending_);
        r->head_done_ = true;
        // Starts the clock for the first body piece. Cookies are stored right afterwards, so they
        // are kept even if the body later fails.
        r->last_data_ = util::clock().steady_now();
        for (const auto& [name, value] : r->head_)
          if (iequals(name, "Set-Cookie")) r->client_.jar().store_from_response(r->req_.url, value);
      }
      r->pending_.clear();
      return size * n;
    }
    // A line that begins with a blank continues the previous value: "X-A: one" followed by " two"
    // gives "one two".
    if ((line[0] == ' ' || line[0] == '\t') && !r->pending_.empty()) {
      r->pending_.back().second += " " + trim(line);
      return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    // Splits at the first colon only, so "X-Time: 12:30" keeps "12:30" as its value.
    r->pending_.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return size * n;
  }

  // Hands libcurl the streamed body: the current piece first, then the next one.
  static size_t on_read(char* buf, size_t size, size_t n, void* self) {
    auto* r = static_cast<CurlResponse*>(self);
    BodyStream& s = *r->req_.stream;
    // Returning 0 tells libcurl that the body is complete. A stream of declared size 0 ends here
    // without calling next().
    if (r->streamed_ >= s.size) return 0;
    if (r->piece_at_ == r->piece_.size()) {
      try {
        r->piece_ = s.next();
      } catch (...) {
        // An exception must not pass through libcurl's C code, so it becomes an abort that ends
        // the transfer with an error.
        return CURL_READFUNC_ABORT;
      }
      r->piece_at_ = 0;
      // Fewer bytes than declared would leave the server waiting for the rest.
      if (r->piece_.empty()) return CURL_READFUNC_ABORT;
    }
    // Limited by libcurl's buffer, the rest of the piece and the rest of the declared size. With a
    // size of 10 and pieces of 6 and 8 bytes, the second piece contributes only 4, so the body
    // never exceeds its Content-Length.
    std::size_t k = std::min<std::uint64_t>({size * n, r->piece_.size() - r->piece_at_, s.size - r->streamed_});
    std::memcpy(buf, r->piece_.data() + r->piece_at_, k);
    r->piece_at_ += k;
    r->streamed_ += k;
    return k;
  }

  static size_t on_data(char* data, size_t size, size_t n, void* self) {
    auto* r = static_cast<CurlResponse*>(self);
    r->body_.append(data, size * n);
    r->last_data_ = util::clock().steady_now();
    return size * n;
  }

  HttpClient& client_;
  PreparedRequest req_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  // `pending_` gathers the lines of the head being received; `head_` is set from it only when a
  // final head is complete.
  HeaderList pending_, head_;
  std::uint16_t status_ = 0;
  bool head_done_ = false;
  bool done_ = false;
  // Has a meaning only once `done_` is true.
  CURLcode result_ = CURLE_OK;
  std::string body_;
  steady::time_point last_data_{};
  std::string piece_;  // the streamed body's current piece
  std::size_t piece_at_ = 0;
  std::uint64_t streamed_ = 0;
};

}  // namespace

// One extra second for each full 32 KiB: a body of 1 MiB (1048576 >> 15 = 32) gets 92 s, one below
// 32 KiB gets 60 s.
std::chrono::seconds head_deadline(std::uint64_t body_size) {
  return std::chrono::seconds(60 + (body_size >> 15));
}

Url validate_api_url(std::string_view url) {
  Url u;
  try {
    u = parse_url(url);
  } catch (util::Error& e) {
    throw std::move(e.context("invalid url: " + e.outer()));
  }
  if (u.scheme != "https") throw util::Error("refusing non-https url: " + std::string(url));
  // The host must equal an entry of the list; a subdomain of an entry does not match unless it is
  // listed itself.
  bool known = u.host && std::find(kServiceHosts.begin(), kServiceHosts.end(), *u.host) != kServiceHosts.end();
  if (!known) {
    std::string shown = u.host ? "Some(\"" + *u.host + "\")" : "None";
    throw util::Error("refusing request to unknown host: " + shown);
  }
  return u;
}

// The case is kept: "post" is a valid method but is not equal to "POST", so do_request_with()
// gives it no empty body.
std::string parse_method(std::string_view method) {
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
    throw util::Error("invalid HTTP method");
  return std::string(method);
}

// `body_size` only sets the time limit; the Content-Length sent is taken from the body or stream
// itself.
std::unique_ptr<PendingResponse> send(HttpClient& client, PreparedRequest req, std::uint64_t body_size) {
  auto r = std::make_unique<CurlResponse>(client, std::move(req));
  r->start(body_size);
  return r;
}

// The cast requires an answer that came from send(), which creates no other type.
std::string read_body_bytes(PendingResponse& answer) { return static_cast<CurlResponse&>(answer).read(); }

// Invalid sequences are replaced after the whole body is joined, so a character split between two
// network pieces stays intact.
std::string read_body(PendingResponse& answer) { return util::json::lossy_utf8(read_body_bytes(answer)); }

// `order` and `groups` share their indexes, one entry per lower-cased name in order of first
// appearance. A: 1, B: 2, a: 3 comes out as a: 1, a: 3, b: 2. A value with other bytes is skipped
// before its name is registered.
HeaderList response_headers(const HeaderList& raw) {
  HeaderList out;
  std::vector<std::string> order;
  std::vector<HeaderList> groups;
  for (const auto& [n, v] : raw) {
    bool visible = std::all_of(v.begin(), v.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    if (!visible) continue;
    std::string name = n;
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    auto it = std::find(order.begin(), order.end(), name);
    if (it == order.end()) {
      order.push_back(name);
      groups.emplace_back();
      it = order.end() - 1;
    }
    groups[std::size_t(it - order.begin())].emplace_back(name, v);
  }
  for (auto& g : groups)
    for (auto& p : g) out.push_back(std::move(p));
  return out;
}

HttpResponse do_request_with(HttpClient& client, const HttpRequest& req,
                             const std::optional<std::string>& body_bytes) {
  Url url = validate_api_url(req.url);
  PreparedRequest p;
  p.method = parse_method(req.method);
  p.url = std::move(url);
  p.headers = req.headers;
  p.headers.emplace_back("Sec-Fetch-Site", "same-origin");
  // Decoded bytes come first, then the text body. POST, PUT and PATCH without either get an empty
  // body, so that "Content-Length: 0" is sent; other methods go without one.
  if (body_bytes) p.body = body_bytes;
  else if (req.body) p.body = req.body;
  else if (p.method == "POST" || p.method == "PUT" || p.method == "PATCH") p.body = std::string();
  std::uint64_t size = p.body ? p.body->size() : 0;
  return send_and_read(client, std::move(p), size);
}

HttpResponse send_and_read(HttpClient& client, PreparedRequest p, std::uint64_t size) {
  auto answer = send(client, std::move(p), size);
  HttpResponse out;
  out.status = answer->status();
  out.headers = response_headers(answer->raw_headers());
  out.body = read_body(*answer);
  return out;
}

HttpResponse do_request(HttpClient& client, const HttpRequest& req) { return do_request_with(client, req, std::nullopt); }

// Anything but a 200 with parsable JSON gives nullopt, so callers can't tell a refused URL or
// network failure from another status such as 204. Exceptions other than util::Error still reach
// the caller.
std::optional<nlohmann::ordered_json> get_json(HttpClient& client, const std::string& url) {
  try {
    HttpResponse r = do_request(client, {"GET", url, {}, std::nullopt});
    if (r.status != 200) return std::nullopt;
    return util::json::parse(r.body);
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

}  // namespace net
