#include "pipeline/buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "pipeline/ingest.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "state/state_dir.h"
#include "support/isolated_state.h"
#include "support/recording_server.h"

namespace qt::pipeline {
namespace {

using qt::testing::IsolatedState;
using qt::testing::readText;
using qt::testing::writeText;

Event sampleEvent(std::string text = "hello") {
  Event e = newEvent("prompt", "dev-0123456789abcdef");
  e.Data = json::map({{"text", std::move(text)}});
  return e;
}

std::vector<std::string> bufferLines() {
  std::vector<std::string> lines;
  std::istringstream in(readText(state::hookBufferPath()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line whole JSON, every signature valid, every prevSig the sig of the line before.
void expectIntactChain(const std::vector<std::string>& lines, const std::string& pub) {
  std::string prevSig;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto event = unmarshalEvent(lines[i]);
    ASSERT_TRUE(event.has_value()) << "line " << i << ": " << lines[i];
    EXPECT_TRUE(verifyEventSignature(pub, *event).has_value()) << "line " << i;
    EXPECT_EQ(event->PrevSig, prevSig) << "line " << i;
    prevSig = event->Sig;
  }
}

TEST(Buffer, UnsignedWithoutKeyInNewDirectories) {
  IsolatedState st;
  Event e = sampleEvent("PASSWORD=hunter2 please");
  ASSERT_TRUE(appendEventToLocalBuffer(e).has_value());
  EXPECT_EQ(e.Data["text"].asString(), "PASSWORD=[REDACTED] please");  // the caller sees it too
  EXPECT_EQ(e.Sig, "");
  auto lines = bufferLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], *marshalEvent(e));
  EXPECT_EQ(lines[0].find("\"sig\""), std::string::npos);
  EXPECT_EQ(lines[0].find("\"prevSig\""), std::string::npos);
  struct stat sb;
  ASSERT_EQ(::stat(st.stateDir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(state::hookBufferPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  st.env().set("QUORLIN_BUFFER_PATH", st.path("elsewhere/new/buf.jsonl"));
  ASSERT_TRUE(appendEventToLocalBuffer(e).has_value());
  EXPECT_EQ(bufferLines().size(), 1u);
}

TEST(Buffer, ChainStartsAfterUnsignedLinesAndLinks) {
  IsolatedState st;
  Event plain = sampleEvent("before key");
  ASSERT_TRUE(appendEventToLocalBuffer(plain).has_value());
  ASSERT_TRUE(generateSessionKeypair().has_value());
  Event first = sampleEvent("one");
  Event second = sampleEvent("two");
  ASSERT_TRUE(appendEventToLocalBuffer(first).has_value());
  ASSERT_TRUE(appendEventToLocalBuffer(second).has_value());
  EXPECT_EQ(first.PrevSig, "");
  EXPECT_EQ(second.PrevSig, first.Sig);
  auto lines = bufferLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].find("\"prevSig\""), std::string::npos);
  EXPECT_EQ(lines[2], *marshalEvent(second));
  lines.erase(lines.begin());
  expectIntactChain(lines, devicePubKeyB64());
}

// A key this process writes signs the next event; a key another process puts in place signs
// within about a second, the chain going on across the change.
TEST(Buffer, ReplacedKeyIsTakenUp) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  Event first = sampleEvent("one");
  ASSERT_TRUE(appendEventToLocalBuffer(first).has_value());
  std::string firstPub = devicePubKeyB64();
  ASSERT_TRUE(verifyEventSignature(firstPub, first).has_value());

  ASSERT_TRUE(generateSessionKeypair().has_value());
  Event second = sampleEvent("two");
  ASSERT_TRUE(appendEventToLocalBuffer(second).has_value());
  EXPECT_TRUE(verifyEventSignature(devicePubKeyB64(), second).has_value());
  EXPECT_EQ(second.PrevSig, first.Sig);

  // As another process would: the file replaced without this process knowing.
  auto seed = platform::ed25519RandomSeed();
  ASSERT_TRUE(
      platform::writeFileAtomic(sessionKeyPath(), platform::asBytes(seed), 0600).has_value());
  std::string otherPub = publicKeyB64(platform::ed25519FromSeed(seed));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string prev = second.Sig;
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    Event e = sampleEvent("later");
    ASSERT_TRUE(appendEventToLocalBuffer(e).has_value());
    EXPECT_EQ(e.PrevSig, prev);
    prev = e.Sig;
    taken = verifyEventSignature(otherPub, e).has_value();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(taken);
}

TEST(Buffer, CutLastLineStaysApartAndTheChainSkipsIt) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  Event first = sampleEvent("one");
  ASSERT_TRUE(appendEventToLocalBuffer(first).has_value());
  std::string whole = readText(state::hookBufferPath());
  Event lost = sampleEvent("cut");
  std::string fragment = marshalEvent(lost)->substr(0, 40);
  writeText(state::hookBufferPath(), whole + fragment);

  Event next = sampleEvent("after the cut");
  Event last = sampleEvent("last");
  ASSERT_TRUE(appendEventToLocalBuffer(next).has_value());
  ASSERT_TRUE(appendEventToLocalBuffer(last).has_value());
  // The torn fragment is skipped: the chain goes on from the last whole line.
  EXPECT_EQ(next.PrevSig, first.Sig);
  auto lines = bufferLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], fragment);
  EXPECT_EQ(lines[2], *marshalEvent(next));
  expectIntactChain({lines[0], lines[2], lines[3]}, devicePubKeyB64());
}

TEST(Buffer, UnencodablePayloadIsNotAppended) {
  IsolatedState st;
  Event ok = sampleEvent();
  ASSERT_TRUE(appendEventToLocalBuffer(ok).has_value());
  std::string before = readText(state::hookBufferPath());
  for (bool withKey : {false, true}) {
    if (withKey) {
      ASSERT_TRUE(generateSessionKeypair().has_value());
    }
    Event bad = sampleEvent();
    bad.Data = json::map({{"x", std::nan("")}});
    Status st2 = appendEventToLocalBuffer(bad);
    ASSERT_FALSE(st2.has_value());
    if (withKey) {
      EXPECT_EQ(st2.error().message().rfind("sign event: ", 0), 0u);
    }
    EXPECT_EQ(readText(state::hookBufferPath()), before);
  }
}

TEST(Buffer, BrokenKeyBuffersUnsigned) {
  IsolatedState st;
  writeText(sessionKeyPath(), std::string(31, 'k'));
  Event e = sampleEvent();
  ASSERT_TRUE(appendEventToLocalBuffer(e).has_value());
  EXPECT_EQ(e.Sig, "");
}

TEST(Buffer, PostedBodyEqualsTheBufferLine) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  qt::testing::RecordingServer server;
  st.env().set("QUORLIN_API_URL", server.baseURL());
  HttpClient client = newWatcherIngestClient();
  Event e = sampleEvent("token: ghp_0123456789abcdefghijklmnopqrstuvwxyz");
  ASSERT_TRUE(appendEventToLocalBuffer(e).has_value());
  ASSERT_TRUE(ingestEventWithClient(client, "QLE-ABCD-2345", e).has_value());
  EXPECT_EQ(server.requests().at(0).body, bufferLines().at(0));
  EXPECT_EQ(bufferLines().at(0).find("ghp_"), std::string::npos);
}

// Appends from several forked processes at once; the chain must come out whole.
void appendFromProcesses() {
  constexpr int kProcesses = 4;
  constexpr int kEach = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        Event e = sampleEvent("process " + std::to_string(p) + " event " + std::to_string(i));
        if (!appendEventToLocalBuffer(e)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(Buffer, ProcessesAppendingAtOnceKeepTheChain) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  appendFromProcesses();
  auto lines = bufferLines();
  EXPECT_EQ(lines.size(), 240u);
  expectIntactChain(lines, devicePubKeyB64());
}

// The buffer stays open between appends: a child forked after its parent appended must not
// share the parent's descriptor, whose lock would not keep them apart.
TEST(Buffer, ChildrenForkedAfterAnAppendKeepTheChain) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  Event first = sampleEvent("parent");
  ASSERT_TRUE(appendEventToLocalBuffer(first).has_value());
  appendFromProcesses();
  Event last = sampleEvent("parent again");
  ASSERT_TRUE(appendEventToLocalBuffer(last).has_value());
  auto lines = bufferLines();
  EXPECT_EQ(lines.size(), 242u);
  expectIntactChain(lines, devicePubKeyB64());
}

// A buffer removed, or replaced under its name, between two appends is never written unseen:
// the next event goes to the file the path names, and a link there is refused.
TEST(Buffer, AppendFollowsTheFileThePathNames) {
  IsolatedState st;
  const std::string path = state::hookBufferPath();
  struct Case {
    const char* name;
    std::function<void()> change;
    size_t lines;  // in the file the path names afterwards; 0: the append is refused
  };
  const std::vector<Case> cases = {
      {"removed", [&] { ::unlink(path.c_str()); }, 1},
      {"replaced",
       [&] {
         writeText(path + ".new", "{\"id\":\"other\"}\n");
         ::rename((path + ".new").c_str(), path.c_str());
       },
       2},
      {"linked",
       [&] {
         writeText(path + ".target", "");
         ::unlink(path.c_str());
         ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    Event before = sampleEvent("before");
    ASSERT_TRUE(appendEventToLocalBuffer(before).has_value());
    c.change();
    Event after = sampleEvent("after");
    bool appended = appendEventToLocalBuffer(after).has_value();
    EXPECT_EQ(appended, c.lines > 0);
    if (c.lines == 0) {
      EXPECT_EQ(readText(path + ".target"), "");
      continue;
    }
    auto lines = bufferLines();
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_EQ(lines.back(), *marshalEvent(after));
  }
}

}  // namespace
}  // namespace qt::pipeline
