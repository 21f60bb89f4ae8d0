// The file scan inventory of the running zvfileinventoryd against its baseline, in the same run,
// rounds alternating so that a noisy machine hurts both alike:
//
// 1. A tree of files in folders (sizes 0.5 to 32 KiB, spread evenly on a log scale, fixed seed),
//    named by the scan's file specification; a reporting specification matches one marker file,
//    and the marker's spooled report ends the run. The daemon is asked over its service, as the
//    core daemon asks it, with a fresh file hash database (first scan) and again (unchanged
//    rescan: nothing is hashed). The baseline walks the same tree the same way (fts, physical,
//    no change of folder, entries by name) and hashes every file with the same provider and
//    reads, without database or events. Both single-threaded, on a warm page cache (one untimed
//    pass first). The ratio is the daemon's files per second over the baseline's.
// 2. The same with all five hash algorithms.
// 3. The daemon's peak resident memory: after a scan of a tenth of the tree and after a scan of
//    all of it (bytes per added file), after a third scan, and after a scan that meets a 4 GiB
//    file as well.
// 4. Resource discovery's lookup of 1,000 hashes in the database of the whole tree, in chunks of
//    bound values, against the same hashes looked up one bound query at a time on the same
//    connection.
// 5. One folder of empty files, every one reported, with a tenth and with all of the given number
//    of files (10,000 and 100,000 by default): the time from the request to the report in the
//    spool and the daemon's peak resident memory over its resident memory before the scan, each
//    per file, so that a cost growing faster than the files shows as a ratio above 1. The daemon
//    has answered one small scan first, so that what it loads once is not counted per file. The
//    signing tool, which the daemon runs on the report after the walk, holds the report as a tree
//    while it signs: its peak for signing the report again is shown beside it.
//
//   fileinventory_bench [files, default 100000] [rounds, default 3] [folder, default 100000]
//                       [--one-folder: only 5]
#include <fcntl.h>
#include <fts.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/FileInventoryXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/HashAlgorithmProvider.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/LoadAverage.h"
#include "bench/support/Series.h"
#include "fileinventory/database/FileHashDatabase.h"
#include "platform/log/LogSystem.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace std::chrono_literals;

constexpr const char* kAgentId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* kPlatformId = "0C1F3E55-7A2B-4D8E-9F60-123456789ABC";
constexpr const char* kPolicy = "9A3E5C1D-0B7F-4E2A-8C6D-1F2E3D4C5B6A";
constexpr int kFilesPerFolder = 10;

// A field of the process's status in KiB ("VmHWM:", the peak, or "VmRSS:", the current).
long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

long peakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

void writeRootOwned(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  ::chmod(file.c_str(), 0644);
}

std::string specification(const std::string& id, const fs::path& folder,
                          const std::string& fileSpec) {
  return R"(<FileSpecificationFilterContract xmlns="http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/" xmlns:sdcac="http://schemas.velmora.com/dc/Agent/ClientItems/"><sdcac:ItemId>)" +
         id + "</sdcac:ItemId><sdcac:Name>bench</sdcac:Name><FilePath>" + folder.string() +
         "</FilePath><FileSpec>" + fileSpec +
         "</FileSpec><IncludeSubdirectories>true</IncludeSubdirectories>"
         "</FileSpecificationFilterContract>";
}

int byName(const FTSENT** a, const FTSENT** b) {
  return std::strcmp((*a)->fts_name, (*b)->fts_name);
}

// The baseline: the scan's walk and hashing, nothing else. The number of files hashed.
std::size_t hashTree(const fs::path& tree, const HashAlgorithmProvider& provider) {
  std::string text = tree.string();
  char* roots[] = {text.data(), nullptr};
  FTS* fts = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, byName);
  std::size_t files = 0;
  while (FTSENT* entry = ::fts_read(fts)) {
    if (entry->fts_info != FTS_F) continue;
    if (!provider.allHashesOfFile(entry->fts_path).empty()) ++files;
  }
  ::fts_close(fts);
  return files;
}

class Bench {
 public:
  // The system root must be set before anything of the agent's libraries reads it.
  Bench(const testing_support::TempDir& root) : root_(root) {
    agent_ =
        platform::SystemRoot::under(root_.path(), Constants::Directory::defaultAgentDirectoryPath);
    testing_support::AgentCertificates::create(agent_ / "Certificates", kAgentId);
    const auto tool = platform::SystemRoot::under(root_.path(), Constants::File::xmlSecTool);
    fs::create_directories(tool.parent_path());
    fs::copy_file(ZV_XMLSECTOOL, tool);
    writeRootOwned(root_.path() / "etc/velmora/trusted-programs",
                   fs::read_symlink("/proc/self/exe").string() + "\n");
    tree_ = fs::canonical(root_.path()) / "srv/tree";
  }

  const fs::path& tree() const { return tree_; }
  std::size_t treeFiles() const { return treeFiles_; }

  void configure(const std::vector<HashAlgorithm>& algorithms) {
    std::string ids;
    for (const auto& algorithm : algorithms)
      ids += (ids.empty() ? "\"" : ", \"") + algorithm.uuid().uuidString() + "\"";
    std::ofstream(agent_ / "agentconfiguration.json")
        << R"({"agentId": ")" << kAgentId << R"(", "platformId": ")" << kPlatformId
        << R"(", "baseUrl": "https://bench.example", "inventoryHashAlgorithmIds": [)" << ids
        << "]}";
  }

  // A daemon with an empty file hash database, serving.
  std::unique_ptr<testing_support::ChildProcess> startDaemon() {
    fs::remove_all(agent_ / "FileInventory");
    const auto socket =
        root_.path() / ("var/run/velmora/" + MachServiceName::fileInventory().rawValue);
    fs::remove(socket);  // left by the daemon of the round before
    auto daemon = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_ZVFILEINVENTORYD},
        std::vector<std::string>{"ZV_ROOT=" + root_.path().string()});
    for (int attempt = 0; attempt < 2000 && !fs::exists(socket); ++attempt)
      std::this_thread::sleep_for(10ms);
    return daemon;
  }

  // Seconds from the request to the marker's report in the spool; negative when none came.
  double scan(const fs::path& folder) { return scan(std::vector{folder}); }
  double scan(const std::vector<fs::path>& folders) { return scan(folders, tree_, "marker.dat"); }
  // The same with another reporting specification: its folder and file names.
  double scan(const std::vector<fs::path>& folders, const fs::path& reportFolder,
              const std::string& reportNames) {
    const auto before = spooled();
    const auto started = bench::Clock::now();
    const auto service =
        RemoteXPCService<FileInventoryXPCProtocol>::connect(MachServiceName::fileInventory());
    service.withService([&](auto& proxy) {
      std::vector<std::string> specifications;
      for (const auto& folder : folders)
        specifications.push_back(specification(kPolicy, folder, "*.dat"));
      proxy.call(&FileInventoryXPCProtocol::fileScanInventory, *Uuid::parse(kPolicy),
                 specifications,
                 std::vector<std::string>{specification("B0000000-0000-4000-8000-0000000000A1",
                                                        reportFolder, reportNames)});
      return XPCResult<void>();
    });
    const auto taken = service
                           .withValueCompletion<std::string>([](auto& proxy, auto completion) {
                             proxy.call(&FileInventoryXPCProtocol::reportVersion, completion);
                           })
                           .get();
    if (!taken) {
      std::printf("the daemon did not take the scan: %s\n", taken.error().description.c_str());
      return -1;
    }
    const auto deadline = started + 30min;
    while (spooled() == before) {
      if (bench::Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration<double>(bench::Clock::now() - started).count();
  }

  // A folder of empty files, named so that they sort as they were made.
  fs::path makeFolder(std::size_t files) {
    const auto folder = tree_.parent_path() / ("folder-" + std::to_string(files));
    fs::create_directories(folder);
    char name[32];
    for (std::size_t file = 0; file < files; ++file) {
      std::snprintf(name, sizeof name, "f%07zu.dat", file);
      std::ofstream(folder / name);
    }
    return folder;
  }

  // The largest event in the spool, and its size in bytes.
  std::pair<fs::path, std::uintmax_t> largestEvent() const {
    std::pair<fs::path, std::uintmax_t> largest;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(agent_ / "Transfer/Ready", error))
      if (entry.file_size() > largest.second) largest = {entry.path(), entry.file_size()};
    return largest;
  }

  // The signing tool's peak resident memory in KiB while it signs the event again, as the
  // daemon has it do; -1 when it did not sign.
  long signingToolPeakKiB(const fs::path& event) const {
    const auto tool = platform::SystemRoot::under(root_.path(), Constants::File::xmlSecTool);
    const auto keys = (agent_ / "Certificates/SelfSigned.pem").string() + "," +
                      (agent_ / "Certificates/SelfSigned.cer").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execl(tool.c_str(), tool.c_str(), "sign", "--privkey", keys.c_str(), event.c_str(),
              nullptr);
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      return -1;
    return usage.ru_maxrss;
  }

  std::size_t spooled() const {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(agent_ / "Transfer/Ready", error))
      count += entry.path().string().ends_with(".evt.xml") ? 1 : 0;
    return count;
  }

  void makeTree(int files) {
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> logSize(std::log(512.0), std::log(32768.0));
    const std::string bytes(32768, 'x');
    const int folders = std::max(1, files / kFilesPerFolder);
    const int perTop = std::max(1, static_cast<int>(std::sqrt(folders)));
    char name[64];
    for (int folder = 0; folder < folders; ++folder) {
      std::snprintf(name, sizeof name, "d%03d/s%03d", folder / perTop, folder % perTop);
      const auto path = tree_ / name;
      fs::create_directories(path);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        std::string contents = bytes.substr(0, static_cast<std::size_t>(std::exp(logSize(random))));
        std::snprintf(name, sizeof name, "f%d-%d.dat", folder, file);
        contents.replace(0, std::min<std::size_t>(contents.size(), std::strlen(name)), name);
        std::ofstream(path / name, std::ios::binary) << contents;
        ++treeFiles_;
      }
    }
    std::ofstream(tree_ / "d000/marker.dat") << "marker";
    ++treeFiles_;
  }

 private:
  const testing_support::TempDir& root_;
  fs::path agent_;
  fs::path tree_;
  std::size_t treeFiles_ = 0;
};

struct Ratios {
  bench::Series first, rescan;
};

Ratios compare(Bench& bench, const std::vector<HashAlgorithm>& algorithms, int rounds) {
  bench.configure(algorithms);
  const HashAlgorithmProvider provider(algorithms);
  // One untimed pass each: the page cache, and the daemon's own pages.
  hashTree(bench.tree(), provider);
  {
    auto daemon = bench.startDaemon();
    bench.scan(bench.tree());
    daemon->kill(SIGTERM);
    daemon->wait();
  }
  Ratios ratios;
  for (int round = 0; round < rounds; ++round) {
    std::size_t hashed = 0;
    const double baseline = bench::secondsOf([&] { hashed = hashTree(bench.tree(), provider); });
    auto daemon = bench.startDaemon();
    const double first = bench.scan(bench.tree());
    const double rescan = bench.scan(bench.tree());
    daemon->kill(SIGTERM);
    daemon->wait();
    if (first < 0 || rescan < 0 || hashed != bench.treeFiles()) {
      std::printf("round %d failed: first %.3f s, rescan %.3f s, %zu of %zu files hashed\n%s\n",
                  round + 1, first, rescan, hashed, bench.treeFiles(),
                  daemon->standardError().c_str());
      continue;
    }
    ratios.first.add(baseline / first);
    ratios.rescan.add(baseline / rescan);
    std::printf(
        "  round %d: baseline %.2f s (%.0f files/s), first scan %.2f s (%.0f files/s), rescan %.2f "
        "s (%.0f files/s)\n",
        round + 1, baseline, static_cast<double>(hashed) / baseline, first,
        static_cast<double>(hashed) / first, rescan, static_cast<double>(hashed) / rescan);
  }
  return ratios;
}

struct FolderScan {
  std::size_t files = 0;
  double seconds = -1;
  long idleKiB = 0, peakKiB = 0, toolPeakKiB = 0;
  std::uintmax_t eventBytes = 0;

  double microsecondsPerFile() const { return seconds * 1e6 / static_cast<double>(files); }
  double bytesPerFile() const {
    return static_cast<double>(peakKiB - idleKiB) * 1024.0 / static_cast<double>(files);
  }
};

// One folder of empty files scanned by a fresh daemon with an empty database, every file
// reported.
FolderScan scanOneFolder(Bench& bench, std::size_t files) {
  FolderScan run{.files = files};
  const auto warmUp = bench.makeFolder(10);
  const auto folder = bench.makeFolder(files);
  auto daemon = bench.startDaemon();
  bench.scan({warmUp}, warmUp, "*.dat");
  run.idleKiB = statusKiB(daemon->pid(), "VmRSS:");
  run.seconds = bench.scan({folder}, folder, "*.dat");
  run.peakKiB = peakResidentKiB(daemon->pid());
  const auto [event, bytes] = bench.largestEvent();
  run.eventBytes = bytes;
  daemon->kill(SIGTERM);
  daemon->wait();
  run.toolPeakKiB = bench.signingToolPeakKiB(event);
  fs::remove_all(folder);
  fs::remove_all(warmUp);
  std::printf(
      "  one folder of %zu empty files: %.2f s (%.1f us per file); resident %ld KiB before, peak "
      "%ld KiB (%.0f bytes per file); report %.1f MB, which the signing tool signs with a peak "
      "of %ld KiB (%.0f bytes per file)\n",
      files, run.seconds, run.microsecondsPerFile(), run.idleKiB, run.peakKiB, run.bytesPerFile(),
      static_cast<double>(run.eventBytes) / 1e6, run.toolPeakKiB,
      static_cast<double>(run.toolPeakKiB) * 1024.0 / static_cast<double>(files));
  return run;
}

// Per file, the larger folder over the smaller: 1 when the cost grows as the files do.
void compareFolders(Bench& bench, std::size_t files) {
  bench.configure({HashAlgorithm::sha256()});
  std::printf("one folder (SHA-256):\n");
  const auto small = scanOneFolder(bench, files / 10);
  const auto large = scanOneFolder(bench, files);
  if (small.seconds <= 0 || large.seconds <= 0) {
    std::printf("one folder: a scan sent no report\n");
    return;
  }
  std::printf(
      "one folder, %zu files over %zu, per file: time %.2f, peak memory %.2f (as resident "
      "totals: %.2f)\n",
      large.files, small.files, large.microsecondsPerFile() / small.microsecondsPerFile(),
      large.bytesPerFile() / small.bytesPerFile(),
      (static_cast<double>(large.peakKiB) / static_cast<double>(large.files)) /
          (static_cast<double>(small.peakKiB) / static_cast<double>(small.files)));
}

void printRatios(const char* what, const Ratios& ratios) {
  if (ratios.first.empty()) return;
  std::printf("%s: first scan %.2f min, %.2f median; unchanged rescan %.2f min, %.2f median\n",
              what, ratios.first.min(), ratios.first.median(), ratios.rescan.min(),
              ratios.rescan.median());
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "fileinventory_bench",
      "The running file inventory daemon's file scan against walking and hashing the same tree "
      "alone, first scan and unchanged rescan, and the daemon's peak memory.",
      {{"files", "files in the tree", 100000, kFilesPerFolder},
       {"rounds", "rounds of each", 3},
       {"folder", "files in the larger single folder; the smaller holds a tenth", 100000, 10}},
      {{"--one-folder", "time only the two single folders"}});
  const int files = static_cast<int>(arguments.numbers[0]);
  const int rounds = static_cast<int>(arguments.numbers[1]);
  const auto folderFiles = static_cast<std::size_t>(arguments.numbers[2]);
  const testing_support::TempDir root("fileinventory-bench");
  ::setenv("ZV_ROOT", root.path().c_str(), 1);
  platform::LogSystem::setUpProgram({.programName = "fileinventory_bench"});
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("load average at start: %s\n", bench::loadAverage().c_str());
  Bench bench(root);
  if (arguments.has("--one-folder")) {
    compareFolders(bench, folderFiles);
    std::printf("load average at end: %s\n", bench::loadAverage().c_str());
    return 0;
  }
  bench.makeTree(files);
  std::printf("tree: %zu files in %d folders\n", bench.treeFiles(), files / kFilesPerFolder);

  std::printf("SHA-256 (files per second, daemon over baseline):\n");
  const auto sha256 = compare(bench, {HashAlgorithm::sha256()}, rounds);
  std::printf("all five algorithms:\n");
  const auto all = compare(bench, HashAlgorithm::allCases(), rounds);
  printRatios("SHA-256", sha256);
  printRatios("all five", all);

  // Memory: a tenth of the tree (its first top folders), then all of it, a third scan, and a
  // 4 GiB file.
  bench.configure({HashAlgorithm::sha256()});
  auto tenth = bench.startDaemon();
  std::vector<fs::path> tenthFolders;
  for (const auto& entry : fs::directory_iterator(bench.tree()))
    if (entry.is_directory()) tenthFolders.push_back(entry.path());
  std::sort(tenthFolders.begin(), tenthFolders.end());
  tenthFolders.resize(std::max<std::size_t>(1, tenthFolders.size() / 10));
  std::size_t tenthFiles = 0;
  for (const auto& folder : tenthFolders)
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      tenthFiles += entry.is_regular_file() ? 1 : 0;
  bench.scan(tenthFolders);
  const long small = peakResidentKiB(tenth->pid());
  tenth->kill(SIGTERM);
  tenth->wait();
  auto whole = bench.startDaemon();
  bench.scan(bench.tree());
  const long large = peakResidentKiB(whole->pid());
  bench.scan(bench.tree());
  bench.scan(bench.tree());
  const long third = peakResidentKiB(whole->pid());
  { std::ofstream big(bench.tree() / "d000/big.dat"); }
  fs::resize_file(bench.tree() / "d000/big.dat", 4ull << 30);
  const double bigScan = bench.scan(bench.tree());
  const long withBig = peakResidentKiB(whole->pid());
  whole->kill(SIGTERM);
  whole->wait();
  fs::remove(bench.tree() / "d000/big.dat");

  // The lookup of a discovery job's 1,000 hashes, on the database the scans left in the agent
  // directory of the root.
  auto database = fileinventory::FileHashDatabase::open(
      *Uuid::parse(kPlatformId), "bench.example",
      platform::SystemRoot::under(root.path(), Constants::Directory::defaultAgentDirectoryPath));
  std::vector<std::string> wanted;
  if (database) {
    const auto items = (*database)->allFiles();
    for (std::size_t i = 0; items && i < items->size() && wanted.size() < 1000; i += 97) {
      // Held by name: a range over the inside of a temporary would outlive it.
      const auto hashes = (*database)->hashes((*items)[i]);
      if (!hashes) continue;
      for (const auto& hash : *hashes) wanted.push_back(hash.hashBase64);
    }
  }
  bench::Series lookupRatios;
  for (int round = 0; database && !wanted.empty() && round < 5; ++round) {
    std::size_t together = 0, oneByOne = 0;
    const double chunked =
        bench::secondsOf([&] { together = (*database)->fileItems(wanted)->size(); });
    const double single = bench::secondsOf([&] {
      for (const auto& hash : wanted) oneByOne += (*database)->fileItems({hash})->size();
    });
    if (together == oneByOne) lookupRatios.add(single / chunked);
  }
  const double added = static_cast<double>(bench.treeFiles() - tenthFiles);
  std::printf(
      "daemon peak resident memory: %ld KiB after %zu files, %ld KiB after %zu files (%.0f bytes "
      "per added file); after a third scan %ld KiB (%+ld KiB); after a scan with a 4 GiB file "
      "(%.1f s) %ld KiB (%+ld KiB)\n",
      small, tenthFiles, large, bench.treeFiles(), (large - small) * 1024.0 / added, third,
      third - large, bigScan, withBig, withBig - third);
  if (!lookupRatios.empty())
    std::printf(
        "lookup of %zu hashes at once over one bound query per hash: %.1fx faster min, %.1fx "
        "median\n",
        wanted.size(), lookupRatios.min(), lookupRatios.median());
  compareFolders(bench, folderFiles);
  std::printf("load average at end: %s\n", bench::loadAverage().c_str());
  return sha256.first.empty() ? 1 : 0;
}
