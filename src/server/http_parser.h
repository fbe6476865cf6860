// Strict reading of an HTTP/1.1 request head. Anything two servers or a proxy could read two
// ways (conflicting lengths, a transfer coding beside a length, white space before a colon,
// folded lines, bare line feeds) is refused rather than guessed at.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "server/http_message.h"

namespace qt::server {

struct RequestHead {
  HttpRequest Request;  // everything but the body
  size_t ContentLength = 0;
  bool KeepAlive = true;        // HTTP/1.1 without "Connection: close"
  bool ExpectContinue = false;  // "Expect: 100-continue"
};

// Why a head was refused: the status to answer and a short reason for the body and log.
struct HeadError {
  int Status = 400;
  std::string Reason;
};

// Parses the head (request line and header lines, each ending in CRLF, the blank line
// excluded).
std::variant<RequestHead, HeadError> parseRequestHead(std::string_view head);

// The standard reason phrase of a status ("Not Found"); "Unknown" for others.
std::string_view reasonPhrase(int status);

}  // namespace qt::server
