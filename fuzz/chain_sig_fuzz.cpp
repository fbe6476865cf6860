// Reading the previous signature from the end of the buffer must give what reading the whole
// file forwards gives, for any bytes: the same signature or an error in both.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "pipeline/signing.h"

namespace {

// Strips the blank set from both ends, so "  x\r\n" becomes "x". A string that is entirely blank
// yields an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kBlank) - a + 1);
}

// nullopt for an error.
std::optional<std::string> forwardLastSig(std::string_view text) {
  // Keeps the last non-blank line. If there is none, an empty string results, meaning no previous
  // signature.
  std::string_view last;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) last = line;
    // A final line without a newline is still examined, because npos ends the loop after it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  // A null document, a missing sig and a null sig all give an empty string. Unparsable text, a
  // non-object, and a non-string sig give nullopt.
  if (last.empty()) return std::string();
  auto v = qt::json::parse(last);
  if (!v) return std::nullopt;
  if (v->isNull()) return std::string();
  if (!v->isObject()) return std::nullopt;
  const qt::json::Value* sig = v->get("sig");
  if (sig == nullptr || sig->isNull()) return std::string();
  if (!sig->isString()) return std::nullopt;
  return sig->stringValue();
}

// The path is suffixed with the process id, so parallel fuzzing processes write separate files. It
// is built once.
const std::string& scratchPath() {
  static const std::string path = "/tmp/chain_sig_fuzz." + std::to_string(::getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The whole input is written and the file closed before readLastChainSig reads it, so it sees
  // every byte.
  FILE* f = std::fopen(scratchPath().c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  auto got = qt::pipeline::readLastChainSig(scratchPath());
  auto want = forwardLastSig(text);
  // The two readers must agree on whether an error occurred, and when both succeed, on the
  // signature.
  if (got.has_value() != want.has_value()) std::abort();
  if (got && *got != *want) std::abort();
  return 0;
}
