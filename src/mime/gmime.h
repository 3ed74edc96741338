// GMime 3 behind a small C++ face, for every reader of received mail (bodies, POP3
// headers, encoded words).
//
// `init` readies GMime once per process (any thread, any number of calls). `parse_message`
// and `parse_part` read bytes with this system's parser options: raw 8-bit header text is
// read as UTF-8 only, never guessed as the locale's charset (GMime would take ISO-8859-1
// under a C locale), and a header's invalid UTF-8 sequences become U+FFFD before GMime
// decodes it (GMime would drop them or write "?"). Text content goes through `text_of`, which converts a declared charset
// and reads everything else as UTF-8 with invalid sequences replaced.
//
// The parser reads the caller's bytes where they lie (no copy): they must outlive the
// parsed objects. Decoded content is written straight into the result's buffer. GMime
// objects are not shared between threads; each call parses its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimePart GMimePart;
typedef struct _InternetAddressList InternetAddressList;

namespace mime {

void init();

// Drops a GObject reference.
struct Unref {
  void operator()(void* object) const;
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

// A whole message; null when GMime finds none (no header block, empty input).
Ref<GMimeMessage> parse_message(std::span<const std::uint8_t> bytes);
// One MIME entity (headers, blank line, content); null when GMime finds none.
Ref<GMimeObject> parse_part(std::span<const std::uint8_t> bytes);

// The content of a leaf part with its transfer encoding removed.
std::vector<std::uint8_t> decoded_content(GMimePart* part);
// The same as UTF-8 text: converted from the part's declared charset when GMime knows
// it, otherwise read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string text_of(GMimePart* part);

// The entity written back out as GMime holds it (raw headers and content as parsed).
std::string serialize(GMimeObject* object);

// "type/subtype" of the part's Content-Type as parsed ("type" alone without a subtype);
// none when the part has no Content-Type header at all.
std::optional<std::string> declared_media_type(GMimeObject* object);
// An address header's value (as written, folding included) read as an address list with
// the same parser options; null when nothing in it reads as one.
Ref<InternetAddressList> address_list(const std::string& value);

// A header's raw presence, whatever its value.
bool has_header(GMimeObject* object, const char* name);

}  // namespace mime
