/*
 * Reads an HTTP/1.x request head strictly and reports the first fault as a HeadError carrying a
 * status, 400 unless given. parseRequestHead splits the head into CRLF lines and parses the
 * request line into method, path, query and minor version. Each header line then goes through
 * parseField, which checks the name and value and lets noteField record framing facts in a Framing
 * value. checkFraming runs only after every line is read, since conflicts between Content-Length,
 * Transfer-Encoding and Host need the whole set.
 */
#include "server/http_parser.h"

#include <charconv>
#include <optional>
#include <vector>

namespace qt::server {
namespace {

// Counts header lines only; the caller adds one for the request line, so 101 lines pass and 102
// are answered 431.
constexpr size_t kMaxHeaderLines = 100;

HeadError refuse(std::string reason, int status = 400) {
  return HeadError{status, std::move(reason)};
}

// RFC 9110 token characters: what a method or a header name may hold.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char s : std::string_view("!#$%&'*+-.^_`|~")) {
    if (c == s) return true;
  }
  return false;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Field values: visible characters, blanks and bytes of 0x80 and above; no other controls.
bool isFieldValue(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed, and DEL is refused; because u is unsigned, bytes of
    // 0x80 and above pass.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Strips only spaces and tabs at both ends; blanks inside the value stay.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only; every other byte must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks a comma-separated list and trims each item. For "Keep-Alive, close" with token "close",
// "Keep-Alive" fails, then " close" trims to "close" and matches.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (equalsNoCase(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Splits the head into lines; every line must end in CRLF and hold no other CR or LF.
bool splitLines(std::string_view head, std::vector<std::string_view>& lines) {
  while (!head.empty()) {
    size_t lf = head.find('\n');
    // Requires CR right before each LF. A head whose last line lacks its CRLF finds no LF and is
    // refused.
    if (lf == std::string_view::npos || lf == 0 || head[lf - 1] != '\r') return false;
    std::string_view line = head.substr(0, lf - 1);
    if (line.find('\r') != std::string_view::npos) return false;
    lines.push_back(line);
    head.remove_prefix(lf + 1);
  }
  // An empty head gives no lines and is refused, so the caller can always read lines[0].
  return !lines.empty();
}

std::variant<int, HeadError> parseRequestLine(std::string_view line, HttpRequest& req) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Needs exactly two spaces: "GET /a HTTP/1.1" splits into three parts. One space or a third one
  // is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse("malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return refuse("malformed method");
  // Only targets starting with "/" are taken, so "*" and absolute URLs are refused.
  if (target.empty() || target.front() != '/' || !isFieldValue(target) ||
      target.find_first_of(" \t") != std::string_view::npos) {
    return refuse("malformed request target");
  }
  // Accepts only "HTTP/1.0" and "HTTP/1.1" and answers 505 otherwise. "HTTP/2.0" fails the prefix
  // test and "HTTP/1.2" fails the digit test.
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1.") return refuse("bad version", 505);
  if (version[7] != '0' && version[7] != '1') return refuse("unsupported HTTP version", 505);
  req.Method = std::string(method);
  size_t q = target.find('?');
  req.Path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.Query = std::string(target.substr(q + 1));
  // Returns the minor version, 0 or 1, which later sets the keep-alive default and the Host rule.
  return version[7] - '0';
}

std::variant<size_t, HeadError> parseLength(std::string_view text) {
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For size_t, from_chars takes no sign and reports overflow as an error. Requiring end to reach
  // the text's end refuses trailing bytes, as in "12a".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return refuse("malformed Content-Length");
  }
  return value;
}

// The framing and connection facts a head's fields settle, checked once all are read.
struct Framing {
  bool hasLength = false;
  size_t length = 0;
  bool hasTransferEncoding = false;
  int hosts = 0;
};

std::optional<HeadError> noteField(std::string_view name, std::string_view value, Framing& f,
                                   RequestHead& out) {
  if (equalsNoCase(name, "Content-Length")) {
    auto n = parseLength(value);
    if (auto* e = std::get_if<HeadError>(&n)) return *e;
    size_t len = std::get<size_t>(n);
    // Repeated Content-Length fields must agree: "5" then "5" passes, while "5" then "6" is
    // refused.
    if (f.hasLength && f.length != len) return refuse("conflicting Content-Length");
    f.hasLength = true;
    f.length = len;
  } else if (equalsNoCase(name, "Transfer-Encoding")) {
    // The value is not examined, because checkFraming refuses any Transfer-Encoding.
    f.hasTransferEncoding = true;
  } else if (equalsNoCase(name, "Host")) {
    ++f.hosts;
  } else if (equalsNoCase(name, "Connection")) {
    // Both tokens are checked in this order, so a value naming both leaves KeepAlive true.
    if (hasToken(value, "close")) out.KeepAlive = false;
    if (hasToken(value, "keep-alive")) out.KeepAlive = true;
  } else if (equalsNoCase(name, "Expect")) {
    // Any other expectation is answered 417; the value was trimmed before this comparison, which
    // ignores case.
    if (!equalsNoCase(value, "100-continue")) return refuse("unsupported expectation", 417);
    out.ExpectContinue = true;
  }
  return std::nullopt;
}

std::optional<HeadError> parseField(std::string_view line, Framing& f, RequestHead& out) {
  // A leading blank marks a folded continuation line, which is refused rather than joined.
  if (line.front() == ' ' || line.front() == '\t') return refuse("folded header line");
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return refuse("header line without a colon");
  std::string_view name = line.substr(0, colon);
  // A blank before the colon is where two parsers disagree on the name: refuse it.
  if (!isToken(name)) return refuse("malformed header name");
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (!isFieldValue(value)) return refuse("malformed header value");
  // A field is noted before it is stored, so a refused field never reaches Headers. Every accepted
  // field is kept in arrival order.
  if (auto e = noteField(name, value, f, out)) return e;
  out.Request.Headers.emplace_back(std::string(name), std::string(value));
  return std::nullopt;
}

std::optional<HeadError> checkFraming(const Framing& f, int minor, RequestHead& out) {
  if (f.hasTransferEncoding && f.hasLength) {
    return refuse("Transfer-Encoding together with Content-Length");
  }
  // The tool always knows its body's size; a chunked body is refused rather than buffered
  // without a size known in advance.
  if (f.hasTransferEncoding) return refuse("send the body with a Content-Length", 411);
  // HTTP/1.1 needs exactly one Host field; HTTP/1.0 may have none or several.
  if (minor == 1 && f.hosts != 1) return refuse("a request needs exactly one Host header");
  // Without Content-Length the length stays 0, so the body is taken as empty.
  out.ContentLength = f.length;
  return std::nullopt;
}

}  // namespace

std::variant<RequestHead, HeadError> parseRequestHead(std::string_view head) {
  std::vector<std::string_view> lines;
  if (!splitLines(head, lines)) return refuse("malformed line ending");
  if (lines.size() > kMaxHeaderLines + 1) return refuse("too many header lines", 431);
  RequestHead out;
  auto minor = parseRequestLine(lines[0], out.Request);
  if (auto* e = std::get_if<HeadError>(&minor)) return *e;
  // Keep-alive is on by default only for HTTP/1.1; a Connection field read afterwards can change
  // it.
  out.KeepAlive = std::get<int>(minor) == 1;
  Framing framing;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (auto e = parseField(lines[i], framing, out)) return *e;
  }
  if (auto e = checkFraming(framing, std::get<int>(minor), out)) return *e;
  return out;
}

// A status not listed below, such as 402, gets "Unknown".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace qt::server
