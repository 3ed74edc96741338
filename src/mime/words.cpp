#include "mime/words.h"

#include <gmime/gmime.h>

#include "mime/gmime.h"
#include "util/json.h"

namespace mime {

std::string decode_word(std::string_view bytes) {
  std::string text = util::json::lossy_utf8(bytes);
  if (text.find("=?") == std::string::npos) return text;
  init();
  std::string message = "Subject: " + text + "\r\n\r\n";
  Ref<GMimeStream> stream{g_mime_stream_mem_new_with_buffer(message.data(), message.size())};
  Ref<GMimeParser> parser{g_mime_parser_new_with_stream(stream.get())};
  Ref<GMimeMessage> parsed{g_mime_parser_construct_message(parser.get(), nullptr)};
  const char* subject = parsed ? g_mime_message_get_subject(parsed.get()) : nullptr;
  if (!subject) return text;
  return util::json::lossy_utf8(subject);
}

}  // namespace mime
