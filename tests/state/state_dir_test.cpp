/*
 * Tests where the state directory, the hook buffer and the debug switch resolve. HOME points at a
 * fresh temporary directory, and the QUORLIN_* variables are set to nullopt by the fixture's
 * ScopedEnv members for each test.
 */
#include "state/state_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace qt::state {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::writeText;

class StateDirTest : public ::testing::Test {
 protected:
  TempDir home;
  // This needs `home` to be constructed first, which the member order guarantees.
  ScopedEnv h{"HOME", home.path()};
  ScopedEnv s{"QUORLIN_STATE_DIR", std::nullopt};
  ScopedEnv b{"QUORLIN_BUFFER_PATH", std::nullopt};
  ScopedEnv d{"QUORLIN_DEBUG", std::nullopt};
};

TEST_F(StateDirTest, ResolutionOrder) {
  std::string global = home.path() + "/.quorlin-teams";
  EXPECT_EQ(globalQuorlinDir(), global);
  EXPECT_EQ(stateDir(), global);
  // An active-workspace file holding only whitespace is ignored.
  writeText(global + "/active-workspace", "   \n");
  EXPECT_EQ(stateDir(), global);
  // A workspace path is trimmed and gets "/.quorlin" appended.
  writeText(global + "/active-workspace", "  /work/repo\n");
  EXPECT_EQ(stateDir(), "/work/repo/.quorlin");
  EXPECT_EQ(hookBufferPath(), "/work/repo/.quorlin/buffer.jsonl");
  {
    // QUORLIN_STATE_DIR is taken as written, even when relative, over the workspace, and the
    // buffer follows it.
    ScopedEnv rel("QUORLIN_STATE_DIR", "rel/state");
    EXPECT_EQ(stateDir(), "rel/state");
    EXPECT_EQ(hookBufferPath(), "rel/state/buffer.jsonl");
  }
  // The buffer override moves only the buffer, not the state directory.
  ScopedEnv buf("QUORLIN_BUFFER_PATH", "/tmp/elsewhere/b.jsonl");
  EXPECT_EQ(hookBufferPath(), "/tmp/elsewhere/b.jsonl");
  EXPECT_EQ(stateDir(), "/work/repo/.quorlin");
}

TEST_F(StateDirTest, DebugSwitch) {
  ScopedEnv st("QUORLIN_STATE_DIR", home.path() + "/state");
  // Only the exact value "1" turns debugging on.
  for (const char* v : {"true", "yes", "01", "0"}) {
    ScopedEnv dbg("QUORLIN_DEBUG", v);
    EXPECT_FALSE(hookDebugEnabled()) << v;
  }
  {
    ScopedEnv dbg("QUORLIN_DEBUG", "1");
    EXPECT_TRUE(hookDebugEnabled());
    ::testing::internal::CaptureStderr();
    hookDebugf("presence send error: {}", "boom");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quorlin-teams: presence send error: boom\n");
  }
  // An empty debug-hooks file in the state directory also turns it on. Removing the file turns it
  // off, and hookDebugf then prints nothing.
  writeText(home.path() + "/state/debug-hooks", "");
  EXPECT_TRUE(hookDebugEnabled());
  ASSERT_TRUE(platform::removeFile(home.path() + "/state/debug-hooks").has_value());
  EXPECT_FALSE(hookDebugEnabled());
  ::testing::internal::CaptureStderr();
  hookDebugf("quiet {}", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qt::state
