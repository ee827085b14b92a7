// How long the remote file manager takes to list a large directory to the
// browser. The runtime core's real session manager and tunnel with the
// runtime's file-transfer part serve a cloud-requested session to headless
// Chromium (the test cloud and signalling service, inside a private network
// namespace; needs root and Chromium, without them the program says so on
// its last line and exits 0). The home directory holds 10,000 entries
// (plain files, a third of them owned by nobody and a tenth by an id
// without a name when run as root).
//
// Figure: the page's own clock from sending "open" on "control" to the
// arrival of the last "list.result.chunk" (100 parts of 100 entries). The
// page parses every message as a client would, and does not report them to
// this process while it is timed.
//
// Floor, measured in the same run next to each listing: the handler's 100
// pauses of 2 ms between parts (std::this_thread::sleep_for, as the handler
// sleeps), plus a bare walk of the same directory: readdir, lstat of each
// entry and its owner and group names looked up once per id. The ratio of
// the medians is the figure to judge.
//
//   bench_file_manager [--runs=N] [--entries=N]   (default 15 and 10000)
//
// Last line: "file_manager: "open" of <n> entries -> last part in the
// browser median <m> ms (p95 <p> ms, <r> runs); floor median <f> ms (pauses
// <a> ms + walk <w> ms); ratio <x>; goal <= 1.5x: met|NOT met".

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "file_transfer/commands/command_handler.hpp"
#include "file_transfer/commands/listing.hpp"
#include "file_transfer/feature/feature.hpp"
#include "file_transfer/protocol/control_message.hpp"
#include "foundation/logger/logger.hpp"
#include "testing/browser/browser.hpp"
#include "testing/entry_kinds/entry_kinds.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/peer/peer.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using lumora::testing::test_cloud::RecordedRequest;

constexpr auto kDeadline = 30s;
constexpr double kGoal = 1.5;
constexpr int kPauses = 100;
constexpr auto kPause = 2ms;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class NullFileWriter final : public lumora::foundation::logger::Writer {
 public:
  NullFileWriter() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullFileWriter() override { ::close(fd_); }
  void Write(std::string_view data) override { (void)!::write(fd_, data.data(), data.size()); }

 private:
  int fd_;
};

// `n` plain files in `dir`, of mixed owners when run as root.
std::string Populate(const std::filesystem::path& dir, int n) {
  const bool root = ::geteuid() == 0;
  const std::uint32_t unnamed = lumora::testing::entry_kinds::UnnamedId();
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "entry-%05d.dat", i);
    const std::string path = (dir / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot make " + path;
    if (i % 4 == 0) (void)!::write(fd, name, 16);
    ::close(fd);
    if (!root) continue;
    if (i % 10 == 0 && unnamed != 0) {
      if (::chown(path.c_str(), unnamed, unnamed) != 0) return "cannot chown " + path;
    } else if (i % 3 == 0) {
      if (::chown(path.c_str(), 65534, 65534) != 0) return "cannot chown " + path;
    }
  }
  return {};
}

std::string UserName(uid_t uid) {
  if (uid == 0) return "root";
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (gid == 0) return "root";
  char buffer[4096];
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

// The bare walk: readdir, lstat of each entry, names once per id. The
// count of entries seen.
std::size_t Walk(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const int fd = ::dirfd(d);
  std::map<uid_t, std::string> users;
  std::map<gid_t, std::string> groups;
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!users.contains(st.st_uid)) users.emplace(st.st_uid, UserName(st.st_uid));
    if (!groups.contains(st.st_gid)) groups.emplace(st.st_gid, GroupName(st.st_gid));
    ++seen;
  }
  ::closedir(d);
  return seen;
}

struct Floor {
  double pauses_ms = 0;
  double walk_ms = 0;
};

Floor MeasureFloor(const std::string& dir, std::size_t* seen) {
  Floor f;
  auto start = Clock::now();
  for (int i = 0; i < kPauses; ++i) std::this_thread::sleep_for(kPause);
  f.pauses_ms = Ms(Clock::now() - start);
  start = Clock::now();
  *seen = Walk(dir);
  f.walk_ms = Ms(Clock::now() - start);
  return f;
}

// Where the handler's own time goes, outside the session: the listing of
// the directory, and the encoding of its parts as the handler sends them.
struct HandlerWork {
  double list_ms = 0;
  double encode_ms = 0;
  std::size_t bytes = 0;
};

HandlerWork MeasureHandlerWork(const std::string& dir) {
  namespace protocol = lumora::file_transfer::protocol;
  HandlerWork w;
  auto start = Clock::now();
  auto listing = lumora::file_transfer::commands::listDir(dir);
  w.list_ms = Ms(Clock::now() - start);
  if (!listing) return w;
  const auto& entries = listing->entries;
  const std::size_t per = lumora::file_transfer::commands::kListChunkEntries;
  start = Clock::now();
  protocol::ControlMessage reply;
  reply.Op = protocol::kOpListResultChunk;
  reply.RequestID = "w";
  reply.Path = dir;
  reply.ChunkTotal = static_cast<std::int64_t>((entries.size() + per - 1) / per);
  for (std::size_t i = 0; i * per < entries.size(); ++i) {
    reply.Entries.assign(
        entries.begin() + static_cast<std::ptrdiff_t>(i * per),
        entries.begin() + static_cast<std::ptrdiff_t>(std::min((i + 1) * per, entries.size())));
    reply.ChunkIndex = static_cast<std::int64_t>(i);
    w.bytes += protocol::Envelope(reply).dump().size();
  }
  w.encode_ms = Ms(Clock::now() - start);
  return w;
}

std::string FormValue(const RecordedRequest& r, const std::string& name) {
  auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? std::string() : it->second.front();
}

// The page's timer: sends "open" with `id` and resolves with the time to
// the last part, the parts and the entries, once the last part is in.
constexpr const char* kTimer = R"js(
window.timeOpen = (id) => new Promise((resolve) => {
  let parts = 0;
  let entries = 0;
  window.quietControl = true;
  const t0 = performance.now();
  window.onControlEnvelope = (e) => {
    const m = e && e.type === 'file-transfer' ? e.message : null;
    if (!m || m.id !== id || (m.op !== 'list.result.chunk' && m.op !== 'list.result')) return;
    parts += 1;
    entries += (m.entries || []).length;
    if (m.op === 'list.result' || (m.chunkIndex || 0) === m.chunkTotal - 1) {
      const ms = performance.now() - t0;
      window.onControlEnvelope = null;
      window.quietControl = false;
      resolve({ ms, parts, entries });
    }
  };
  sendControl({ type: 'file-transfer', message: { op: 'command', id, cmd: 'open' } });
}), true
)js";

int Fail(const std::string& why) {
  std::printf("file_manager: FAILED (%s)\n", why.c_str());
  return 1;
}

int Run(int runs, int entries) {
  lumora::testing::test_support::TempDir home("lumora-file-manager-bench-");
  if (!home.ok()) return Fail("no temporary directory");
  const std::string home_path = std::filesystem::canonical(home.path()).string();
  if (std::string e = Populate(home.path(), entries); !e.empty()) return Fail(e);
  // The file manager starts in $HOME when the first file-transfer message
  // makes it; the browser keeps its own files elsewhere.
  lumora::testing::test_support::TempDir browser_dirs("lumora-file-manager-bench-browser-");
  lumora::testing::test_support::ScopedEnv env("HOME", home_path.c_str());
  env.Set("XDG_CONFIG_HOME", browser_dirs.File("config").c_str());
  env.Set("XDG_CACHE_HOME", browser_dirs.File("cache").c_str());

  lumora::testing::session_harness::SessionHarnessOptions options;
  options.application_code = "B1";
  options.features.FileTransfer = lumora::file_transfer::feature::Factory(
      &lumora::file_transfer::commands::NewCommandHandler,
      lumora::testing::test_executors::TestExecutors::Get().blocking());
  auto harness = lumora::testing::session_harness::SessionHarness::Start(std::move(options));
  if (!harness) return Fail(harness.error().message());
  auto h = std::move(harness).value();
  h->List({lumora::testing::session_harness::ConnectionRecord(
      51, "request", "webrtc", R"({"userCapabilities":{"file-transfer":true}})")});
  h->Poll();
  const auto puts = h->cloud().Requests("PUT", "/connections/51");
  if (puts.size() != 1) return Fail("the device did not answer the session request");
  const json room = json::parse(FormValue(puts[0], "data"), nullptr, false);
  if (!room.is_object() || !room.contains("room")) return Fail("no room in the device's answer");
  lumora::testing::browser::BrowserOptions browser_options;
  browser_options.deadline = 10min;
  if (auto opened = h->OpenPage("tunnel_session.html", h->JoinParams(room), browser_options); !opened)
    return Fail("the page: " + opened.error().message());
  if (!h->browser().WaitForEvent("open", kDeadline)) return Fail("the control channel did not open");
  if (!h->browser().Evaluate(kTimer)) return Fail("the page's timer");

  std::vector<double> listed, floors, pauses, walks;
  std::printf("run: open -> last part (ms)   floor = pauses + walk (ms)\n");
  for (int i = -2; i < runs; ++i) {
    const std::string id = "r" + std::to_string(i + 2);
    auto r = h->browser().Evaluate("timeOpen(" + json(id).dump() + ")", kDeadline);
    if (!r) return Fail("run " + id + ": " + r.error().message());
    if (r->value("entries", 0) != entries)
      return Fail("run " + id + ": " + std::to_string(r->value("entries", 0)) + " entries listed");
    std::size_t seen = 0;
    const Floor f = MeasureFloor(home_path, &seen);
    if (seen != static_cast<std::size_t>(entries)) return Fail("the walk saw " + std::to_string(seen));
    if (i < 0) continue;  // warm-up
    const double ms = r->value("ms", 0.0);
    std::printf("%3d: %8.1f (%d parts)   %8.1f = %6.1f + %5.1f\n", i + 1, ms, r->value("parts", 0),
                f.pauses_ms + f.walk_ms, f.pauses_ms, f.walk_ms);
    listed.push_back(ms);
    floors.push_back(f.pauses_ms + f.walk_ms);
    pauses.push_back(f.pauses_ms);
    walks.push_back(f.walk_ms);
  }
  std::vector<double> list_ms, encode_ms;
  std::size_t bytes = 0;
  for (int i = 0; i < 5; ++i) {
    const HandlerWork w = MeasureHandlerWork(home_path);
    list_ms.push_back(w.list_ms);
    encode_ms.push_back(w.encode_ms);
    bytes = w.bytes;
  }
  std::printf(
      "the handler's own work, outside the session (median of 5): listDir %.1f ms, encoding the parts "
      "%.1f ms (%zu bytes of JSON)\n",
      Median(list_ms), Median(encode_ms), bytes);
  const double median = Median(listed);
  const double floor = Median(floors);
  const double ratio = floor > 0 ? median / floor : 0;
  std::printf(
      "file_manager: \"open\" of %d entries -> last part in the browser median %.1f ms (p95 %.1f ms, %d "
      "runs); "
      "floor median %.1f ms (pauses %.1f ms + walk %.1f ms); ratio %.2fx; goal <= %.1fx: %s\n",
      entries, median, lumora::bench::Percentile(listed, 0.95), runs, floor, Median(pauses), Median(walks),
      ratio, kGoal, ratio <= kGoal ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::EnterTestNetwork()) {
    std::printf("file_manager: skipped (%s)\n", lumora::testing::netns::TestNetworkProblem().c_str());
    return 0;
  }
  if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) {
    std::printf("file_manager: skipped (%s)\n", why.c_str());
    return 0;
  }
  lumora::testing::test_support::InitLogger();
  lumora::foundation::logger::SetSilent(true);
  lumora::tunnel::peer::SetDiagnosticWriters(std::make_shared<NullFileWriter>(),
                                             std::make_shared<NullFileWriter>());
  const int runs = static_cast<int>(std::max(1L, lumora::bench::Option(argc, argv, "runs", 15)));
  const int entries = static_cast<int>(std::max(1L, lumora::bench::Option(argc, argv, "entries", 10000)));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(runs, entries);
}
