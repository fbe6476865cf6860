/*
 * Tests the device identity and session loading of state/device.h. It covers SHA-256 hex against
 * known digests, pulling the platform UUID out of ioreg output, and deriving the device id from a
 * fingerprint. It also covers loadSession, which fills a session record from key and URL
 * resolution plus the watch-dir variable. Session tests run inside IsolatedState and set or unset
 * environment variables case by case.
 */
#include "state/device.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "state/credentials.h"
#include "support/isolated_state.h"

namespace qt::state {
namespace {

using qt::testing::IsolatedState;

TEST(Device, Sha256Hex) {
  // These are the well-known digests of the empty string and of "abc".
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Device, ParseIoregPlatformUUID) {
  const struct {
    std::string out, want;
  } kCases[] = {
      {"+-o J316sAP  <class IOPlatformExpertDevice>\n  {\n"
       "    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
       "    \"IOPlatformUUID\" = \"0A1B2C3D-4E5F-6789-ABCD-EF0123456789\"\n  }\n",
       "0A1B2C3D-4E5F-6789-ABCD-EF0123456789"},
      {"  \"IOPlatformUUID\" without equals\n  \"IOPlatformUUID\" = \"SECOND\"\n", "SECOND"},
      {"\"IOPlatformUUID\" = \"\"\"quoted\"\" = x\"  \r", "quoted\"\" = x"},
      {"\"IOPlatformSerialNumber\" = \"C02XYZ\"\n", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(parseIoregPlatformUUID(c.out), c.want) << c.out;
}

TEST(Device, DeviceIDFromFingerprint) {
  std::string uuid = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  // When the third field (the hardware hash) is set, the id is "dev-" plus that hash's first 16
  // hex characters, so renaming the host leaves the id unchanged.
  deviceFingerprint hw{sha256Hex("host"), sha256Hex("user"), sha256Hex(uuid)};
  EXPECT_EQ(deviceIDFrom(hw), "dev-" + sha256Hex(uuid).substr(0, 16));
  hw.HostnameHash = sha256Hex("renamed");
  EXPECT_EQ(deviceIDFrom(hw), "dev-" + sha256Hex(uuid).substr(0, 16));

  // Without it, the id hashes the hostname hash followed by the user hash.
  deviceFingerprint soft{sha256Hex("host"), sha256Hex("user"), ""};
  EXPECT_EQ(deviceIDFrom(soft),
            "dev-" + sha256Hex(sha256Hex("host") + sha256Hex("user")).substr(0, 16));
  // With every field empty, that is the digest of the empty string, whose first 16 characters are
  // e3b0c44298fc1c14.
  EXPECT_EQ(deviceIDFrom(deviceFingerprint{}), "dev-e3b0c44298fc1c14");
}

TEST(Device, DeviceIDIsStableAndWellFormed) {
  std::string id = deviceID();
  // 20 characters means "dev-" plus 16 lowercase hex digits.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 4), "dev-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(deviceID(), id);
  std::string machine = readMachineID();
  // The machine id may be empty here, so the link to it is checked only when readMachineID returns
  // something.
  if (!machine.empty()) {
    EXPECT_EQ(id, "dev-" + sha256Hex(machine).substr(0, 16));
  }
}

TEST(Device, LoadSessionNeedsAKey) {
  IsolatedState st;
  // A URL and a watch dir alone are not enough; without a key the error names all three ways to
  // supply one.
  st.env().set("QUORLIN_TEAMS_API_URL", "https://env.test");
  st.env().set("QUORLIN_TEAMS_WATCH_DIR", "/some/dir");
  auto s = loadSession();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "no developer key configured \u2014 run `quorlin-teams login`, set "
            "QUORLIN_TEAMS_TOKEN, or pass --key QLE-XXXX-XXXX");
}

TEST(Device, LoadSessionFillsTheRecord) {
  IsolatedState st;
  ASSERT_TRUE(saveStoredCredentials("QLE-ABCD-2345", "https://stored.test").has_value());
  // The stored credentials supply both key and URL; the watch dir comes from the environment and
  // is trimmed.
  st.env().set("QUORLIN_TEAMS_WATCH_DIR", " relative/dir ");
  auto before = platform::now();
  auto s = loadSession();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->SessionToken, "QLE-ABCD-2345");
  EXPECT_EQ(s->ApiURL, "https://stored.test");
  EXPECT_EQ(s->TaskRoot, "relative/dir");  // trimmed like every other variable
  EXPECT_EQ(s->CaptureMode, "transcript");
  EXPECT_EQ(s->SessionID, deviceID());
  // StartedAt is checked only against a time read just before the call.
  EXPECT_GE(s->StartedAt, before);

  st.env().unset("QUORLIN_TEAMS_WATCH_DIR");
  // An unset or whitespace-only watch dir falls back to the current directory, and watchDir()
  // agrees.
  EXPECT_EQ(loadSession()->TaskRoot, platform::currentDir());
  st.env().set("QUORLIN_TEAMS_WATCH_DIR", " \t ");
  EXPECT_EQ(loadSession()->TaskRoot, platform::currentDir());
  EXPECT_EQ(watchDir(), platform::currentDir());
}

// The flags, then the environment, then the stored credentials (then the hosted URL).
TEST(Device, LoadSessionResolvesKeyAndURLInOrder) {
  IsolatedState st;
  // Row by row: trimmed flags beat the environment; blank flags fall to the trimmed environment;
  // no environment falls to the stored file; no stored URL and no URL variable give the hosted
  // URL.
  const struct {
    bool stored;
    std::optional<std::string> envKey, envURL;
    std::string keyFlag, urlFlag, wantKey, wantURL;
  } kCases[] = {
      {true, "QLE-ENVK-2345", "https://env.test", " QLE-FLAG-2345 ", " https://flag.test ",
       "QLE-FLAG-2345", "https://flag.test"},
      {true, " QLE-ENVK-2345 ", " https://env.test ", "", "  ", "QLE-ENVK-2345",
       "https://env.test"},
      {true, std::nullopt, std::nullopt, "", "", "QLE-ABCD-2345", "https://stored.test"},
      {false, "QLE-ENVK-2345", std::nullopt, "", "", "QLE-ENVK-2345", kHostedBaseURL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.wantKey + " " + c.wantURL);
    (void)platform::removeFile(credentialsPath());
    if (c.stored) {
      ASSERT_TRUE(saveStoredCredentials("QLE-ABCD-2345", "https://stored.test").has_value());
    }
    c.envKey ? st.env().set("QUORLIN_TEAMS_TOKEN", *c.envKey)
             : st.env().unset("QUORLIN_TEAMS_TOKEN");
    c.envURL ? st.env().set("QUORLIN_TEAMS_API_URL", *c.envURL)
             : st.env().unset("QUORLIN_TEAMS_API_URL");
    auto s = loadSession(c.keyFlag, c.urlFlag);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->SessionToken, c.wantKey);
    EXPECT_EQ(s->ApiURL, c.wantURL);
  }
}

}  // namespace
}  // namespace qt::state
