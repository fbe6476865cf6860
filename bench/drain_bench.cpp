// The backlog drain as a user meets it: the real `quorlin-teams claude-watch` reads a backlog of
// real-shaped Claude Code transcripts (copies of the sample transcripts, their times moved to
// now) into its signed buffer and delivers it to a real `quorlin-ingest` on loopback with a
// SQLite store. Reports MB/s of transcript, delivered events/s, the capture's CPU per delivered
// event and its peak RSS, and the service's CPU per event. Where /proc shows it (Linux), also the
// CPU per event of the capture's reading thread alone (its main thread: read, redact, normalize,
// sign, append), which bounds the drain's rate on a machine with cores to spare.
//
// QT_DRAIN_MB sets the backlog's size (default 100). With QT_DRAIN_BASELINE naming a directory
// that holds another build's quorlin-teams and quorlin-ingest, the same drain runs with them as
// "build:1", so that one run gives both figures and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/signing.h"
#include "platform/clock.h"
#include "sample_lines.h"
#include "server/event_store.h"
#include "support/run_binary.h"
#include "support/watch_fixture.h"

extern char** environ;

namespace qt {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeText;

constexpr const char* kKey = "QLE-DRAN-KEYS";

struct Binaries {
  std::string capture;
  std::string ingest;
};

std::optional<Binaries> binariesFor(int which) {
  if (which == 0) return Binaries{QT_BINARY, QT_INGEST_BINARY};
  const char* dir = std::getenv("QT_DRAIN_BASELINE");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return Binaries{std::string(dir) + "/quorlin-teams", std::string(dir) + "/quorlin-ingest"};
}

int64_t backlogBytes() {
  const char* mb = std::getenv("QT_DRAIN_MB");
  int64_t n = mb != nullptr ? std::atoll(mb) : 0;
  return (n > 0 ? n : 100) * 1000 * 1000;
}

// A child process with its standard output and error in a file; its resource use is taken when it
// ends.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& errPath) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    for (const char* drop : {"QUORLIN_BUFFER_PATH", "QUORLIN_DEBUG", "QUORLIN_TEAMS_API_URL",
                             "QUORLIN_TEAMS_INGEST_PATH", "GIT_DIR", "GIT_WORK_TREE"}) {
      vars.erase(drop);
    }
    std::vector<std::string> envText;
    for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(err, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() { (void)stop(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // CPU seconds of the child's main thread so far, where /proc shows them.
  std::optional<double> mainThreadCpuSeconds() const {
    const std::string text =
        readText("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the command's closing parenthesis: state, then fields 4 on; utime and stime are
    // fields 14 and 15, in clock ticks.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    if (!fields) return std::nullopt;
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  bool running() {
    if (pid_ <= 0) return false;
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  // Sends the signal, waits for the end and returns the child's resource use.
  rusage stop(int sig) {
    rusage use{};
    if (pid_ <= 0) return use;
    ::kill(pid_, sig);
    int status = 0;
    ::wait4(pid_, &status, 0, &use);
    pid_ = -1;
    return use;
  }

 private:
  pid_t pid_ = -1;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double cpuSeconds(const rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Sandbox {
  TempDir tmp;
  std::string root = testing::realDir(tmp);
  std::string repo = root + "/repo";
  std::string state = root + "/state";
  std::string projects = root + "/claude/projects";
  int64_t bytes = 0;

  explicit Sandbox(int64_t want) {
    for (const auto& d : {repo, state, projects, root + "/home", root + "/codex/sessions"}) {
      fs::create_directories(d);
    }
    (void)testing::runBinary("/usr/bin/env", {"git", "-C", repo, "init", "-q"});
    auto samples = bench::sampleTranscripts(repo);
    // Copies of the samples up to the size wanted (none when there are no samples to copy).
    for (int copy = 0; !samples.empty() && bytes < want; ++copy) {
      for (size_t i = 0; i < samples.size(); ++i) {
        writeText(projects + "/-c" + std::to_string(copy) + "/" + std::to_string(i) + ".jsonl",
                  samples[i]);
        bytes += static_cast<int64_t>(samples[i].size());
      }
    }
    ScopedEnv env("QUORLIN_STATE_DIR", state);
    (void)pipeline::generateSessionKeypair();
  }

  std::map<std::string, std::string> env(const std::string& apiURL) const {
    return {{"HOME", root + "/home"},          {"CLAUDE_CONFIG_DIR", root + "/claude"},
            {"CODEX_HOME", root + "/codex"},   {"QUORLIN_STATE_DIR", state},
            {"QUORLIN_TEAMS_WATCH_DIR", repo}, {"QUORLIN_TEAMS_TOKEN", kKey},
            {"QUORLIN_API_URL", apiURL}};
  }
  int64_t bufferLines() const {
    std::ifstream in(state + "/buffer.jsonl");
    int64_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
  }
  // The watcher has read the whole backlog (a poll ended with every byte consumed) and the
  // service has answered every buffered line.
  bool drained() const {
    auto watcher = json::parse(readText(state + "/claude-watcher.json"));
    if (!watcher || (*watcher)["bytesConsumed"].asInt() < bytes) return false;
    auto cursor = json::parse(readText(state + "/buffer-cursor.json"));
    std::error_code ec;
    auto size = fs::file_size(state + "/buffer.jsonl", ec);
    return cursor && !ec && (*cursor)["offset"].asInt() == static_cast<int64_t>(size);
  }
};

int listeningPort(const std::string& errPath) {
  static constexpr std::string_view kListening = "listening on http://127.0.0.1:";
  std::string text = readText(errPath);
  size_t at = text.find(kListening);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + kListening.size());
}

void BM_DrainEndToEnd(benchmark::State& st) {
  auto bins = binariesFor(static_cast<int>(st.range(0)));
  if (!bins) return st.SkipWithError("QT_DRAIN_BASELINE is not set: no baseline build to run");
  if (std::error_code missing; !fs::is_directory(bench::sampleTranscriptsDir(), missing)) {
    return st.SkipWithError("no sample transcripts under QT_SAMPLES_DIR");
  }
  double mbps = 0, eventsPerSec = 0, cpuPerEvent = 0, serverCpuPerEvent = 0, rss = 0;
  std::optional<double> readerCpuPerEvent;
  for (auto _ : st) {
    st.PauseTiming();
    Sandbox box(backlogBytes());
    if (box.bytes == 0) return st.SkipWithError("no sample transcripts under QT_SAMPLES_DIR");
    std::string ingestErr = box.root + "/ingest.err";
    Child ingest(
        {bins->ingest, "serve", "--port", "0", "--db", box.root + "/ingest.db", "--api-key", kKey},
        {}, ingestErr);
    if (!waitFor([&] { return listeningPort(ingestErr) > 0; }, std::chrono::seconds(20))) {
      std::fprintf(stderr, "%s", readText(ingestErr).c_str());
      return st.SkipWithError("the ingest service did not start");
    }
    std::string url = "http://127.0.0.1:" + std::to_string(listeningPort(ingestErr));
    st.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    Child watcher({bins->capture, "claude-watch"}, box.env(url), box.root + "/watch.err");
    bool done = waitFor([&] { return box.drained(); }, std::chrono::seconds(600));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Events held back for a quiet period (a subagent's last message) come later; the rates
    // count what the drain delivered.
    int64_t delivered = box.bufferLines();
    st.PauseTiming();
    std::optional<double> reader = watcher.mainThreadCpuSeconds();
    rusage capture = watcher.stop(SIGINT);
    rusage service = ingest.stop(SIGTERM);
    if (!done) {
      std::fprintf(stderr, "%s", readText(box.root + "/watch.err").c_str());
      return st.SkipWithError("the backlog was not delivered");
    }
    int64_t events = box.bufferLines();
    auto store = server::EventStore::openReadOnly(box.root + "/ingest.db");
    auto stored = store ? (*store)->total() : Result<int64_t>(Error(ErrorKind::kIo, "no store"));
    if (!stored || *stored != events) {
      return st.SkipWithError("the service does not hold every buffered event once");
    }
    mbps = static_cast<double>(box.bytes) / 1e6 / wall;
    eventsPerSec = static_cast<double>(delivered) / wall;
    cpuPerEvent = cpuSeconds(capture) * 1e6 / static_cast<double>(events);
    serverCpuPerEvent = cpuSeconds(service) * 1e6 / static_cast<double>(events);
    rss = static_cast<double>(capture.ru_maxrss) / 1024.0;
    if (reader) readerCpuPerEvent = *reader * 1e6 / static_cast<double>(events);
    st.counters["events"] = static_cast<double>(events);
    st.ResumeTiming();
  }
  st.counters["MB_per_s"] = mbps;
  st.counters["events_per_s"] = eventsPerSec;
  st.counters["cpu_us_per_event"] = cpuPerEvent;
  st.counters["ingest_cpu_us_per_event"] = serverCpuPerEvent;
  st.counters["rss_MiB"] = rss;
  if (readerCpuPerEvent) st.counters["reader_cpu_us_per_event"] = *readerCpuPerEvent;
}
BENCHMARK(BM_DrainEndToEnd)
    ->ArgName("build")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace qt
