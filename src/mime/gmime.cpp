#include "mime/gmime.h"

#include <errno.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include "util/json.h"
#include "util/memory.h"
#include "util/utf8.h"
#include "util/strings.h"

namespace mime {
namespace {

GMimeParserOptions* options() {
  // Built once after init and never freed: GMime reads it on every parse.
  static GMimeParserOptions* opts = [] {
    GMimeParserOptions* o = g_mime_parser_options_new();
    const char* utf8_only[] = {"UTF-8", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, utf8_only);
    return o;
  }();
  return opts;
}

// A write-only GMime stream that hands every piece written to it to a callback: decoded
// content goes straight into the caller's buffer, never through a growing GByteArray and
// a copy of it.
struct QvSink {
  GMimeStream parent;
  const std::function<void(const char*, std::size_t)>* put;
};
struct QvSinkClass {
  GMimeStreamClass parent_class;
};
G_DEFINE_TYPE(QvSink, qv_sink, GMIME_TYPE_STREAM)

ssize_t qv_sink_write(GMimeStream* stream, const char* buf, size_t len) {
  (*reinterpret_cast<QvSink*>(stream)->put)(buf, len);
  return static_cast<ssize_t>(len);
}
ssize_t qv_sink_read(GMimeStream*, char*, size_t) { return -1; }
int qv_sink_flush(GMimeStream*) { return 0; }
int qv_sink_close(GMimeStream*) { return 0; }
gboolean qv_sink_eos(GMimeStream*) { return TRUE; }
int qv_sink_reset(GMimeStream*) { return 0; }
gint64 qv_sink_seek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
gint64 qv_sink_tell(GMimeStream*) { return -1; }
gint64 qv_sink_length(GMimeStream*) { return -1; }
GMimeStream* qv_sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

void qv_sink_class_init(QvSinkClass* klass) {
  GMimeStreamClass* k = GMIME_STREAM_CLASS(klass);
  k->write = qv_sink_write;
  k->read = qv_sink_read;
  k->flush = qv_sink_flush;
  k->close = qv_sink_close;
  k->eos = qv_sink_eos;
  k->reset = qv_sink_reset;
  k->seek = qv_sink_seek;
  k->tell = qv_sink_tell;
  k->length = qv_sink_length;
  k->substream = qv_sink_substream;
}
void qv_sink_init(QvSink* sink) { sink->put = nullptr; }

// Writes `content` decoded into `put`.
void decode_into(GMimeDataWrapper* content, const std::function<void(const char*, std::size_t)>& put) {
  Ref<GMimeStream> sink(GMIME_STREAM(g_object_new(qv_sink_get_type(), nullptr)));
  g_mime_stream_construct(sink.get(), 0, -1);
  reinterpret_cast<QvSink*>(sink.get())->put = &put;
  g_mime_data_wrapper_write_to_stream(content, sink.get());
}

// Values of the base64 alphabet's symbols; 0x80 marks a line end (CR, LF), 0xFF any other
// byte ("=" included).
constexpr std::array<std::uint8_t, 256> kSymbols = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t v = 0; v < 64; ++v) t[static_cast<unsigned char>(alphabet[v])] = v;
  t['\r'] = t['\n'] = 0x80;
  return t;
}();

// Decodes the longest start of in[0, n) that holds nothing but symbols and line ends and
// ends after a whole group of four symbols, appending to `out` (with room reserved for 3
// bytes per 4 input bytes and a few more); answers how much of `in` it took. Whole lines
// go four symbols in one step. A decoder left there has nothing pending, so what follows
// is decoded from there as from a start.
template <typename Out>
std::size_t decode_whole_groups(const unsigned char* in, std::size_t n, Out& out) {
  constexpr std::size_t kBlock = 16384;
  std::size_t i = 0, taken = 0, kept = out.size();
  std::uint32_t acc = 0;
  int pending = 0;  // symbols of the group begun
  bool stop = false;
  while (i < n && !stop) {
    const std::size_t have = out.size(), end = i + std::min(kBlock, n - i);
    out.resize(have + (end - i) / 4 * 3 + 3);  // a few KiB written over while they are in cache
    auto* const first = reinterpret_cast<unsigned char*>(out.data()) + have;
    unsigned char* to = first;
    auto group_done = [&] {
      taken = i;
      kept = have + static_cast<std::size_t>(to - first);
    };
    while (i < end) {
      if (pending == 0) {
        while (i + 4 <= end) {
          const std::uint32_t a = kSymbols[in[i]], b = kSymbols[in[i + 1]], c = kSymbols[in[i + 2]],
                              d = kSymbols[in[i + 3]];
          if ((a | b | c | d) & 0x80) break;
          const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
          to[0] = static_cast<unsigned char>(v >> 16);
          to[1] = static_cast<unsigned char>(v >> 8);
          to[2] = static_cast<unsigned char>(v);
          to += 3;
          i += 4;
        }
        group_done();
        if (i == end) break;
      }
      const std::uint8_t v = kSymbols[in[i]];
      if (v == 0xFF) {
        stop = true;
        break;
      }
      ++i;
      if (v == 0x80) {
        if (pending == 0) group_done();
        continue;
      }
      acc = acc << 6 | v;
      if (++pending == 4) {
        to[0] = static_cast<unsigned char>(acc >> 16);
        to[1] = static_cast<unsigned char>(acc >> 8);
        to[2] = static_cast<unsigned char>(acc);
        to += 3;
        pending = 0;
        group_done();
      }
    }
    out.resize(have + static_cast<std::size_t>(to - first));
  }
  out.resize(kept);
  return taken;
}

// Base64 content that lies in memory (the parts of a parsed message are pieces of the
// caller's bytes) is decoded where it lies into `out`, straight into the output: the
// encoded bytes are not copied through a stream buffer, nor the decoded ones through a
// filter's. Whole groups of symbols on lines are decoded here; from the first other byte
// (padding, a stray character) GMime's own decoder step takes the rest, in pieces as its
// stream copy hands them to its decoding filter (its step reads the same in any pieces,
// as the content test holds). False, with nothing done, for any other content.
constexpr std::size_t kCopyPiece = 4096;  // g_mime_stream_write_to_stream's buffer

template <typename Out>
bool decode_base64_where_it_lies(GMimeDataWrapper* content, Out& out) {
  if (g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64) return false;
  GMimeStream* s = g_mime_data_wrapper_get_stream(content);
  if (!s || !GMIME_IS_STREAM_MEM(s)) return false;
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
  if (!array || g_mime_stream_reset(s) != 0) return false;
  const gint64 start = g_mime_stream_tell(s), length = g_mime_stream_length(s);
  if (start < 0 || length < 0 || start + length > static_cast<gint64>(array->len)) return false;
  const auto* in = array->data + start;
  const auto n = static_cast<std::size_t>(length);
  // Four symbols make three bytes; each piece below asks a few bytes more than its share.
  out.reserve(n / 4 * 3 + 16);
  util::prefer_huge_pages(out.data(), out.capacity());
  const std::size_t taken = decode_whole_groups(in, n, out);
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_BASE64);
  auto step = [&](const unsigned char* piece, std::size_t len, bool last) {
    const std::size_t have = out.size();
    out.resize(have + len / 4 * 3 + 6);
    auto* to = reinterpret_cast<char*>(out.data()) + have;
    const auto* from = reinterpret_cast<const char*>(piece);
    out.resize(have + (last ? g_mime_encoding_flush(&state, from, len, to) : g_mime_encoding_step(&state, from, len, to)));
  };
  for (std::size_t at = taken; at < n; at += kCopyPiece) step(in + at, std::min(kCopyPiece, n - at), false);
  step(in, 0, true);  // the end of the copy, as the filter is completed
  return true;
}

// Room to reserve for a part's decoded content: its encoded length, or for base64 the
// three bytes each four symbols make (blanks and line ends make none), so a large
// attachment does not hold a third more memory than it needs.
std::size_t decoded_room(GMimeDataWrapper* content) {
  GMimeStream* s = g_mime_data_wrapper_get_stream(content);
  const gint64 n = s ? g_mime_stream_length(s) : -1;
  if (n <= 0) return 0;
  const auto encoded = static_cast<std::size_t>(n);
  if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) return encoded / 4 * 3 + 3;
  return encoded;
}

// The parser reads the caller's bytes where they lie: a byte array that borrows them (its
// wrapper is freed without the data), which the stream does not own.
struct Borrowed {
  GByteArray* array;
  explicit Borrowed(std::span<const std::uint8_t> bytes)
      : array(g_byte_array_new_take(const_cast<guint8*>(bytes.data()), bytes.size())) {}
  ~Borrowed() { g_byte_array_free(array, FALSE); }
};

struct Parser {
  Ref<GMimeParser> parser;
  Borrowed* borrowed;
};
Parser parser_over(std::span<const std::uint8_t> bytes) {
  init();
  auto* borrowed = new Borrowed(bytes);
  Ref<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), borrowed->array);
  // The parser holds its own reference to the stream.
  return Parser{Ref<GMimeParser>(g_mime_parser_new_with_stream(stream.get())), borrowed};
}

// The parsed object's content reads the borrowed bytes: the wrapper goes with the object
// (after its parts), or at once when nothing was parsed.
template <typename T>
Ref<T> keeping(Ref<T> object, Borrowed* borrowed) {
  if (!object) {
    delete borrowed;
    return object;
  }
  g_object_set_data_full(G_OBJECT(object.get()), "qv-borrowed-bytes", borrowed,
                         [](gpointer b) { delete static_cast<Borrowed*>(b); });
  return object;
}

bool reads_as_utf8(std::string_view charset) {
  const std::string c = util::to_lower_ascii(charset);
  return c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii";
}

// iconv from `charset` to UTF-8; an invalid or cut-off input sequence becomes U+FFFD.
std::optional<std::string> convert(std::string_view in, const char* charset) {
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buf[8192];
  char* inp = const_cast<char*>(in.data());
  std::size_t inleft = in.size();
  while (inleft > 0) {
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    const std::size_t r = g_mime_iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out.append("\xEF\xBF\xBD");
    if (errno == EILSEQ) {
      ++inp;
      --inleft;
    } else {
      break;  // EINVAL: an incomplete sequence at the end
    }
  }
  char* outp = buf;
  std::size_t outleft = sizeof buf;
  g_mime_iconv(cd, nullptr, nullptr, &outp, &outleft);  // the shift state back to initial
  out.append(buf, static_cast<std::size_t>(outp - buf));
  g_mime_iconv_close(cd);
  return out;
}

// GMime reads raw 8-bit header text in the fallback charsets (UTF-8 only) and drops, or
// writes "?" for, what does not convert, so a stray byte would silently cost a character.
// Header values are made valid UTF-8 first, each invalid sequence replaced by U+FFFD, and
// GMime then decodes them (encoded words included) as it always does.
void repair_headers(GMimeObject* object);

void repair_message(GMimeMessage* message) {
  repair_headers(GMIME_OBJECT(message));
  if (GMimeObject* top = g_mime_message_get_mime_part(message)) repair_headers(top);
}

void repair_headers(GMimeObject* object) {
  if (GMimeHeaderList* list = g_mime_object_get_header_list(object)) {
    const int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
      const char* raw = g_mime_header_get_raw_value(header);
      // Setting the value has the object read it again (subject, addresses, parameters).
      if (raw && !g_utf8_validate(raw, -1, nullptr))
        g_mime_header_set_raw_value(header, util::json::lossy_utf8(raw).c_str());
    }
  }
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int n = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < n; ++i) repair_headers(g_mime_multipart_get_part(multipart, i));
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) repair_message(inner);
  }
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

void Unref::operator()(void* object) const {
  if (object) g_object_unref(object);
}

Ref<GMimeMessage> parse_message(std::span<const std::uint8_t> bytes) {
  auto p = parser_over(bytes);
  g_mime_parser_set_format(p.parser.get(), GMIME_FORMAT_MESSAGE);
  Ref<GMimeMessage> message = keeping(Ref<GMimeMessage>(g_mime_parser_construct_message(p.parser.get(), options())), p.borrowed);
  if (message) repair_message(message.get());
  return message;
}

Ref<GMimeObject> parse_part(std::span<const std::uint8_t> bytes) {
  auto p = parser_over(bytes);
  Ref<GMimeObject> part = keeping(Ref<GMimeObject>(g_mime_parser_construct_part(p.parser.get(), options())), p.borrowed);
  if (part) repair_headers(part.get());
  return part;
}

Ref<InternetAddressList> address_list(const std::string& value) {
  init();
  return Ref<InternetAddressList>(internet_address_list_parse(options(), value.c_str()));
}

std::vector<std::uint8_t> decoded_content(GMimePart* part) {
  std::vector<std::uint8_t> out;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return out;
  if (decode_base64_where_it_lies(content, out)) return out;
  out.reserve(decoded_room(content));
  util::prefer_huge_pages(out.data(), out.capacity());
  const std::function<void(const char*, std::size_t)> put = [&](const char* b, std::size_t n) {
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(b), reinterpret_cast<const std::uint8_t*>(b) + n);
  };
  decode_into(content, put);
  return out;
}

std::string text_of(GMimePart* part) {
  std::string raw;
  if (GMimeDataWrapper* content = g_mime_part_get_content(part); content && !decode_base64_where_it_lies(content, raw)) {
    raw.reserve(decoded_room(content));
    util::prefer_huge_pages(raw.data(), raw.capacity());
    const std::function<void(const char*, std::size_t)> put = [&](const char* b, std::size_t n) { raw.append(b, n); };
    decode_into(content, put);
  }
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset && *charset && !reads_as_utf8(charset)) {
    // iconv's own UTF-8 (which a mangled charset name can select) lets code points past
    // U+10FFFF through, so its output is checked like any other bytes.
    if (auto converted = convert(raw, charset)) {
      if (!util::valid_utf8(*converted)) return util::json::lossy_utf8(*converted);
      return std::move(*converted);
    }
  }
  // Text that is UTF-8 already (nearly all) is kept as decoded, without a second copy.
  if (!util::valid_utf8(raw)) return util::json::lossy_utf8(raw);
  return raw;
}

std::string serialize(GMimeObject* object) {
  Ref<GMimeStream> sink(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(object, nullptr, sink.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::optional<std::string> declared_media_type(GMimeObject* object) {
  if (!has_header(object, "Content-Type")) return std::nullopt;
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  if (!ct) return std::nullopt;
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* subtype = g_mime_content_type_get_media_subtype(ct);
  std::string out = type ? type : "";
  if (subtype && *subtype) out += "/" + std::string(subtype);
  return out;
}

bool has_header(GMimeObject* object, const char* name) { return g_mime_object_get_header(object, name) != nullptr; }

}  // namespace mime
