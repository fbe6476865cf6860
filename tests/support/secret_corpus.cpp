#include "support/secret_corpus.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/event.h"
#include "pipeline/redact.h"
#include "scanner/scanner.h"

namespace qt::testsupport {
namespace {

// splitmix64: the same stream on every platform, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  char from(std::string_view alphabet) { return alphabet[below(alphabet.size())]; }
  std::string draw(std::string_view alphabet, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(from(alphabet));
    return out;
  }

 private:
  uint64_t s_;
};

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBase62 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

size_t findIgnoringCase(std::string_view text, std::string_view word, size_t from = 0) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (size_t i = from; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && lower(text[i + j]) == lower(word[j])) ++j;
    if (j == word.size()) return i;
  }
  return std::string_view::npos;
}

bool holdsKeyword(const scanner::Rule& rule, std::string_view text) {
  return std::any_of(rule.keywords.begin(), rule.keywords.end(), [&](const std::string& k) {
    return findIgnoringCase(text, k) != std::string_view::npos;
  });
}

// The token a rule's own pattern finds in text: [start, end), or nullopt.
std::optional<std::pair<size_t, size_t>> tokenSpan(const RE2& re, std::string_view text) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return std::nullopt;
  auto named = re.NamedCapturingGroups().find("token");
  re2::StringPiece tok = groups[0];
  if (named != re.NamedCapturingGroups().end() &&
      !groups[static_cast<size_t>(named->second)].empty()) {
    tok = groups[static_cast<size_t>(named->second)];
  }
  size_t start = static_cast<size_t>(tok.data() - text.data());
  return std::make_pair(start, start + tok.size());
}

// The token with its random parts drawn anew, each character from its own class (digits,
// hex letters, other letters of the same case); keywords and short structural runs ("api03",
// "v1", "RSA") are kept. Narrowed, each class is cut down to the characters of it the token
// holds, for tokens of a restricted alphabet (bech32 has no "b", "i", "o" or "1"), and longer
// runs that the pattern spells out ("services", "IncomingWebhook") are kept too.
std::string redraw(std::string_view token, const scanner::Rule& rule, Rng& rng, bool narrowed) {
  std::vector<bool> keep(token.size(), false);
  for (const std::string& k : rule.keywords) {
    for (size_t at = findIgnoringCase(token, k); at != std::string_view::npos;
         at = findIgnoringCase(token, k, at + 1)) {
      std::fill(keep.begin() + static_cast<long>(at),
                keep.begin() + static_cast<long>(at + k.size()), true);
    }
  }
  for (size_t i = 0; i < token.size();) {
    size_t j = i;
    while (j < token.size() && isAlnum(token[j])) ++j;
    const std::string_view run = token.substr(i, j - i);
    if (run.size() < 8 || (narrowed && findIgnoringCase(rule.pattern, run) != std::string::npos))
      std::fill(keep.begin() + static_cast<long>(i), keep.begin() + static_cast<long>(j), true);
    i = j + 1;
  }
  static constexpr std::string_view kClasses[] = {
      "0123456789", "abcdef", "abcdefghijklmnopqrstuvwxyz", "ABCDEF", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  auto classOf = [](char c) -> int {
    if (c >= '0' && c <= '9') return 0;
    if (c >= 'a' && c <= 'f') return 1;
    if (c >= 'a' && c <= 'z') return 2;
    if (c >= 'A' && c <= 'F') return 3;
    if (c >= 'A' && c <= 'Z') return 4;
    return -1;
  };
  std::string alphabets[5];
  for (int k = 0; k < 5; ++k) {
    for (char c : kClasses[k]) {
      if (!narrowed || token.find(c) != std::string_view::npos) alphabets[k].push_back(c);
    }
  }
  std::string out(token);
  for (size_t i = 0; i < out.size(); ++i) {
    const int k = classOf(out[i]);
    if (!keep[i] && k >= 0) out[i] = rng.from(alphabets[k]);
  }
  return out;
}

// One planted kind: a name and the value given to it, holding the token.
struct Plant {
  std::string ruleID;
  std::string name;
  std::string value;
  std::string token;
  bool prefixed = false;       // a keyword lies inside the token
  bool selfContained = false;  // the value alone names its kind
};

bool scannerFinds(const scanner::Scanner& s, const std::string& ruleID, std::string_view text,
                  std::string_view token) {
  for (const scanner::Match& m : s.scan(text)) {
    auto it = m.named.find("token");
    if (m.ruleID == ruleID && it != m.named.end() && it->second == token) return true;
  }
  return false;
}

std::string defaultName(const std::string& ruleID) {
  std::string name;
  for (char c : ruleID) {
    if (c == '.' || c == '-')
      name.push_back('_');
    else
      name.push_back(static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c));
  }
  return name;
}

// Splits the example (with the new token in place) into a name and its value: the first
// "name=" or "name:" before the token (not a URL scheme), the value running to the first quote
// or, past the token, the first white space.
void nameAndValue(const std::string& text, size_t ts, size_t te, Plant& p) {
  // A colon assigns only with space or a quote after it ("user:secret" is one value).
  static const RE2 kAssign(R"re(([A-Za-z_][A-Za-z0-9_.-]*)["']?\s*(?:=\s*|:[\s"']\s*)["']?)re");
  re2::StringPiece m[2];
  for (size_t at = 0; at < ts && kAssign.Match(text, at, ts, RE2::UNANCHORED, m, 2);) {
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    at = end;
    if (text.compare(end, 2, "//") == 0) continue;
    size_t stop = text.find_first_of("\"'\n", end);
    size_t ws = text.find_first_of(" \t\n\"'", te);
    stop = std::min(stop == std::string::npos ? text.size() : stop,
                    ws == std::string::npos ? text.size() : ws);
    if (stop < te) break;
    p.name = std::string(m[1].data(), m[1].size());
    p.value = text.substr(end, stop - end);
    return;
  }
  p.name = defaultName(p.ruleID);
  p.value = p.prefixed ? p.token : text;
}

std::optional<Plant> plantFor(const scanner::Scanner& s, const scanner::Rule& rule, Rng& rng) {
  RE2 re(rule.pattern);
  for (const std::string& example : rule.examples) {
    auto span = tokenSpan(re, example);
    if (!span) continue;
    std::string_view original =
        std::string_view(example).substr(span->first, span->second - span->first);
    Plant p;
    p.ruleID = rule.id;
    for (int attempt = 0; attempt < 400 && p.token.empty(); ++attempt) {
      std::string token = redraw(original, rule, rng, /*narrowed=*/attempt >= 200);
      std::string text = example.substr(0, span->first) + token + example.substr(span->second);
      if (token != original && scannerFinds(s, rule.id, text, token)) p.token = token;
    }
    if (p.token.empty()) continue;
    p.prefixed = holdsKeyword(rule, p.token);
    std::string text = example.substr(0, span->first) + p.token + example.substr(span->second);
    nameAndValue(text, span->first, span->first + p.token.size(), p);
    if (!scannerFinds(s, rule.id, p.name + "=" + p.value, p.token)) {
      // The rule needs more of the example than a name (a JSON structure, a command): plant
      // the whole example as the value.
      p.name = defaultName(rule.id);
      p.value = text;
    }
    p.selfContained = holdsKeyword(rule, p.value);
    return p;
  }
  return std::nullopt;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

bool isIdentifier(std::string_view s) {
  return !s.empty() && !(s[0] >= '0' && s[0] <= '9') &&
         std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '_' || c == '$'; });
}

// NAME_OF_KEY as a command's flag: name-of-key.
std::string flagName(const std::string& name) {
  std::string out;
  for (char c : name) {
    out.push_back(c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  return out;
}

// NAME_OF_KEY split at "_", "-" and "." into lower-case words; an empty word stands for a
// doubled separator.
std::vector<std::string> nameWords(const std::string& name) {
  std::vector<std::string> words(1);
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.')
      words.emplace_back();
    else
      words.back().push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  return words;
}

std::string capitalized(std::string word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
  return word;
}

// NAME_OF_KEY as a lower-case identifier (name_of_key) or a dotted property (name.of.key).
std::string lowerName(const std::string& name, char sep) {
  const std::vector<std::string> words = nameWords(name);
  std::string out = words[0];
  for (size_t i = 1; i < words.size(); ++i) out += sep + words[i];
  return out;
}

// NAME_OF_KEY in camel case: nameOfKey, or NameOfKey.
std::string camelName(const std::string& name, bool upperFirst) {
  std::string out;
  for (const std::string& w : nameWords(name))
    out += upperFirst || !out.empty() ? capitalized(w) : w;
  return out;
}

// NAME_OF_KEY as an HTTP header: X-Name-Of-Key.
std::string headerName(const std::string& name) {
  std::string out = "X";
  for (const std::string& w : nameWords(name)) out += "-" + capitalized(w);
  return out;
}

// A file format that carries a name and value, with a line or two of clean text around it.
struct Carrier {
  const char* format;
  bool json;       // the carrier is itself JSON: one more level of escaping
  bool needsName;  // useless for a value that does not name its kind
  std::function<std::string(const std::string& name, const std::string& value)> render;
};

const std::vector<Carrier>& carriers() {
  static const std::vector<Carrier> all = {
      {"env", false, true,
       [](const std::string& n, const std::string& v) {
         return "# service settings\nPORT=8080\n" + n + "=" + v + "\nLOG_LEVEL=debug\n";
       }},
      {"shell", false, true,
       [](const std::string& n, const std::string& v) {
         return "#!/bin/sh\nexport " + n + "=\"" + v + "\"\nexec ./server\n";
       }},
      {"yaml", false, true,
       [](const std::string& n, const std::string& v) {
         return "service:\n  replicas: 2\n  env:\n    " + n + ": " + v +
                "\n    region: eu-west-1\n";
       }},
      {"yaml-quoted", false, true,
       [](const std::string& n, const std::string& v) {
         return "- name: deploy\n  with:\n    " + n + ": \"" + v + "\"\n";
       }},
      {"hcl", false, true,
       [](const std::string& n, const std::string& v) {
         return "provider \"acme\" {\n  region = \"eu-west-1\"\n  " + n + " = \"" + v + "\"\n}\n";
       }},
      {"js-object", false, true,
       [](const std::string& n, const std::string& v) {
         std::string key = isIdentifier(n) ? n : "'" + n + "'";
         return "export const config = {\n  timeout: 3000,\n  " + key + ": '" + v + "',\n};\n";
       }},
      {"js-fallback", false, true,
       [](const std::string& n, const std::string& v) {
         return "const client = new Client({\n  key: process.env." + n + " || \"" + v +
                "\",\n});\n";
       }},
      {"log", false, true,
       [](const std::string& n, const std::string& v) {
         return "2026-03-01T10:00:00.123Z INFO worker started pid=4242 " + n + "=" + v +
                " retries=3\n";
       }},
      {"url", false, true,
       [](const std::string& n, const std::string& v) {
         return "GET https://api.acme-corp.net/v2/items?page=2&" + n + "=" + v + "&limit=50\n";
       }},
      {"url-encoded", false, true,
       [](const std::string& n, const std::string& v) {
         return "curl 'https://api.acme-corp.net/v2/items?" + n + "=" + percentEncode(v) +
                "&limit=50'\n";
       }},
      {"json", true, true,
       [](const std::string& n, const std::string& v) {
         return "{\n  \"name\": \"worker\",\n  " + quoted(n) + ": " + quoted(v) +
                ",\n  \"retries\": 3\n}\n";
       }},
      {"jsonl", true, true,
       [](const std::string& n, const std::string& v) {
         return "{\"ts\":\"2026-03-01T10:00:00Z\",\"level\":\"info\",\"msg\":\"boot\"}\n"
                "{\"ts\":\"2026-03-01T10:00:01Z\",\"level\":\"debug\"," +
                quoted(n) + ":" + quoted(v) + "}\n";
       }},
      {"xml", false, true,
       [](const std::string& n, const std::string& v) {
         return "<settings>\n  <timeout>30</timeout>\n  <" + n + ">" + v + "</" + n +
                ">\n</settings>\n";
       }},
      {"xml-attribute", false, true,
       [](const std::string& n, const std::string& v) {
         return "<appSettings>\n  <add key=\"" + n + "\" value=\"" + v + "\" />\n</appSettings>\n";
       }},
      {"cli-flag", false, true,
       [](const std::string& n, const std::string& v) {
         return "$ ./deploy --region eu-west-1 --" + flagName(n) + " " + v + " --yes\n";
       }},
      {"c-define", false, true,
       [](const std::string& n, const std::string& v) {
         return "#pragma once\n#define " + n + " \"" + v + "\"\n#define TIMEOUT_MS 3000\n";
       }},
      {"markdown-table", false, true,
       [](const std::string& n, const std::string& v) {
         return "| Setting | Value |\n|---|---|\n| REGION | eu-west-1 |\n| " + n + " | " + v +
                " |\n";
       }},
      {"k8s-env", false, true,
       [](const std::string& n, const std::string& v) {
         return "containers:\n  - name: api\n    env:\n      - name: " + n + "\n        value: \"" +
                v + "\"\n";
       }},
      {"json-name-value", true, true,
       [](const std::string& n, const std::string& v) {
         return "[{\"name\": \"REGION\", \"value\": \"eu-west-1\"}, {\"name\": " + quoted(n) +
                ", \"value\": " + quoted(v) + "}]\n";
       }},
      // Credentials given to a command rather than to a name.
      {"cli-user", false, true,
       [](const std::string&, const std::string& v) {
         return "$ curl -sS -u deploy:" + v + " https://api.acme-corp.net/v2/items\n";
       }},
      {"cli-password", false, true,
       [](const std::string&, const std::string& v) {
         return "$ docker login -u deploy -p " + v +
                " registry.acme-corp.net\n$ mysql -h db -u app -p" + v + " app\n";
       }},
      {"auth-scheme", false, true,
       [](const std::string&, const std::string& v) {
         return "GET /v2/items HTTP/1.1\nHost: api.acme-corp.net\nAuthorization: Token " + v + "\n";
       }},
      {"toml", false, true,
       [](const std::string& n, const std::string& v) {
         return "[service]\nname = \"api\"\n" + lowerName(n, '_') + " = \"" + v +
                "\"\nport = 8080\n";
       }},
      {"ini", false, true,
       [](const std::string& n, const std::string& v) {
         return "[default]\nregion = eu-west-1\n" + lowerName(n, '_') + " = " + v + "\n";
       }},
      {"properties", false, true,
       [](const std::string& n, const std::string& v) {
         return "app.name=api\n" + lowerName(n, '.') + "=" + v + "\nserver.port=8080\n";
       }},
      {"python-kwargs", false, true,
       [](const std::string& n, const std::string& v) {
         return "client = Client(\n    region=\"eu-west-1\",\n    " + lowerName(n, '_') + "=\"" +
                v + "\",\n)\n";
       }},
      {"python-getenv", false, true,
       [](const std::string& n, const std::string& v) {
         return "import os\nkey = os.environ.get(\"" + n + "\", \"" + v + "\")\n";
       }},
      {"go-struct", false, true,
       [](const std::string& n, const std::string& v) {
         return "cfg := Config{\n\tRegion: \"eu-west-1\",\n\t" + camelName(n, true) + ": \"" + v +
                "\",\n}\n";
       }},
      {"js-const", false, true,
       [](const std::string& n, const std::string& v) {
         return "const " + camelName(n, false) + " = \"" + v + "\";\nexport default client;\n";
       }},
      {"dockerfile", false, true,
       [](const std::string& n, const std::string& v) {
         return "FROM node:20-alpine\nENV " + n + "=" + v + "\nRUN npm ci\n";
       }},
      {"powershell", false, true,
       [](const std::string& n, const std::string& v) {
         return "PS C:\\src> $env:" + n + " = \"" + v + "\"\n";
       }},
      {"compose-list", false, true,
       [](const std::string& n, const std::string& v) {
         return "services:\n  api:\n    environment:\n      - " + n + "=" + v + "\n";
       }},
      {"http-header", false, true,
       [](const std::string& n, const std::string& v) {
         return "curl -H \"" + headerName(n) + ": " + v + "\" https://api.acme-corp.net/v2/items\n";
       }},
      {"box-table", false, true,
       [](const std::string& n, const std::string& v) {
         return "\u250c\u2500\u2500\u2500\u2510\n\u2502 NAME \u2502 VALUE \u2502\n\u2502 "
                "REGION \u2502 eu-west-1 \u2502\n\u2502 " +
                n + " \u2502 " + v + " \u2502\n\u2514\u2500\u2500\u2500\u2518\n";
       }},
      {"csv", false, true,
       [](const std::string& n, const std::string& v) {
         return "name,value\nREGION,eu-west-1\n" + n + "," + v + "\n";
       }},
      {"alone", false, false,
       [](const std::string&, const std::string& v) {
         return "Here is the value you asked for:\n" + v + "\n";
       }},
  };
  return all;
}

// A transcript line that carries text as a tool result, as the agent writes it.
std::string transcriptLine(std::string_view text, Rng& rng) {
  std::string uuid = rng.draw(kHex, 8) + "-" + rng.draw(kHex, 4) + "-4" + rng.draw(kHex, 3) + "-a" +
                     rng.draw(kHex, 3) + "-" + rng.draw(kHex, 12);
  std::string line = R"({"parentUuid":")" + uuid + R"(","isSidechain":false,"type":"user",)" +
                     R"("message":{"role":"user","content":[{"tool_use_id":"toolu_01)" +
                     rng.draw(kBase62, 22) + R"(","type":"tool_result","content":)";
  json::appendQuoted(line, text);
  line += R"(}]},"uuid":")" + uuid + R"(","timestamp":"2026-03-01T10:00:02.345Z"})";
  return line;
}

struct PipelineOut {
  std::vector<std::string> texts;  // every string of the buffered event that carries content
  std::string eventJson;
  bool lineBroken = false;
  bool payloadDropped = false;
};

// Line redaction, then the event built from what the line says, then the event scrub.
PipelineOut runPipeline(const std::string& text, bool inLine, Rng& rng) {
  PipelineOut out;
  std::string line = inLine ? transcriptLine(text, rng) : text;
  std::string redacted = pipeline::redactBytes(line);
  std::string content = redacted;
  if (inLine) {
    auto parsed = json::parse(redacted);
    if (!parsed) {
      out.lineBroken = true;
    } else {
      content = std::string((*parsed)["message"]["content"].at(0)["content"].asString());
    }
  }
  pipeline::Event e = pipeline::newEvent("tool_result", "dev-0123456789abcdef");
  e.Data = json::map({{"output", content}});
  e.RawPayload = pipeline::cutPreview(redacted, 500);
  pipeline::scrubEvent(&e);
  out.payloadDropped = e.Data.get("scrubbed") != nullptr;
  out.texts.emplace_back(e.Data["output"].asString());
  out.texts.push_back(e.RawPayload);
  if (out.payloadDropped) out.texts.push_back(content);  // what a dropped payload held
  out.eventJson = pipeline::marshalEvent(e).value_or("");
  return out;
}

// Pieces of the secret whose presence in the output counts as a leak: every 16-byte window
// (the whole secret when shorter) without a line break.
std::vector<std::string> needlesOf(std::string_view secret) {
  std::vector<std::string> out;
  const size_t w = std::min<size_t>(16, secret.size());
  for (size_t i = 0; i + w <= secret.size(); ++i) {
    std::string_view piece = secret.substr(i, w);
    if (piece.find('\n') == std::string_view::npos) out.emplace_back(piece);
  }
  return out;
}

bool leaks(const PipelineOut& out, const std::vector<std::string>& needles) {
  for (const std::string& t : out.texts) {
    for (const std::string& n : needles) {
      if (t.find(n) != std::string::npos) return true;
    }
  }
  return false;
}

void countMarkers(std::string_view text, std::map<std::string, int>& markers) {
  constexpr std::string_view kOpen = "[REDACTED:";
  for (size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    size_t close = text.find(']', at);
    if (close == std::string_view::npos) break;
    ++markers[std::string(text.substr(at + kOpen.size(), close - at - kOpen.size()))];
  }
}

std::string uuid(Rng& rng) {
  return rng.draw(kHex, 8) + "-" + rng.draw(kHex, 4) + "-4" + rng.draw(kHex, 3) + "-" +
         rng.from("89ab") + rng.draw(kHex, 3) + "-" + rng.draw(kHex, 12);
}

// Clean text that looks like secrets to a careless eye: hashes, UUIDs, ids, base64 data,
// placeholders and the keys vendors publish in their documentation.
std::vector<std::string> cleanTexts(Rng& rng) {
  const std::string awsId = std::string("AKIA") + "IOSFODNN7" + "EXAMPLE";
  const std::string awsSecret = std::string("wJalrXUtnFEMI/K7MDENG/") + "bPxRfiCY" + "EXAMPLEKEY";
  const std::string stripeDoc = std::string("sk_") + "test_" + "4eC39HqLyjWDarjtT1zdp7dc";
  const std::string stripePub = std::string("pk_") + "test_" + "TYooMQauvdEDq54NiTphI7jx";
  const std::string emulatorKey = std::string("Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFs") +
                                  "uFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  std::vector<std::function<std::string()>> makers = {
      [&] { return "commit " + rng.draw(kHex, 40) + "\nAuthor: dev\n\n    fix flaky test\n"; },
      [&] {
        return "\"sha\": \"" + rng.draw(kHex, 40) + "\", \"tree\": \"" + rng.draw(kHex, 40) + "\"";
      },
      [&] { return "image: registry.acme.io/api@sha256:" + rng.draw(kHex, 64) + "\n"; },
      [&] { return "\"integrity\": \"sha512-" + rng.draw(kBase64, 86) + "==\""; },
      [&] { return "checksum " + rng.draw(kHex, 32) + "  dist/app.tar.gz\n"; },
      [&] { return "{\"id\": \"" + uuid(rng) + "\", \"sessionId\": \"" + uuid(rng) + "\"}"; },
      [&] { return "X-Request-Id: " + uuid(rng) + "\nrequest_id=" + uuid(rng) + "\n"; },
      [&] {
        return "\"tool_use_id\":\"toolu_01" + rng.draw(kBase62, 22) + "\",\"id\":\"msg_01" +
               rng.draw(kBase62, 22) + "\"";
      },
      [&] { return "\"requestId\":\"req_011C" + rng.draw(kBase62, 20) + "\""; },
      [&] { return "data:image/png;base64," + rng.draw(kBase64, 240) + "=="; },
      [&] { return "\"signature\":\"Eq" + rng.draw(kBase64, 300) + "\""; },
      [&] {
        return "\"input_tokens\":" + std::to_string(rng.below(90000)) +
               ",\"cache_read_input_tokens\":" + std::to_string(rng.below(900000)) +
               ",\"output_tokens\":" + std::to_string(rng.below(9000));
      },
      [&] {
        return "const nonce = \"" + rng.draw(kBase62, 32) + "\";\nconst etag = \"W/\\\"" +
               rng.draw(kHex, 27) + "\\\"\";";
      },
      [&] {
        return "OPENAI_API_KEY=sk-...\nGITHUB_TOKEN=ghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
      },
      [&] {
        return "api_key: \"<your-api-key>\"\ntoken: ${{ secrets.DEPLOY_TOKEN }}\npassword: "
               "changeme\n";
      },
      [&] {
        return "SECRET_KEY=your-secret-key-here\nAWS_SECRET_ACCESS_KEY=YOUR_SECRET_ACCESS_KEY\n";
      },
      [&] {
        return "const apiKey = process.env.API_KEY;\nconst secret = config.get('client.secret');\n";
      },
      [&] {
        return "client_secret = \"REPLACE_ME_WITH_THE_REAL_SECRET_1\"\nauth_token = \"<token>\"\n";
      },
      [&] {
        return "STRIPE_SECRET_KEY=sk_test_XXXXXXXXXXXXXXXXXXXXXXXX\nSLACK_BOT_TOKEN=xoxb-your-"
               "token\n";
      },
      [&] {
        return "[default]\naws_access_key_id = " + awsId +
               "\naws_secret_access_key = " + awsSecret + "\n";
      },
      [&] {
        return "{\"AccessKeyId\": \"" + awsId + "\", \"SecretAccessKey\": \"" + awsSecret + "\"}";
      },
      [&] {
        return "stripe.api_key = \"" + stripeDoc + "\"\nconst stripe = Stripe('" + stripePub +
               "');\n";
      },
      [&] {
        return "AZURE_STORAGE_CONNECTION_STRING=DefaultEndpointsProtocol=http;AccountName="
               "devstoreaccount1;AccountKey=" +
               emulatorKey + ";BlobEndpoint=http://127.0.0.1:10000/devstoreaccount1;\n";
      },
      [&] {
        return "enum Region { ASIAPACIFICSOUTHEAST, ASIA_NORTHEAST, EUROPE }\nconst AKIA_PREFIX = "
               "'AKIA';\n";
      },
      [&] { return "const re = /AKIA[0-9A-Z]{16}/;\nif (key.startsWith('sk_live_')) warn();\n"; },
      [&] {
        return "tokenizer: cl100k_base\nmax_tokens: 4096\nsecretName: my-service-secret-name-v2\n";
      },
      [&] {
        return "password_hash = \"$argon2id$v=19$m=65536,t=3,p=4$" + rng.draw(kBase64, 22) + "$" +
               rng.draw(kBase64, 43) + "\"\n";
      },
      [&] {
        return "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA" +
               rng.draw(kBase64, 64) + "\n-----END PUBLIC KEY-----\n";
      },
      [&] {
        return "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + rng.draw(kBase64, 43) + " dev@laptop\n";
      },
      [&] {
        return "https://cdn.acme-corp.net/assets/" + rng.draw(kHex, 20) + "/app." +
               rng.draw(kHex, 8) + ".js?v=" + rng.draw(kBase62, 10);
      },
      [&] {
        return "\"cwd\":\"/Users/dev/src/acme\",\"gitBranch\":\"feature/token-refresh-" +
               std::to_string(rng.below(999)) + "\",\"version\":\"2.1.39\"";
      },
      [&] {
        return "spring.datasource.password=${DB_PASSWORD}\nserver.ssl.key-store=classpath:keystore."
               "p12\napp.api.key.header=X-Api-Key\nsegment.write.key.file=/run/secrets/segment\n";
      },
      [&] {
        return "set -gx PATH $HOME/.local/bin $PATH\nset -x GITHUB_TOKEN (gh auth token)\nsetenv "
               "API_TOKEN `cat ~/.config/acme/token`\nset -e DEPLOY_TOKEN\n";
      },
      [&] {
        return "func TestTokenRefresh(t *testing.T) {\n\tsecretsManager := "
               "newFakeSecrets()\n\ttokenTTL := 15 * time.Minute\n}\n";
      },
  };
  std::vector<std::string> out;
  for (int round = 0; round < 8; ++round) {
    for (auto& make : makers) out.push_back(make());
  }
  return out;
}

}  // namespace

int CorpusReport::totalCleanMarkers() const {
  int n = 0;
  for (const auto& [rule, count] : cleanMarkers) n += count;
  return n;
}

CorpusReport runSecretCorpus(uint64_t seed) {
  CorpusReport report;
  Rng rng(seed);
  const scanner::Scanner* s = pipeline::secretScanner();
  if (s == nullptr) return report;
  for (const scanner::Rule& rule : s->rules()) {
    auto plant = plantFor(*s, rule, rng);
    if (!plant) continue;
    const bool multiLine = plant->value.find('\n') != std::string::npos;
    for (const Carrier& c : carriers()) {
      if (!c.needsName && !plant->selfContained) continue;
      if (multiLine && !c.json && c.needsName) continue;
      const std::string text = c.render(plant->name, plant->value);
      std::vector<std::string> needles = needlesOf(plant->token);
      if (std::string_view(c.format) == "url-encoded") {
        for (std::string& n : needlesOf(percentEncode(plant->token)))
          needles.push_back(std::move(n));
      }
      for (bool inLine : {false, true}) {
        PipelineOut out = runPipeline(text, inLine, rng);
        report.brokenLines += out.lineBroken ? 1 : 0;
        report.droppedPayloads += out.payloadDropped ? 1 : 0;
        PlantedResult r;
        r.ruleID = rule.id;
        r.format = c.format;
        r.depth = (c.json ? 1 : 0) + (inLine ? 1 : 0);
        r.prefixed = plant->prefixed;
        r.keptOut = !leaks(out, needles);
        if (!r.keptOut) r.output = out.eventJson;
        report.planted.push_back(std::move(r));
      }
    }
  }
  for (const std::string& text : cleanTexts(rng)) {
    for (bool inLine : {false, true}) {
      PipelineOut out = runPipeline(text, inLine, rng);
      report.brokenLines += out.lineBroken ? 1 : 0;
      report.droppedPayloads += out.payloadDropped ? 1 : 0;
      countMarkers(out.texts[0], report.cleanMarkers);
      ++report.cleanItems;
      report.cleanBytes += text.size();
    }
  }
  return report;
}

std::string CorpusReport::format() const {
  std::string out;
  auto pct = [](double x) { return fmt::format("{:6.2f}%", 100 * x); };
  out += fmt::format(
      "planted {} (prefixed {}), overall {}, prefixed {}, by name {}\n", planted.size(),
      std::count_if(planted.begin(), planted.end(), [](auto& r) { return r.prefixed; }),
      pct(recall([](auto&) { return true; })), pct(recall([](auto& r) { return r.prefixed; })),
      pct(recall([](auto& r) { return !r.prefixed; })));
  out += fmt::format("depth 0 (plain) {}, depth 1 {}, depth 2 {}\n",
                     pct(recall([](auto& r) { return r.depth == 0; })),
                     pct(recall([](auto& r) { return r.depth == 1; })),
                     pct(recall([](auto& r) { return r.depth == 2; })));
  std::set<std::string> formats;
  for (const auto& r : planted) formats.insert(r.format);
  out += fmt::format("{:<14}{:>9}{:>9}{:>9}\n", "context", "plain", "in line", "samples");
  for (const std::string& f : formats) {
    const bool json = f == "json" || f == "jsonl";
    size_t n = 0;
    for (const auto& r : planted) n += r.format == f ? 1 : 0;
    out += fmt::format(
        "{:<14}{:>9}{:>9}{:>9}\n", f,
        pct(recall([&](auto& r) { return r.format == f && r.depth == (json ? 1 : 0); })),
        pct(recall([&](auto& r) { return r.format == f && r.depth == (json ? 2 : 1); })), n);
  }
  std::map<std::string, std::pair<size_t, size_t>> byRule;  // kept, total
  for (const auto& r : planted) {
    auto& [kept, total] = byRule[r.ruleID];
    ++total;
    kept += r.keptOut ? 1 : 0;
  }
  out += fmt::format("rules planted: {}; below 100%:\n", byRule.size());
  for (const auto& [id, kt] : byRule) {
    if (kt.first == kt.second) continue;
    out += fmt::format("  {:<40} {}/{}\n", id, kt.first, kt.second);
    for (const auto& r : planted) {
      if (r.ruleID == id && !r.keptOut)
        out += fmt::format("    leak in {} depth {}\n", r.format, r.depth);
      if (r.ruleID == id && !r.keptOut && std::getenv("QT_CORPUS_SHOW") && r.depth == 0)
        out += "      " + r.output + "\n";
    }
  }
  out += fmt::format("clean: {} items, {} bytes, {} scanner markers\n", cleanItems, cleanBytes,
                     totalCleanMarkers());
  for (const auto& [id, n] : cleanMarkers) out += fmt::format("  {:<40} {}\n", id, n);
  out += fmt::format("broken lines {}, dropped payloads {}\n", brokenLines, droppedPayloads);
  return out;
}

}  // namespace qt::testsupport
