/*
 * Fetches the update manifest with one GET and hands its body back as unparsed text. The request
 * is put together here as a PreparedRequest and goes straight to send(), not through
 * do_request_with(), which would refuse a host outside the service. send() returns as soon as the
 * answer's head is in, so the status decides whether the body is read at all. status_text() serves
 * only to word the failure.
 */
#include "net/manifest.h"

#include "net/hosts.h"
#include "net/request.h"

namespace net {

// The phrase comes from this table, not from the server's status line, whose text the response
// code drops, so one number gives the same text whatever the server wrote. A number without a case
// leaves `phrase` null: 599 becomes "599 <unknown status code>".
std::string status_text(std::uint16_t s) {
  const char* phrase = nullptr;
  switch (s) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(s) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string fetch_update_manifest(HttpClient& client) {
  PreparedRequest p;
  p.method = "GET";
  p.url = parse_url(kUpdateManifestUrl);
  // The 0 is the body size that sets the time limit for the head; without a body the limit stays
  // at its base of 60 s. Cookies of the jar that match this URL are still added by send().
  auto answer = send(client, std::move(p), 0);
  std::uint16_t s = answer->status();
  // Redirects are not followed, so a 302 ends here as "manifest fetch failed: 302 Found". Throwing
  // destroys `answer`, which gives up the transfer with the body unread.
  if (s < 200 || s > 299) throw util::Error("manifest fetch failed: " + status_text(s));
  return read_body(*answer);
}

}  // namespace net
