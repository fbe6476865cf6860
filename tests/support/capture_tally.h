// Replays agent logs through the processors and sets, activity by activity, what a plain
// reading of the raw lines finds in them against the events that came out right. The reading
// of the lines shares nothing with the processors but the JSON reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qt::testing {

struct TallyRow {
  int64_t inLogs = 0;
  int64_t correct = 0;
};

// Rows by activity name, in name order.
using Tally = std::map<std::string, TallyRow>;

// Every Claude Code transcript below projectsDir (subagent files decided by name, as the
// discovery decides), each through its own processor, then let go stale.
Tally tallyClaudeTranscripts(const std::filesystem::path& projectsDir);
// Every Codex rollout below sessionsDir, each through its own processor, then let go stale.
Tally tallyCodexRollouts(const std::filesystem::path& sessionsDir);

// The rows as a text table, for the test log.
std::string formatTally(const Tally& tally);

}  // namespace qt::testing
