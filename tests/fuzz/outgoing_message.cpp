// Outgoing message building from what the user typed: fields separated by NUL bytes (From,
// To, Cc, subject, text, HTML, an attachment's name and type). Whatever the text, the
// message has CRLF line ends only and its header block holds exactly the headers the
// builder writes: nothing typed can start a header of its own.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "smtp/outgoing.h"

namespace {

std::vector<std::string> fields(std::string_view in) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() < 8) {
    auto end = in.find('\0', start);
    out.emplace_back(in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out.resize(8);
  return out;
}

bool known_header(std::string_view line) {
  for (std::string_view name : {"From:", "To:", "Cc:", "Subject:", "Date:", "Message-ID:", "MIME-Version:",
                                "Content-Type:", "Content-Transfer-Encoding:"})
    if (line.starts_with(name)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = fields(fuzz::text(data, size));
  std::vector<smtp::OutgoingAttachment> attachments;
  if (!f[6].empty()) attachments.push_back({f[6], f[7], {'x', '\r', '\n', 'y'}});
  std::optional<std::string> html;
  if (!f[5].empty()) html = f[5];
  std::string msg;
  std::vector<std::string> cc;
  if (!f[2].empty()) cc.push_back(f[2]);
  if (!fuzz::refused_or([&] { msg = smtp::build_plain(f[0], {f[1]}, cc, f[3], f[4], html, attachments); })) return 0;

  for (std::size_t i = 0; i < msg.size(); ++i)
    if (msg[i] == '\n') QV_FUZZ_CHECK(i > 0 && msg[i - 1] == '\r');
  const auto end = msg.find("\r\n\r\n");
  QV_FUZZ_CHECK(end != std::string::npos);
  std::string_view head(msg.data(), end + 2);
  int from = 0, to = 0, subject = 0;
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    QV_FUZZ_CHECK(eol != std::string_view::npos);
    std::string_view line = head.substr(pos, eol - pos);
    QV_FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    QV_FUZZ_CHECK(!line.empty());
    if (line[0] != ' ' && line[0] != '\t') {
      QV_FUZZ_CHECK(known_header(line));
      from += line.starts_with("From:");
      to += line.starts_with("To:");
      subject += line.starts_with("Subject:");
    }
    pos = eol + 2;
  }
  QV_FUZZ_CHECK(from == 1 && to == 1 && subject == 1);
  return 0;
}
