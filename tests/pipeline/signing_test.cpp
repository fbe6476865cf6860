#include "pipeline/signing.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/crypto.h"
#include "support/isolated_state.h"

namespace qt::pipeline {
namespace {

using qt::testing::IsolatedState;
using qt::testing::readText;
using qt::testing::writeText;

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(Signing, CanonicalJSONTable) {
  const struct {
    json::Value in;
    std::string want;
  } kCases[] = {
      {json::map({{"b", 2.0}, {"a", json::Array{true, nullptr}}, {"c", "x<y"}}),
       R"({"a":[true,null],"b":2,"c":"x\u003cy"})"},
      {json::Value(2.0), "2"},
      {json::Value(int64_t{2}), "2"},
      {json::Value(0.1), "0.1"},
      {json::Value(1e21), "1e+21"},
      {json::Value(1.5e21), "1.5e+21"},
      {json::Value(1e-7), "1e-7"},
      {json::Value(-0.0), "0"},
      {json::Value(-3.75), "-3.75"},
      {json::Value(1e20), "100000000000000000000"},
      {json::Value(9223372036854775808.0), "9223372036854775807"},  // saturates, reads back
      // What the service reads back from the line: a double, and U+FFFD for a stray byte.
      {json::Value(int64_t{-9007199254740993}), "-9007199254740992"},
      {json::Value(int64_t{9007199254740992}), "9007199254740992"},
      {json::Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json::Value("a\xff\xC3"), "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {json::map({{"a", 1}, {"B", 1}, {"ab", 1}}), R"({"B":1,"a":1,"ab":1})"},
      {json::Value("\x01\xE2\x80\xA8&>\"\\"), R"("\u0001\u2028\u0026\u003e\"\\")"},
      {parsed(R"({ "z": {"y": [1.0, "s"], "x": null}, "a": false })"),
       R"({"a":false,"z":{"x":null,"y":[1,"s"]}})"},
      // A record is hashed through its JSON form: sorted members, numbers as the service reads.
      {json::record({{"zeta", 1}, {"alpha", json::record({{"n", int64_t{9007199254740993}}})}}),
       R"({"alpha":{"n":9007199254740992},"zeta":1})"},
  };
  for (const auto& c : kCases) {
    auto got = canonicalJSON(c.in);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

// The service hashes the payload it reads back from the line; both sides must agree.
TEST(Signing, CanonicalJSONEqualsThatOfTheLineReadBack) {
  const json::Value kPayloads[] = {
      json::map({{"s", "cut \xE2\x82"}, {"big", int64_t{1} << 62}, {"n", -7}}),
      json::record({{"z", "\xC0\x80"}, {"a", json::Array{int64_t{9007199254740995}, 0.5}}}),
      json::map({{"nested", json::record({{"b", "x"}, {"a", json::map({{"k", "\xff"}})}})}}),
  };
  for (const auto& payload : kPayloads) {
    auto line = json::write(payload);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*canonicalJSON(payload), *canonicalJSON(parsed(*line))) << *line;
  }
}

TEST(Signing, CanonicalJSONOfDeepNestingOnASmallStack) {
  std::string text =
      std::string(json::kMaxDepth - 1, '[') + "{\"a\":1}" + std::string(json::kMaxDepth - 1, ']');
  json::Value deep = parsed(text);
  std::string got;
  // 256 KiB, half of a secondary thread's default stack on macOS.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  struct Job {
    const json::Value* in;
    std::string* out;
  } job{&deep, &got};
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    *j->out = canonicalJSON(*j->in).value_or("failed");
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(got, text);
}

TEST(Signing, CanonicalJSONRejectsNonFinite) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto got = canonicalJSON(json::map({{"x", json::Array{d}}}));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("unsupported value"), std::string::npos);
  }
}

struct Vector {
  platform::Ed25519Seed seed;
  std::string publicKeyB64, prevSig, canonical, message, sig;
  Event event;
};

Vector loadVector() {
  auto text = readText(QT_SOURCE_DIR "/tests/fixtures/signing_vector.json");
  json::Value v = parsed(text);
  Vector out;
  auto seed = platform::hexDecode(v["seedHex"].asString());
  EXPECT_TRUE(seed.has_value() && seed->size() == 32);
  std::copy(seed->begin(), seed->end(), out.seed.begin());
  out.publicKeyB64 = v["publicKeyB64"].asString();
  out.prevSig = v["prevSig"].asString();
  out.canonical = v["canonical"].asString();
  out.message = v["message"].asString();
  out.sig = v["sig"].asString();
  auto event = unmarshalEvent(v["event"].asString());
  EXPECT_TRUE(event.has_value());
  out.event = *event;
  return out;
}

TEST(Signing, IndependentVectorMatches) {
  Vector vec = loadVector();
  PrivateKey key = platform::ed25519FromSeed(vec.seed);
  EXPECT_EQ(publicKeyB64(key), vec.publicKeyB64);
  EXPECT_EQ(*canonicalJSON(vec.event.Data), vec.canonical);
  EXPECT_EQ(*buildSigningMessage(vec.prevSig, vec.event), vec.message);
  EXPECT_EQ(*signEvent(vec.prevSig, key, vec.event), vec.sig);

  Event signed_ = vec.event;
  signed_.Sig = vec.sig;
  signed_.PrevSig = vec.prevSig;
  EXPECT_TRUE(verifyEventSignature(vec.publicKeyB64, signed_).has_value());
}

TEST(Signing, SignatureCoversExactlyTheSignedFields) {
  Vector vec = loadVector();
  Event base = vec.event;
  base.Sig = vec.sig;
  base.PrevSig = vec.prevSig;

  Event unsignedParts = base;
  unsignedParts.Actor = aiAssistant();
  unsignedParts.Provenance = aiProvenance({"x"});
  unsignedParts.RawPayload = "changed";
  unsignedParts.Data.asObject()->set("b", int64_t{2});  // same canonical text as 2.0
  EXPECT_TRUE(verifyEventSignature(vec.publicKeyB64, unsignedParts).has_value());

  std::vector<std::function<void(Event&)>> tamper = {
      [](Event& e) { e.ID += "x"; },
      [](Event& e) { e.SessionID += "x"; },
      [](Event& e) { e.Ts += "x"; },
      [](Event& e) { e.Kind += "x"; },
      [](Event& e) { e.Source += "x"; },
      [](Event& e) { e.V = 2; },
      [](Event& e) { e.PrevSig = ""; },
      [](Event& e) { e.Data.asObject()->set("b", 2.5); },
      [](Event& e) { e.Sig[0] = e.Sig[0] == 'a' ? 'b' : 'a'; },
  };
  for (size_t i = 0; i < tamper.size(); ++i) {
    Event e = base;
    tamper[i](e);
    EXPECT_FALSE(verifyEventSignature(vec.publicKeyB64, e).has_value()) << "case " << i;
  }
  EXPECT_FALSE(verifyEventSignature("not base64", base).has_value());
}

TEST(Signing, KeyFileLifecycle) {
  IsolatedState st;
  auto none = loadSessionKeypair();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(devicePubKeyB64(), "");

  ASSERT_TRUE(generateSessionKeypair().has_value());
  struct stat sb;
  ASSERT_EQ(::stat(sessionKeyPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 32);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(st.stateDir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  auto key = loadSessionKeypair();
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ(devicePubKeyB64(), publicKeyB64(**key));
  EXPECT_EQ(devicePubKeyB64().size(), 44u);

  for (size_t len : {31u, 33u}) {
    writeText(sessionKeyPath(), std::string(len, 'k'));
    auto bad = loadSessionKeypair();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "session.key has invalid length " + std::to_string(len));
    EXPECT_EQ(devicePubKeyB64(), "");
  }
}

// A key planted through a link must not sign this device's events; a new key replaces the link.
TEST(Signing, LinkedKeyFileIsRefused) {
  IsolatedState st;
  std::string planted = st.stateDir() + "/planted.key";
  writeText(planted, std::string(32, 'k'));
  ASSERT_EQ(::symlink(planted.c_str(), sessionKeyPath().c_str()), 0);
  EXPECT_FALSE(loadSessionKeypair().has_value());
  ASSERT_TRUE(generateSessionKeypair().has_value());
  struct stat sb;
  ASSERT_EQ(::lstat(sessionKeyPath().c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(readText(planted), std::string(32, 'k'));
  auto key = loadSessionKeypair();
  EXPECT_TRUE(key.has_value() && key->has_value());
}

// What reading the whole buffer forwards, line by line, yields.
std::string forwardLastSig(const std::string& text) {
  std::string last;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // no line feed yet: a torn last line, skipped
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    auto first = line.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) continue;
    last = line.substr(first, line.find_last_not_of(" \t\r\n\v\f") - first + 1);
  }
  if (last.empty()) return "";
  return std::string(parsed(last)["sig"].asString());
}

TEST(Signing, ReadLastChainSigMatchesReadingForwards) {
  IsolatedState st;
  std::string path = st.path("buffer.jsonl");
  EXPECT_EQ(*readLastChainSig(path), "");  // missing file

  std::string longLine = R"({"sig":"long","pad":")" + std::string(200000, 'p') + "\"}";
  const std::string kBuffers[] = {
      "",
      "\n\n  \n",
      R"({"sig":"a"})"
      "\n",
      R"({"sig":"a"})"
      "\n"
      R"({"sig":"b"})"
      "\n",
      R"({"sig":"a"})"
      "\n"
      R"({"sig":"b"})"
      "\r\n  \n\n\t\n",
      R"({"sig":"a"})"
      "\n"
      R"({"sig":"b"})",
      R"({"sig":"a"})"
      "\n"
      R"({"kind":"unsigned"})"
      "\n",
      "   "
      R"({"sig":"c"})"
      "   \n",
      R"({"sig":"a"})"
      "\n" +
          longLine + "\n" + std::string(10000, '\n'),
      longLine,
  };
  for (const auto& text : kBuffers) {
    writeText(path, text);
    auto got = readLastChainSig(path);
    ASSERT_TRUE(got.has_value()) << text.substr(0, 40);
    EXPECT_EQ(*got, forwardLastSig(text)) << text.substr(0, 40);
  }
}

TEST(Signing, ReadLastChainSigErrors) {
  IsolatedState st;
  std::string path = st.path("buffer.jsonl");
  // A torn last line is skipped: the chain goes on from the last whole one.
  writeText(path, R"({"sig":"a"})"
                  "\n"
                  R"({"sig":"cut in the mid)");
  EXPECT_EQ(readLastChainSig(path).value(), "a");
  writeText(path, R"({"sig":5})"
                  "\n");
  EXPECT_FALSE(readLastChainSig(path).has_value());
  // A last line just over the limit; a sparse stretch keeps the test fast.
  std::string head = "{\"sig\":\"a\"}\n";
  writeText(path, head);
  std::filesystem::resize_file(path, head.size() + kMaxChainLine);
  std::ofstream(path, std::ios::app) << "x\n";
  auto tooLong = readLastChainSig(path);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_NE(tooLong.error().message().find("longer than"), std::string::npos);
}

}  // namespace
}  // namespace qt::pipeline
