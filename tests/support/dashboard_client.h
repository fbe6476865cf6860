// A team's side of the ingest service in tests: posting events over HTTP, reading the
// dashboard's JSON API, following its pages, and a device that signs what it sends.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "pipeline/event.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"

namespace qt::testing {

// Posts one event body; returns the HTTP status (0: no answer).
inline int postEvent(int port, const std::string& apiKey, const std::string& body,
                     const std::string& deviceKey = "") {
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers = {{"X-API-Key", apiKey}};
  if (!deviceKey.empty()) headers.emplace("X-Quorlin-Device-Pubkey", deviceKey);
  auto res = client.Post("/v1/teams/ingest", headers, body, "application/json");
  return res ? res->status : 0;
}

struct ApiReply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  json::Value json() const { return json::parse(body).value(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline ApiReply apiGet(int port, const std::string& path, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get(path, headers);
  return res ? ApiReply{res->status, res->body, res->headers} : ApiReply{};
}

inline ApiReply viewerGet(int port, const std::string& path, const std::string& viewerKey) {
  return apiGet(port, path, {{"X-Viewer-Key", viewerKey}});
}

// Follows "next" until the end; returns the ids of the named list in the order served.
inline std::vector<std::string> walkPages(int port, const std::string& path,
                                          const std::string& viewerKey, const std::string& list,
                                          const std::string& idKey) {
  std::vector<std::string> ids;
  std::string cursor;
  for (int pages = 0; pages < 1000; ++pages) {
    std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    ApiReply r =
        viewerGet(port, path + (cursor.empty() ? "" : sep + "cursor=" + cursor), viewerKey);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return ids;
    json::Value page = r.json();
    for (const auto& item : *page[list].asArray()) {
      const json::Value& id = item[idKey];
      ids.push_back(id.isString() ? std::string(id.asString()) : std::to_string(id.asInt()));
    }
    if (page["next"].isNull()) return ids;
    cursor = std::string(page["next"].asString());
  }
  ADD_FAILURE() << "paging did not end";
  return ids;
}

// One prompt, command or other event as a test sends it.
struct SentEvent {
  std::string id, ts, kind, source;
  json::Value data;
};

// A device with its own key that signs what it sends into one chain, as the watchers do. A
// fixed seed gives the same key, and so the same answers, every run.
class SigningDevice {
 public:
  SigningDevice() : key_(platform::ed25519FromSeed(platform::ed25519RandomSeed())) {}
  explicit SigningDevice(unsigned char seedByte) : key_(fromByte(seedByte)) {}
  std::string pub() const { return pipeline::publicKeyB64(key_); }
  std::string sign(const SentEvent& s) {
    pipeline::Event e = pipeline::newEvent(s.kind, "dev-0123456789abcdef");
    e.ID = s.id;
    e.Ts = s.ts;
    e.Source = s.source;
    e.Data = s.data;
    e.PrevSig = last_;
    e.Sig = pipeline::signEvent(last_, key_, e).value();
    last_ = e.Sig;
    return pipeline::marshalEvent(e).value();
  }

 private:
  static platform::Ed25519PrivateKey fromByte(unsigned char b) {
    platform::Ed25519Seed seed{};
    seed.fill(b);
    return platform::ed25519FromSeed(seed);
  }
  platform::Ed25519PrivateKey key_;
  std::string last_;
};

}  // namespace qt::testing
