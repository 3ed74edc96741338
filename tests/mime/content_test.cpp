// A part's content decoded where it lies in the parsed bytes comes out as GMime's own
// stream copy through its decoding filter gives it, whatever stands in the base64 and
// wherever it stands against the pieces the copy hands over: stray "=", other characters,
// line ends of either kind, a cut-off last group.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mime/gmime.h"
#include "util/json.h"

namespace {

// What the stream copy of the content through GMime's decoding filter writes.
std::string through_the_stream(GMimePart* part) {
  mime::Ref<GMimeStream> sink(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), sink.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `size` symbols in lines of `width` with `eol`.
std::string lines(std::size_t size, const std::string& eol, std::size_t width) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kAlphabet[(i * 37 + i / 7) % 64];
    if (i % width == width - 1) out += eol;
  }
  return out;
}

TEST(PartContent, Base64DecodedWhereItLiesAsTheStreamCopyGivesIt) {
  std::vector<std::string> contents = {"", "QQ", "QUJD", "QUJDRA==", "QUJDRA=", "====", "QU=JD", "*", "QUJD\r\n"};
  // Each odd piece at offsets around the 4096-byte pieces of the copy, and at the ends.
  const std::string pieces[] = {"=", "==", "Q=", "*", "\r\n", "\n", " ", "=\r\n", "-"};
  // Lines of whole groups, and lines that end inside a group.
  for (const auto& [eol, width] : {std::pair<std::string, std::size_t>{"\r\n", 76}, {"\n", 76}, {"\r\n", 75}}) {
    const std::string base = lines(9002, eol, width);  // the last group cut short
    contents.push_back(base);
    contents.push_back(base.substr(0, 8191));
    for (const auto& piece : pieces) {
      for (std::size_t at : {0, 1, 4093, 4094, 4095, 4096, 4097, 8190, 8191, 8192}) {
        std::string c = base;
        c.insert(at, piece);
        contents.push_back(c);
      }
      contents.push_back(base + piece);
      contents.push_back(base + eol + piece);
    }
  }
  for (const auto& c : contents) {
    SCOPED_TRACE(testing::PrintToString(c.substr(0, 40)) + " size " + std::to_string(c.size()));
    for (const char* type : {"application/octet-stream", "text/plain; charset=utf-8"}) {
      // Behind other parts and headers, so that the content starts well inside the bytes.
      const std::string raw = std::string("Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
                                          "Content-Type: text/plain\r\n\r\nfirst\r\n--m\r\nContent-Type: ") +
                              type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + c + "\r\n--m--\r\n";
      auto message = mime::parse_message(bytes(raw));
      ASSERT_TRUE(message);
      GMimeObject* top = g_mime_message_get_mime_part(message.get());
      ASSERT_TRUE(top && GMIME_IS_MULTIPART(top));
      GMimePart* part = GMIME_PART(g_mime_multipart_get_part(GMIME_MULTIPART(top), 1));
      const std::string want = through_the_stream(part);
      if (GMIME_IS_TEXT_PART(part)) {
        EXPECT_EQ(mime::text_of(part), util::json::lossy_utf8(want));
      } else {
        const auto got = mime::decoded_content(part);
        EXPECT_EQ(std::string(got.begin(), got.end()), want);
      }
    }
  }
}

}  // namespace
