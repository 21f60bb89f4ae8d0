// The watch of the application's own program in a temporary folder: a program replaced there, or
// a library this process loaded from there, is reported once it settled and starts; one that does
// not start is tried again only after a pause, and nothing is reported for a program run from
// elsewhere.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "app/delegate/ProgramReplacementWatch.h"
#include "testing/support/Eventually.h"
#include "testing/support/TempDir.h"

namespace trelvan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A program file, put in place as a package manager does: written aside, then renamed over.
void install(const fs::path& program, const std::string& contents) {
  const auto aside = program.string() + ".new";
  testing_support::writeFile(aside, contents);
  ::chmod(aside.c_str(), 0755);
  fs::rename(aside, program);
}

// A library of the install folder loaded by this process, as the application loads the agent's
// libraries: a small shared object copied there and opened.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    replace();
    load();
  }
  ~LoadedLibrary() {
    if (handle_) ::dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // A new file at its path, as a package manager puts it there.
  void replace() {
    const auto aside = path_.string() + ".dpkg-new";
    fs::copy_file(ZV_FIXTURE_LIBRARY, aside, fs::copy_options::overwrite_existing);
    fs::rename(aside, path_);
  }
  // The file now at its path, loaded in place of the one before, as a program started anew
  // loads it.
  void load() {
    if (handle_) ::dlclose(handle_);
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }

 private:
  fs::path path_;
  void* handle_ = nullptr;
};

class ProgramReplacementWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { install(program, "the running program"); }
  void TearDown() override {
    if (watch) watch->stop();
    context.stop();
    thread.join();
  }

  // Watches the program with short times and a recorded try, whose outcome the test sets: by
  // default, the one now at the install path runs, started from there.
  void startWatch(std::optional<FileIdentity> running = std::nullopt) {
    if (watch) watch->stop();
    ProgramReplacementWatch::Options options{
        .program = program,
        .running = running.value_or(*FileIdentity::ofFile(program)),
        .startedFrom = program,
        .pollInterval = 20ms,
        .settle = 200ms,
        .firstPause = 4s,
        .longestPause = 60s,
        .trial = [this](const fs::path& tried) -> std::expected<void, std::string> {
          EXPECT_EQ(tried, program);
          {
            std::lock_guard lock(triesMutex);
            triedAt.push_back(std::chrono::steady_clock::now());
          }
          ++tries;
          if (starts) return {};
          return std::unexpected("it exited with 1");
        },
        .refusedAsReplaced =
            [this] {
              std::lock_guard lock(refusalMutex);
              return refusal;
            },
        .seen =
            [this] {
              ++seen;
              triesWhenSeen = tries.load();
            }};
    watch = ProgramReplacementWatch::start(context.get_executor(), std::move(options),
                                           [this] { ++reported; });
    ASSERT_NE(watch, nullptr);
  }

  testing_support::TempDir folder;
  const fs::path program = folder / "Trelvan";
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  std::shared_ptr<ProgramReplacementWatch> watch;
  std::atomic<int> tries = 0;
  // When each try began: a timer's effect is judged by when it came, never by what a fixed
  // sleep finds.
  std::mutex triesMutex;
  std::vector<std::chrono::steady_clock::time_point> triedAt;
  std::chrono::steady_clock::time_point tryTime(std::size_t index) {
    std::lock_guard lock(triesMutex);
    return triedAt.at(index);
  }
  std::atomic<int> reported = 0;
  std::atomic<bool> starts = true;
  // What the caller check says of this process.
  std::mutex refusalMutex;
  std::optional<std::string> refusal;
  // How often the watch told that it saw a change, and how many tries had run then.
  std::atomic<int> seen = 0;
  std::atomic<int> triesWhenSeen = -1;
};

TEST_F(ProgramReplacementWatchTest, AReplacedProgramIsReportedOnceItSettledAndStarts) {
  startWatch();
  // Written in place, the program is still the one running: nothing to report.
  testing_support::writeFile(program, "the running program, changed in place");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(tries, 0);

  const auto installed = std::chrono::steady_clock::now();
  install(program, "the new program");
  ASSERT_TRUE(testing_support::eventually([&] { return reported == 1; }));
  ASSERT_EQ(tries, 1);
  EXPECT_GE(tryTime(0) - installed, 200ms) << "tried before it settled";
  // The change was told as soon as it was seen, before it was tried.
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(triesWhenSeen, 0);
  // Once reported, the watch is done.
  install(program, "a newer program");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(tries, 1);
}

TEST_F(ProgramReplacementWatchTest, ANewProgramThatDoesNotStartIsTriedAgainOnlyAfterAPause) {
  starts = false;
  startWatch();
  install(program, "a broken program");
  // Tried again only after its pause, and again after twice the pause. (Pauses of seconds,
  // judged by when the tries came, so that a loaded machine's late wake-ups cannot make them
  // seem shorter.)
  ASSERT_TRUE(testing_support::eventually([&] { return tries == 3; }));
  EXPECT_GE(tryTime(1) - tryTime(0), 3800ms);
  EXPECT_GE(tryTime(2) - tryTime(1), 7800ms);
  EXPECT_EQ(reported, 0);

  // Another new file is tried once it settled, whatever the last one did: long before the
  // pause of 16 s that follows the third try.
  starts = true;
  install(program, "a mended program");
  ASSERT_TRUE(testing_support::eventually([&] { return reported == 1; }));
  EXPECT_EQ(tries, 4);
  const auto waited = tryTime(3) - tryTime(2);
  std::printf("the mended program was tried %lld ms after the last try\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_LT(waited, 15s) << "waited for the pause";
  // Told once, however often it was tried.
  EXPECT_EQ(seen, 1);
}

// An upgrade replaces the program and the libraries it loaded from the install folder in two
// packages, unpacked in either order, and the application may run its new program between the
// two: each run is told of whichever of its own files is replaced, until it runs the new program
// with the new libraries.
TEST_F(ProgramReplacementWatchTest, EachRunIsToldOfItsProgramOrALibraryReplacedInEitherOrder) {
  enum class Replaced { program, library, both };
  const struct {
    const char* name;
    std::vector<Replaced> steps;
  } orders[] = {
      {"the program first, its library later", {Replaced::program, Replaced::library}},
      {"the library first, the program later", {Replaced::library, Replaced::program}},
      {"both together", {Replaced::both}},
  };
  LoadedLibrary library(folder / "lib/libQelFixture.so");
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    reported = 0;
    for (const auto step : order.steps) {
      // The application runs what is in place now, and watches it.
      library.load();
      startWatch();
      const int before = reported;
      if (step != Replaced::library) install(program, "a new program");
      if (step != Replaced::program) library.replace();
      ASSERT_TRUE(testing_support::eventually([&] { return reported == before + 1; }));
    }
    // Started anew once more, it runs only new files: nothing more to tell.
    library.load();
    startWatch();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(reported, static_cast<int>(order.steps.size()));
  }
}

// An upgrade that lands while the application starts, before its watch began, is still seen.
TEST_F(ProgramReplacementWatchTest, AProgramReplacedBeforeTheWatchBeganIsReported) {
  const auto running = FileIdentity::ofFile(program);
  install(program, "the new program");
  startWatch(running);
  ASSERT_TRUE(testing_support::eventually([&] { return reported == 1; }));
  EXPECT_EQ(tries, 1);
}

// A package manager whose unpack failed puts its backup of the old program back: the path holds
// the running file again, but the kernel marks the program this process maps gone, and the
// enforcement service refuses a program so marked, so it is tried and reported all the same.
TEST_F(ProgramReplacementWatchTest, AProgramWhoseOldFileCameBackIsReported) {
  LoadedLibrary mapped(program);
  startWatch();
  const auto backup = fs::path(program.string() + ".dpkg-tmp");
  fs::create_hard_link(program, backup);
  install(program, "a new program");
  fs::rename(backup, program);
  ASSERT_TRUE(testing_support::eventually([&] { return reported == 1; }));
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(seen, 1);
}

// A system library replaced under the application is judged by the file it mapped, which the
// application itself may not read: it starts anew when its own caller check refuses it for that,
// and not otherwise.
TEST_F(ProgramReplacementWatchTest, ALibraryReplacedElsewhereCountsWhenTheCallerCheckRefusesIt) {
  testing_support::TempDir system;
  LoadedLibrary library(system / "libsystem.so");
  startWatch();
  library.replace();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tries, 0);
  EXPECT_EQ(seen, 0);

  {
    std::lock_guard lock(refusalMutex);
    refusal = "Process 1 runs code from " + (system / "libsystem.so").string() +
              ", which was removed or replaced after it was loaded";
  }
  ASSERT_TRUE(testing_support::eventually([&] { return reported == 1; }));
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(seen, 1);
}

TEST_F(ProgramReplacementWatchTest, ARemovedProgramIsNotTried) {
  startWatch();
  fs::remove(program);
  fs::create_directory(program);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tries, 0);
  EXPECT_EQ(reported, 0);
}

// A program that runs from elsewhere than the install path (a build folder) is never watched:
// what lies at the path is not its own new version.
TEST_F(ProgramReplacementWatchTest, AProgramRunFromElsewhereIsNotWatched) {
  const auto running = FileIdentity::ofThisProgram();
  ASSERT_TRUE(running);
  EXPECT_NE(FileIdentity::ofFile(program), running);
  EXPECT_EQ(
      ProgramReplacementWatch::start(
          context.get_executor(),
          {.program = program, .running = *running, .startedFrom = pathOfThisProgram()}, [] {}),
      nullptr);
  EXPECT_EQ(FileIdentity::ofFile("/proc/self/exe"), running);
  // Nor one whose running file could not be named, though started from the install path.
  EXPECT_EQ(ProgramReplacementWatch::start(context.get_executor(),
                                           {.program = program, .startedFrom = program}, [] {}),
            nullptr);
}

// The default try runs the program with "--version": it starts when it answers with its name.
TEST(ProgramReplacementTrialTest, AProgramStartsWhenItAnswersWithItsName) {
  testing_support::TempDir folder;
  const auto program = folder / "Trelvan";
  const struct {
    const char* name;
    std::string contents;
    std::optional<std::string> error;  // a part of the error, or none when it starts
  } cases[] = {
      {"answers", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'Trelvan 9.9.9'\n", std::nullopt},
      {"binds every symbol at load", "#!/bin/sh\n[ \"$LD_BIND_NOW\" = 1 ] && echo 'Trelvan 1'\n",
       std::nullopt},
      {"fails", "#!/bin/sh\necho 'undefined symbol: x' >&2\nexit 127\n",
       "it exited with 127: undefined symbol: x"},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "it ended with signal 11"},
      {"answers as another program", "#!/bin/sh\necho 'Wrenfield 1'\n",
       "it answered \"Wrenfield 1\""},
      {"is no program",
       "\x7f"
       "ELF garbage",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(program, c.contents);
    // A limit no loaded machine's start of a shell reaches; the default's ten seconds can be.
    const auto tried = ProgramReplacementWatch::startsWithVersionWithin(program, std::chrono::minutes(2));
    if (!c.error) {
      EXPECT_TRUE(tried) << tried.error();
      continue;
    }
    ASSERT_FALSE(tried);
    EXPECT_NE(tried.error().find(*c.error), std::string::npos) << tried.error();
  }
}

}  // namespace
}  // namespace trelvan
