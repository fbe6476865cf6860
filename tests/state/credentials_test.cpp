/*
 * Checks the developer-key rules and the credentials file through the calls of
 * state/credentials.h. Key shape and masking are table-driven. The tests that touch disk or the
 * environment each build their own IsolatedState first. Saving is checked against the exact bytes
 * written and the file and directory modes. The resolution tests layer a flag, an environment
 * variable and the stored file to show which one wins.
 */
#include "state/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/state_dir.h"
#include "support/isolated_state.h"

namespace qt::state {
namespace {

using qt::testing::IsolatedState;
using qt::testing::readText;
using qt::testing::writeText;

TEST(Credentials, IsEngineerKey) {
  // The cases pin the key shape. Surrounding whitespace is ignored, but letters must be upper
  // case, I, O, 0 and 1 are refused, each group after QLE has exactly four characters with dashes
  // between, and nothing may come before or after.
  const struct {
    std::string text;
    bool want;
  } kCases[] = {
      {"QLE-ABCD-2345", true},   {"  QLE-HJKN-PZ98 \n", true}, {"QLE-abcd-2345", false},
      {"QLE-ABCI-2345", false},  {"QLE-ABCO-2345", false},     {"QLE-ABCD-2340", false},
      {"QLE-ABCD-2341", false},  {"QLE-ABCD2345", false},      {"QLE-ABCD-23456", false},
      {"xQLE-ABCD-2345", false}, {"QLE-ABCD-2345x", false},    {"", false},
      {"QLE-ABCD-23 5", false},  {"QLX-ABCD-2345", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(isEngineerKey(c.text), c.want) << c.text;
}

TEST(Credentials, MaskKey) {
  // Blank or whitespace-only keys give "(none)". Keys of eight characters or fewer are fully
  // hidden. Longer ones keep their first and last four around an ellipsis, counted after trimming,
  // so " QLE-ABCD-2345\n" (13 characters once trimmed) gives "QLE-…2345".
  const struct {
    std::string key, want;
  } kCases[] = {
      {"", "(none)"},
      {"   ", "(none)"},
      {"12345678", "****"},
      {"123456789", "1234\u20266789"},
      {" QLE-ABCD-2345\n", "QLE-\u20262345"},
  };
  for (const auto& c : kCases) EXPECT_EQ(maskKey(c.key), c.want) << c.key;
}

TEST(Credentials, SaveWritesExactIndentedFormSecretly) {
  IsolatedState st;
  ASSERT_TRUE(saveStoredCredentials("QLE-ABCD-2345", "https://x.test/a?b=<c>").has_value());
  EXPECT_EQ(readText(credentialsPath()),
            "{\n  \"token\": \"QLE-ABCD-2345\",\n  \"apiUrl\": "
            "\"https://x.test/a?b=\\u003cc\\u003e\"\n}\n");
  struct stat sb;
  ASSERT_EQ(::stat(credentialsPath().c_str(), &sb), 0);
  // The file must be readable by its owner only (0600) and its directory private (0700).
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(globalQuorlinDir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  ASSERT_TRUE(saveStoredCredentials("QLE-ABCD-2345", "").has_value());
  // An empty URL drops the apiUrl key entirely rather than writing an empty string, and loading
  // gives it back as empty.
  EXPECT_EQ(readText(credentialsPath()), "{\n  \"token\": \"QLE-ABCD-2345\"\n}\n");
  auto loaded = loadStoredCredentials();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Token, "QLE-ABCD-2345");
  EXPECT_EQ(loaded->ApiURL, "");
  // The temporary file beside the credentials path must hold nothing after a save.
  EXPECT_FALSE(readText(credentialsPath() + ".tmp").size());
}

TEST(Credentials, LoadErrors) {
  IsolatedState st;
  EXPECT_EQ(loadStoredCredentials().error().kind(), ErrorKind::kNotFound);
  // Non-JSON, a non-object, a non-string token and trailing text after the object must all fail to
  // load.
  for (const char* text : {"not json", "[1]", R"({"token": 5})", R"({"token":"a"} x)"}) {
    writeText(credentialsPath(), text);
    EXPECT_FALSE(loadStoredCredentials().has_value()) << text;
  }
  // Unknown fields are ignored and key order does not matter.
  writeText(credentialsPath(), R"({"apiUrl":"u","other":1,"token":"t"})");
  auto loaded = loadStoredCredentials();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Token, "t");
  EXPECT_EQ(loaded->ApiURL, "u");
}

TEST(Credentials, ResolutionOrder) {
  IsolatedState st;
  // With nothing configured the source is "none", the key is empty and the URL is the hosted
  // default.
  EXPECT_EQ(resolveToken("").Source, "none");
  EXPECT_EQ(resolveToken("").Key, "");
  EXPECT_EQ(resolveAPIURL(""), QT_HOSTED_BASE_URL);

  ASSERT_TRUE(saveStoredCredentials("QLE-FILE-2345", "").has_value());
  // A stored token alone does not change the URL.
  EXPECT_EQ(resolveAPIURL(""), QT_HOSTED_BASE_URL);  // only a token stored
  writeText(credentialsPath(), R"({"token":" QLE-FILE-2345 ","apiUrl":" https://file.test/ "})");
  // Whitespace-only environment values and a blank flag count as unset, so resolution falls
  // through to the file, whose values are trimmed.
  st.env().set("QUORLIN_TEAMS_TOKEN", "   ");
  st.env().set("QUORLIN_TEAMS_API_URL", " \t");
  EXPECT_EQ(resolveToken("  ").Key, "QLE-FILE-2345");
  EXPECT_EQ(resolveToken("  ").Source, "stored credentials");
  EXPECT_EQ(resolveAPIURL("  "), "https://file.test/");

  // A non-blank environment variable beats the stored file.
  st.env().set("QUORLIN_TEAMS_TOKEN", " QLE-ENVV-2345 ");
  st.env().set("QUORLIN_TEAMS_API_URL", "https://env.test");
  EXPECT_EQ(resolveToken("").Key, "QLE-ENVV-2345");
  EXPECT_EQ(resolveToken("").Source, "QUORLIN_TEAMS_TOKEN env");
  EXPECT_EQ(resolveAPIURL(""), "https://env.test");

  // A flag beats both, and its value is trimmed too.
  EXPECT_EQ(resolveToken(" QLE-FLAG-2345 ").Key, "QLE-FLAG-2345");
  EXPECT_EQ(resolveToken("QLE-FLAG-2345").Source, "--key flag");
  EXPECT_EQ(resolveAPIURL(" http://flag.test "), "http://flag.test");
}

TEST(Credentials, MalformedFileCountsAsAbsent) {
  IsolatedState st;
  // A file that does not parse counts as no file, not as an error.
  writeText(credentialsPath(), R"({"token":"QLE-FILE-2345", broken)");
  EXPECT_EQ(resolveToken("").Source, "none");
  EXPECT_EQ(resolveAPIURL(""), QT_HOSTED_BASE_URL);
}

}  // namespace
}  // namespace qt::state
