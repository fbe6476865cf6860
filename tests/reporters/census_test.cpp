#include "reporters/census.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include "e2e/commands_support.h"
#include "json/writer.h"
#include "support/fake_schedule_clock.h"
#include "support/isolated_state.h"

namespace qt::reporters {
namespace {

using qt::testing::readText;
using qt::testing::writeText;

// An isolated temporary HOME with helpers to lay out a configuration tree in it.
class ScratchDir {
 public:
  const std::string& path() const { return dir_.root(); }
  std::string home() const { return dir_.home(); }
  std::string sub(const std::string& rel) const { return dir_.path(rel); }
  std::string write(const std::string& rel, const std::string& content) const {
    writeText(sub(rel), content);
    return sub(rel);
  }
  std::string mkdir(const std::string& rel) const {
    std::filesystem::create_directories(sub(rel));
    return sub(rel);
  }

 private:
  qt::testing::IsolatedState dir_;
};

std::string jsonOf(const ConfigCensusData& d) { return *json::write(configCensusToValue(d)); }

TEST(Census, ReadFrontmatterRules) {
  const struct {
    std::string text;
    std::optional<Frontmatter> want;
  } kCases[] = {
      {"no header\n---\nname: x\n", std::nullopt},
      {"", std::nullopt},
      {"---", Frontmatter{}},
      {"  ---  \nname: plain\n---\nname: after\n", Frontmatter{{"name", "plain"}}},
      {"---\ndescription: >-\n  first line\n\n  second line\n---\n",
       Frontmatter{{"description", "first line second line"}}},
      {"---\ndescription: |\n\tone\n  two\nname: n\n",
       Frontmatter{{"description", "one two"}, {"name", "n"}}},
      {"---\nname: \"quoted\"\ndescription: 'single'\nx: \"'mixed'\"\n",
       Frontmatter{{"name", "quoted"}, {"description", "single"}, {"x", "mixed"}}},
      {"---\nname: a\n  other: b\n", Frontmatter{{"name", "a other: b"}}},
      {"---\nname: a: b\n: ignored\nno colon here\n  cont\n", Frontmatter{{"name", "a: b cont"}}},
      {"---\n  lead: before any key\nName: x\nname: y\nname: z\n",
       Frontmatter{{"lead", "before any key"}, {"Name", "x"}, {"name", "z"}}},
      {"---\r\nname: crlf\r\ndescription: d\r\n---\r\n",
       Frontmatter{{"name", "crlf"}, {"description", "d"}}},
      {"---\nempty:\n", Frontmatter{{"empty", ""}}},
  };
  ScratchDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(readFrontmatter(dir.write("f.md", c.text)), c.want);
  }
  EXPECT_EQ(readFrontmatter(dir.sub("missing.md")), std::nullopt);
  EXPECT_EQ(readFrontmatter(dir.mkdir("adir")), std::nullopt);
}

TEST(Census, FileTokens) {
  ScratchDir dir;
  std::string file = dir.write("a/CLAUDE.md", std::string(4095, 'x'));
  std::filesystem::create_symlink(file, dir.sub("link.md"));
  dir.mkdir("b/CLAUDE.md");
  EXPECT_EQ(fileTokens(file), 1023);
  EXPECT_EQ(fileTokens(dir.sub("link.md")), 1023);
  EXPECT_EQ(fileTokens(dir.sub("b/CLAUDE.md")), 0);
  EXPECT_EQ(fileTokens(dir.sub("missing")), 0);
  EXPECT_EQ(fileTokens(dir.write("three", "abc")), 0);
}

TEST(Census, Skills) {
  ScratchDir dir;
  dir.write("skills/zeta/SKILL.md", "---\nname: Zeta Skill\ndescription: 12345678\n---\nbody\n");
  dir.write("skills/alpha/SKILL.md", "---\n---\n");
  dir.write("skills/nohead/SKILL.md", "name: x\n");
  dir.mkdir("skills/nofile");
  dir.write("skills/plain.md", "---\nname: file\n");
  std::filesystem::create_directory_symlink(dir.sub("skills/zeta"), dir.sub("skills/linked"));
  auto skills = censusSkills(dir.sub("skills"));
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].Slug, "alpha");
  EXPECT_EQ(skills[0].Name, "alpha");
  EXPECT_EQ(skills[0].DescTokens, 0);
  EXPECT_EQ(skills[1].Slug, "zeta");
  EXPECT_EQ(skills[1].Name, "Zeta Skill");
  EXPECT_EQ(skills[1].DescTokens, 2);
  EXPECT_TRUE(censusSkills(dir.sub("missing")).empty());
}

TEST(Census, PluginListingTokens) {
  ScratchDir dir;
  dir.write("p/skills/abc/SKILL.md", "---\ndescription: 123456789\n---\n");
  dir.write("p/skills/nohead/SKILL.md", "plain\n");
  dir.write("p/skills/loose.md", "---\ndescription: not a skill directory\n");
  dir.write("p/commands/xy.md", "---\ndescription: 123456\n---\n");
  dir.write("p/commands/notes.txt", "---\ndescription: not markdown\n");
  dir.write("p/commands/sub/deep.md", "---\ndescription: not descended into\n");
  EXPECT_EQ(pluginListingTokens(dir.sub("p")), 5);  // (3+9)/4 + (6+2)/4

  dir.write("q/agents/reviewer.md", "no frontmatter");                  // 8 bytes of name only -> 2
  dir.write("q/agents/a.md", "---\nname: a\n---\n");                    // no description: 1/4 -> 0
  dir.write("q/commands/go.md", "---\ndescription: 12345678901234\n");  // (14+2)/4 = 4
  EXPECT_EQ(pluginListingTokens(dir.sub("q")), 6);
  EXPECT_EQ(pluginListingTokens(""), 0);
  EXPECT_EQ(pluginListingTokens(dir.sub("missing")), 0);
}

constexpr std::string_view kInstalled = R"({"version": 2, "plugins": {
  "beta@market": [{"installPath": ""}, {"installPath": "BETA", "scope": "user"}],
  "alpha@market": [{"installPath": "ALPHA"}],
  "gamma@market": [{"scope": "project"}]
}})";

TEST(Census, PluginsEnabledAndInstalledCombinations) {
  const struct {
    std::string name;
    std::optional<std::string> settings;
    std::optional<std::vector<std::string>> enabled;
    std::vector<std::pair<std::string, int64_t>> want;
  } kCases[] = {
      {"no settings file", std::nullopt, std::nullopt, {{"alpha@market", 2}, {"beta@market", 3}}},
      {"no enabledPlugins",
       R"({"model": "x"})",
       std::nullopt,
       {{"alpha@market", 2}, {"beta@market", 3}}},
      {"enabledPlugins null",
       R"({"enabledPlugins": null})",
       std::nullopt,
       {{"alpha@market", 2}, {"beta@market", 3}}},
      {"not json", "{", std::nullopt, {{"alpha@market", 2}, {"beta@market", 3}}},
      {"non-boolean value",
       R"({"enabledPlugins": {"beta@market": "yes"}})",
       std::nullopt,
       {{"alpha@market", 2}, {"beta@market", 3}}},
      {"all false",
       R"({"enabledPlugins": {"alpha@market": false, "beta@market": false}})",
       std::vector<std::string>{},
       {}},
      {"empty set", R"({"enabledPlugins": {}})", std::vector<std::string>{}, {}},
      {"one enabled, one not installed",
       R"({"enabledPlugins": {"beta@market": true, "zed@market": true, "alpha@market": false}})",
       std::vector<std::string>{"beta@market", "zed@market"},
       {{"beta@market", 3}, {"zed@market", 0}}},
      {"enabled without install path",
       R"({"enabledPlugins": {"gamma@market": true}})",
       std::vector<std::string>{"gamma@market"},
       {{"gamma@market", 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("ALPHA/commands/abcdef.md", "---\ndescription: xx\n---\n");         // (2+6)/4
    dir.write("BETA/skills/abcd/SKILL.md", "---\ndescription: 12345678\n---\n");  // (4+8)/4
    std::string installed(kInstalled);
    for (auto [from, to] : {std::pair{"ALPHA", dir.sub("ALPHA")}, {"BETA", dir.sub("BETA")}}) {
      installed.replace(installed.find(from), std::string_view(from).size(), to);
    }
    dir.write("cfg/plugins/installed_plugins.json", installed);
    if (c.settings) dir.write("cfg/settings.json", *c.settings);
    EXPECT_EQ(enabledPluginNames(dir.sub("cfg")), c.enabled);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& p : censusPlugins(dir.sub("cfg"))) got.emplace_back(p.Name, p.ListingTokens);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Census, InstallPathsNeedTheirShape) {
  const struct {
    std::string text;
    size_t want;
  } kCases[] = {
      {R"({"plugins": {"a": [{"installPath": "/x"}]}})", 1},
      {R"({"plugins": {"a": null, "b": [null, {"installPath": "/y"}]}})", 1},
      {R"({"plugins": {"a": [{"installPath": 3}], "b": [{"installPath": "/y"}]}})", 0},
      {R"({"plugins": {"a": {"installPath": "/x"}}})", 0},
      {R"({"plugins": []})", 0},
      {R"([])", 0},
      {"not json", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ScratchDir dir;
    dir.write("plugins/installed_plugins.json", c.text);
    EXPECT_EQ(pluginInstallPaths(dir.path()).size(), c.want);
  }
}

TEST(Census, MCPServersFromBothFilesOnce) {
  ScratchDir dir;
  std::string user = dir.write("home/.claude.json",
                               R"({"projects": {"/x": {"mcpServers": {"nested": {}}}},
                                   "mcpServers": {"shared": {"command": "a"}, "zulu": 1}})");
  dir.write("root1/.mcp.json", R"({"mcpServers": {"shared": {}, "alpha": {"url": "u"}}})");
  dir.write("root2/.mcp.json", R"({"mcpServers": ["not", "an object"]})");
  dir.write("root3/.mcp.json", "{broken");
  std::vector<std::string> roots = {dir.sub("root1"), "", dir.sub("root2"), dir.sub("root3"),
                                    dir.sub("root4")};
  std::vector<std::string> names;
  for (const auto& s : censusMCPServers(user, roots)) {
    names.push_back(s.Name);
    EXPECT_FALSE(s.Deferred);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "shared", "zulu"}));
}

TEST(Census, EmptyConfigurationGivesZerosAndEmptyLists) {
  ScratchDir dir;
  auto d = buildConfigCensus(dir.sub("nothing"), dir.sub("nothing/.claude.json"), {});
  EXPECT_EQ(jsonOf(d),
            R"({"globalClaudeMdTokens":0,"projectClaudeMdTokens":0,"skills":[],)"
            R"("skillListingTokens":0,"skillCount":0,"plugins":[],"pluginListingTokens":0,)"
            R"("pluginCount":0,"mcpServers":[],"mcpDeferred":false})");
}

TEST(Census, PreparedTreeInFull) {
  ScratchDir dir;
  dir.write("cfg/CLAUDE.md", std::string(4095, 'g'));
  dir.write("cfg/skills/review/SKILL.md",
            "---\nname: Code Review\ndescription: >-\n  Reviews "
            "the diff\n  for bugs\n---\n");  // 24 bytes -> 6
  dir.write("cfg/skills/bare/SKILL.md", "---\n---\n");
  dir.write("cfg/settings.json", R"({"enabledPlugins": {"tools@m": true}})");
  dir.write("cfg/plugins/installed_plugins.json",
            R"({"plugins": {"tools@m": [{"installPath": ")" + dir.sub("tp") + R"("}]}})");
  dir.write("tp/commands/fix.md", "---\ndescription: fixes it\n---\n");  // (8+3)/4 = 2
  dir.write("home/.claude.json", R"({"mcpServers": {"db": {}}})");
  dir.write("ws/CLAUDE.md", "12345678");
  dir.write("ws/.mcp.json", R"({"mcpServers": {"db": {}, "api": {}}})");
  dir.write("wt2/CLAUDE.md", "1234");
  auto d = buildConfigCensus(dir.sub("cfg"), dir.sub("home/.claude.json"),
                             {dir.sub("ws"), dir.sub("ws"), "", dir.sub("wt2")});
  EXPECT_EQ(
      jsonOf(d),
      R"({"globalClaudeMdTokens":1023,"projectClaudeMdTokens":3,"skills":[)"
      R"({"slug":"bare","name":"bare","descTokens":0},)"
      R"({"slug":"review","name":"Code Review","descTokens":6}],)"
      R"("skillListingTokens":6,"skillCount":2,"plugins":[{"name":"tools@m","listingTokens":2}],)"
      R"("pluginListingTokens":2,"pluginCount":1,"mcpServers":[{"name":"api","deferred":false},)"
      R"({"name":"db","deferred":false}],"mcpDeferred":false})");
}

TEST(Census, ThrottleFile) {
  ScratchDir dir;
  EXPECT_EQ(lastCensusAtPath(), dir.home() + "/.quorlin-teams/last-census-at");
  EXPECT_EQ(loadLastCensusAt(), platform::Time{});
  saveLastCensusAt(platform::Time{1765880000, 987654321});
  EXPECT_EQ(readText(lastCensusAtPath()), "2025-12-16T10:13:20Z");
  EXPECT_EQ(loadLastCensusAt(), (platform::Time{1765880000, 0}));
  struct stat st {};
  ASSERT_EQ(::stat(lastCensusAtPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.home() + "/.quorlin-teams").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  dir.write("home/.quorlin-teams/last-census-at", "yesterday");
  EXPECT_EQ(loadLastCensusAt(), platform::Time{});
}

}  // namespace
}  // namespace qt::reporters

namespace qt::reporters {
namespace {

using qt::testing::FakeScheduleClock;
using qt::testing::IsolatedState;

class CensusSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.env().set("CLAUDE_CONFIG_DIR", state_.path("claude"));
    state_.env().set("QUORLIN_API_URL",
                     "http://127.0.0.1:" + std::to_string(qt::testing::closedPort()));
    session_.SessionID = "dev-0123456789abcdef";
    session_.SessionToken = "QLE-ABCD-EFGH";
    session_.TaskRoot = state_.root();
  }

  size_t bufferedCensuses() {
    size_t n = 0;
    std::istringstream lines(readText(state_.stateDir() + "/buffer.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto e = pipeline::unmarshalEvent(line);
      n += e && e->Kind == "config_census";
    }
    return n;
  }

  IsolatedState state_;
  state::Session session_;
};

// A fake clock that runs an action once its time passes a mark (another process's census).
class ClockWithAction final : public ScheduleClock {
 public:
  ClockWithAction(FakeScheduleClock& inner, double at, std::function<void()> action)
      : inner_(inner), at_(at), action_(std::move(action)) {}
  platform::Time now() override { return inner_.now(); }
  double monotonicSeconds() override { return inner_.monotonicSeconds(); }
  bool sleepFor(double seconds, StopSignal& stop) override {
    bool awake = inner_.sleepFor(seconds, stop);
    if (action_ && inner_.elapsed() >= at_) std::exchange(action_, nullptr)();
    return awake;
  }

 private:
  FakeScheduleClock& inner_;
  double at_;
  std::function<void()> action_;
};

TEST_F(CensusSchedule, OneAtStartThenOneAtTheFirstCheckADayLater) {
  platform::Time start = platform::now();
  FakeScheduleClock clock(start, 30 * 3600);
  StopSignal stop;
  runConfigCensus(session_, stop, clock);
  EXPECT_EQ(bufferedCensuses(), 2u);
  // The throttle file holds the last attempt: the hourly check exactly a day after the start.
  EXPECT_EQ(loadLastCensusAt().sec, start.sec + 86400);
}

TEST_F(CensusSchedule, EveryStartSendsRegardlessOfTheThrottle) {
  platform::Time start = platform::now();
  for (int run = 0; run < 2; ++run) {
    FakeScheduleClock clock(platform::addSeconds(start, run * 600), 3000);
    StopSignal stop;
    runConfigCensus(session_, stop, clock);
  }
  EXPECT_EQ(bufferedCensuses(), 2u);
  EXPECT_EQ(loadLastCensusAt().sec, start.sec + 600);
}

TEST_F(CensusSchedule, ACensusByAnotherProcessDefersThePeriodicOne) {
  platform::Time start = platform::now();
  FakeScheduleClock fake(start, 30 * 3600);
  ClockWithAction clock(fake, 2 * 3600,
                        [&] { saveLastCensusAt(platform::addSeconds(start, 2 * 3600)); });
  StopSignal stop;
  runConfigCensus(session_, stop, clock);
  EXPECT_EQ(bufferedCensuses(), 2u);
  EXPECT_EQ(loadLastCensusAt().sec, start.sec + 26 * 3600);
}

// Each repository of one capture has its own throttle: the first one's daily census does not
// hold back the others'.
TEST_F(CensusSchedule, RepositoriesOfOneCaptureEachSendTheirDailyCensus) {
  platform::Time start = platform::now();
  for (const char* repo : {"/r/one", "/r/two"}) {
    state::Session s = session_;
    s.TaskRoot = repo;
    FakeScheduleClock clock(start, 30 * 3600);
    StopSignal stop;
    runConfigCensus(s, stop, clock, repoCensusAtPath(repo));
  }
  EXPECT_EQ(bufferedCensuses(), 4u);
  EXPECT_NE(repoCensusAtPath("/r/one"), repoCensusAtPath("/r/two"));
  EXPECT_EQ(loadLastCensusAt(repoCensusAtPath("/r/two")).sec, start.sec + 86400);
  EXPECT_EQ(loadLastCensusAt(), platform::Time{});
}

TEST_F(CensusSchedule, StopEndsTheTaskWithoutAnotherCensus) {
  auto stopCensus = startConfigCensus(session_);
  for (int i = 0; i < 500 && loadLastCensusAt() == platform::Time{}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stopCensus();
  EXPECT_EQ(bufferedCensuses(), 1u);
}

TEST_F(CensusSchedule, EventShape) {
  writeText(state_.path("claude/CLAUDE.md"), "12345678");
  pipeline::Event e = buildConfigCensusEvent(session_);
  EXPECT_EQ(e.Kind, "config_census");
  EXPECT_EQ(e.Source, "quorlin-teams");
  ASSERT_TRUE(e.Actor.has_value());
  EXPECT_EQ(e.Actor->Type, "system");
  EXPECT_EQ(e.Actor->Role, "session");
  EXPECT_FALSE(e.Provenance.has_value());
  EXPECT_EQ(e.RawPayload, "");
  EXPECT_EQ(e.Data["globalClaudeMdTokens"].asInt(), 2);
  EXPECT_EQ(e.Data["mcpDeferred"], json::Value(false));
}

}  // namespace
}  // namespace qt::reporters
