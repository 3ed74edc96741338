#include "imapsync/client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "util/error.h"

namespace imapsync {

Command::Command(std::string_view word) { text().append(word); }

util::SecretBuffer& Command::text() {
  if (pieces_.empty() || pieces_.back().literal) pieces_.push_back(Piece{});
  return pieces_.back().bytes;
}

Command& Command::atom(std::string_view a) {
  auto& t = text();
  t.append(" ");
  t.append(a);
  return *this;
}

Command& Command::string(std::string_view s) {
  if (quotable(s)) {
    auto& t = text();
    t.append(" \"");
    for (char c : s) {
      if (c == '\\' || c == '"') t.append("\\");
      t.append(std::string_view(&c, 1));
    }
    t.append("\"");
    return *this;
  }
  return literal(s);
}

Command& Command::literal(std::string_view bytes) {
  auto& t = text();
  t.append(" {" + std::to_string(bytes.size()) + "}");
  Piece lit;
  lit.literal = true;
  lit.bytes.append(bytes);
  pieces_.push_back(std::move(lit));
  return *this;
}

void Client::fill() {
  std::uint8_t chunk[16384];
  const std::size_t n = stream_.read_some(chunk);
  if (n == 0) throw util::Error(util::ErrorKind::Closed, "connection closed");
  buf_.insert(buf_.end(), chunk, chunk + n);
}

std::optional<Response> Client::read_response() {
  std::vector<OutOfBand> literals;
  for (;;) {
    if (auto len = framer_.next(buf_)) {
      // The response's bytes go whether or not they parse: a response that frames but does
      // not parse fails this read, and the next read starts at the response after it
      // instead of failing on the same bytes again.
      const auto drop = [&] {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*len));
        // A long line leaves its room behind; the buffer goes back to its usual size.
        if (buf_.capacity() > 4 * kOutOfBandLiteral && buf_.size() < kOutOfBandLiteral) buf_.shrink_to_fit();
      };
      std::optional<Response> r;
      try {
        r = parse_response(std::span<const std::uint8_t>(buf_.data(), *len), literals);
      } catch (...) {
        drop();
        throw;
      }
      drop();
      return r;
    }
    if (const std::size_t n = framer_.literal_left(); n >= kOutOfBandLiteral) {
      // The literal's bytes go into a string of their own: those already buffered, then
      // the rest as it arrives. Room for the announced size is reserved, not filled: room
      // never written costs no memory, so a "{n}" whose bytes never come costs nothing.
      const std::size_t at = framer_.literal_at();
      OutOfBand lit{at, std::string()};
      lit.bytes.reserve(n);
      const std::size_t have = std::min(n, buf_.size() - at);
      lit.bytes.assign(reinterpret_cast<const char*>(buf_.data()) + at, have);
      buf_.erase(buf_.begin() + static_cast<std::ptrdiff_t>(at), buf_.begin() + static_cast<std::ptrdiff_t>(at + have));
      while (lit.bytes.size() < n) {
        std::uint8_t chunk[16384];
        const std::size_t r = stream_.read_some(std::span<std::uint8_t>(chunk, std::min(sizeof chunk, n - lit.bytes.size())));
        if (r == 0) return std::nullopt;
        lit.bytes.append(reinterpret_cast<const char*>(chunk), r);
      }
      // Bytes that followed the literal in the buffer stay where framing goes on.
      framer_.take_literal();
      literals.push_back(std::move(lit));
      continue;
    }
    std::uint8_t chunk[16384];
    const std::size_t n = stream_.read_some(chunk);
    if (n == 0) return std::nullopt;
    buf_.insert(buf_.end(), chunk, chunk + n);
  }
}

std::string Client::next_tag() {
  char t[16];
  std::snprintf(t, sizeof t, "A%04u", static_cast<unsigned>(++tag_));
  return t;
}

Reply Client::run(Command& cmd) { return run(cmd, nullptr); }

Reply Client::run(Command& cmd, const std::function<void(Response&)>& each) {
  const std::string tag = next_tag();
  Reply reply;
  auto keep = [&](Response&& r) {
    if (each && !r.is_status() && r.kind == Response::Kind::Untagged)
      each(r);
    else
      reply.untagged.push_back(std::move(r));
  };
  auto& pieces = cmd.pieces();
  auto read_one = [&]() -> Response {
    auto r = read_response();
    if (!r) {
      for (const auto& u : reply.untagged)
        if (u.status == "BYE") throw util::Error(util::ErrorKind::Closed, "connection closed: " + u.line);
      throw util::Error(util::ErrorKind::Closed, "connection closed");
    }
    return std::move(*r);
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    util::SecretBuffer out;
    if (i == 0) out.append(tag + " ");
    out.append(pieces[i].bytes.view());
    const bool literal_next = i + 1 < pieces.size() && pieces[i + 1].literal;
    // A text piece ends its line (its "{n}" announces the literal that follows); the bytes
    // after a literal continue the line, so a literal only ends it when it comes last.
    if (!pieces[i].literal || i + 1 == pieces.size()) out.append("\r\n");
    stream_.write_all(out.span());
    stream_.flush();
    if (literal_next) {
      // Wait for the go-ahead; a tagged answer instead refuses the command.
      for (;;) {
        Response r = read_one();
        if (r.kind == Response::Kind::Continuation) break;
        if (r.kind == Response::Kind::Tagged && r.tag == tag) {
          reply.done = std::move(r);
          return reply;
        }
        keep(std::move(r));
      }
    }
  }
  for (;;) {
    Response r = read_one();
    if (r.kind == Response::Kind::Tagged && r.tag == tag) {
      reply.done = std::move(r);
      return reply;
    }
    if (r.kind == Response::Kind::Continuation) throw util::Error(util::ErrorKind::Unparsable, "unexpected continuation request");
    keep(std::move(r));
  }
}

std::string Client::send(Command& cmd) {
  util::SecretBuffer out;
  const std::string tag = next_tag();
  out.append(tag + " ");
  for (const auto& piece : cmd.pieces()) {
    if (piece.literal) throw util::Error("command needs a literal");
    out.append(piece.bytes.view());
  }
  out.append("\r\n");
  stream_.write_all(out.span());
  stream_.flush();
  return tag;
}

std::optional<std::uint32_t> uid_validity(const Reply& reply) {
  for (const auto& u : reply.untagged)
    if (u.kind == Response::Kind::Untagged && u.status == "OK" && u.code.size() >= 2 && u.code[0].is_atom("UIDVALIDITY"))
      if (auto n = u.code[1].number()) return n;
  return std::nullopt;
}

std::vector<std::string> Client::capability() {
  Reply reply = timed("capability", [&] { return run(Command("CAPABILITY")); });
  if (!reply.ok()) throw util::Error("CAPABILITY failed: " + reply.description());
  std::vector<std::string> caps;
  for (const auto& u : reply.untagged) {
    if (u.data.empty() || !u.data[0].is_atom("CAPABILITY")) continue;
    for (std::size_t i = 1; i < u.data.size(); ++i)
      if (u.data[i].kind == Value::Kind::Atom) caps.push_back(u.data[i].text);
  }
  return caps;
}

void Client::logout() noexcept {
  try {
    timed("logout", [&] { return run(Command("LOGOUT")); });
  } catch (...) {
  }
  stream_.shutdown();
}

Client connect(const std::string& host, std::uint16_t port, const std::string& security, const TrustedCert& trusted) {
  Client client(timed("connect", [&] { return connect_stream(host, port, security, trusted); }));
  if (security != "starttls") {
    timed("greeting", [&] {
      std::optional<Response> greeting;
      try {
        greeting = client.read_response();
      } catch (const util::Error& e) {
        throw util::Error("greeting read failed: " + e.outer());
      }
      if (!greeting) throw util::Error("connection closed before greeting");
    });
  }
  return client;
}

Session do_login(Client client, const std::string& user, const std::string& password) {
  auto forbidden = [](const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; };
  if (forbidden(user) || forbidden(password))
    throw util::Error("login failed: user name and password must not contain CR, LF or NUL");
  Reply reply = timed("login", [&] {
    try {
      return client.run(Command("LOGIN").string(user).string(password));
    } catch (const util::Error& e) {
      throw util::Error("login failed: " + e.outer());
    }
  });
  if (!reply.ok()) throw util::Error("login failed: " + reply.description());
  return Session(std::move(client));
}

}  // namespace imapsync
