// Measures the service transport against its floor, a raw local-socket echo of the same sizes
// that receives as the service does (each read with its writer's credentials, checked against
// the connection's process), in the same run: round trips per second and latency (median, 99th
// percentile) of a small call, and throughput of a 6176-byte payload. Rounds alternate between
// the two; each ratio is taken per round (min and median over the rounds). The program starts
// itself a second time as the server, inside a temporary system root whose trusted-programs file
// names it.
//
//   ipc_bench [round trips per round] [rounds]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/config/xpc/RemoteXPCService.h"
#include "base/config/xpc/XPCService.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/xpc/XpcCoder.h"

namespace {

// Name shared by both processes: serve registers the service under it and measureXpc connects to
// it.
constexpr const char* kService = "com.velmora.ipcbench";
constexpr std::size_t kSmall = 16;
constexpr std::size_t kDecisionBuffer = 6176;

class BenchProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "BenchProtocol";
  // Ties the method name to the member pointer that measureXpc hands to proxy.call, so the string
  // and the pointer must keep referring to the same method.
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("echoData:with:", &BenchProtocol::echoData);
  }
  virtual ~BenchProtocol() = default;
  virtual void echoData(platform::XpcData data, platform::XpcReply<platform::XpcData> reply) = 0;
};

class BenchService : public BenchProtocol {
 public:
  // Moves the payload straight into the reply before returning, so the service adds no work of its
  // own and the measured time is that of the transport.
  void echoData(platform::XpcData data, platform::XpcReply<platform::XpcData> reply) override {
    reply(std::move(data));
  }
};

using Clock = std::chrono::steady_clock;

struct Figures {
  double perSecond = 0;
  double medianMicros = 0;
  double p99Micros = 0;
  double megabytesPerSecond = 0;  // payload bytes both ways
};

// Runs count / 10 untimed round trips, then times each of count calls and the loop as a whole. The
// rate comes from the whole loop, so it includes the clock reads between calls, while the
// percentiles come from the single samples. count must be at least 1, because the percentiles
// index into the samples.
template <typename RoundTrip>
Figures measure(std::size_t size, int count, RoundTrip roundTrip) {
  for (int warm = 0; warm < count / 10; ++warm) roundTrip();
  std::vector<double> micros;
  micros.reserve(count);
  const auto start = Clock::now();
  for (int index = 0; index < count; ++index) {
    const auto before = Clock::now();
    roundTrip();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  Figures figures;
  figures.perSecond = count / seconds;
  // Upper middle of the sorted samples: with 5000 of them this is index 2500.
  figures.medianMicros = micros[micros.size() / 2];
  // With 5000 samples this is index 4950, which leaves 49 slower ones above it. The index stays
  // below size() for a non-empty vector.
  figures.p99Micros = micros[micros.size() * 99 / 100];
  // The factor 2 counts the request and its echo: 6176 bytes, 5000 times in one second, give 61.76
  // MB/s.
  figures.megabytesPerSecond = 2.0 * size * count / seconds / 1e6;
  return figures;
}

// Loops because a stream may deliver fewer bytes than asked for. End of stream and a read error
// both give false, and the buffer may then be partly filled.
bool readFully(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::read(fd, data, size);
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool writeFully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(fd, data, size);
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// Client and server each derive the address from the same root, so they meet at the same socket
// without passing its path separately.
sockaddr_un echoAddress(const std::filesystem::path& root) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = (root / "echo.sock").string();
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  return address;
}

// Reads as the service does: recvmsg with the writer's credentials, every byte checked against
// the process that the connection belongs to.
bool readFullyFrom(int fd, char* data, std::size_t size, pid_t& writer) {
  while (size > 0) {
    iovec vector{data, size};
    // Room for one credentials message including its header and padding, aligned because the CMSG
    // macros read the buffer as a cmsghdr. It is set up again on each pass, since recvmsg
    // overwrites the control length in message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (count <= 0) return false;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_CREDENTIALS) return false;
    ucred sender{};
    std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
    // Zero means that no sender has been seen yet. The caller keeps writer across calls, so the
    // process that sent the size header is the one every later block is checked against.
    if (writer == 0) writer = sender.pid;
    if (sender.pid != writer) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// The floor: reads a size header once, then echoes blocks of that size.
void serveEcho(int listening) {
  // Each measureRaw call opens its own connection and gets its own thread here. That thread ends
  // when the client closes its socket, which makes the next read return false.
  for (;;) {
    const int client = ::accept(listening, nullptr, nullptr);
    if (client < 0) return;
    std::thread([client] {
      std::uint32_t size = 0;
      pid_t writer = 0;
      if (readFullyFrom(client, reinterpret_cast<char*>(&size), sizeof size, writer)) {
        std::vector<char> block(size);
        while (readFullyFrom(client, block.data(), size, writer) &&
               writeFully(client, block.data(), size)) {
        }
      }
      ::close(client);
    }).detach();
  }
}

int serve(const std::filesystem::path& root) {
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto address = echoAddress(root);
  ::unlink(address.sun_path);
  const int on = 1;
  // SO_PASSCRED goes on the listening socket because accepted connections inherit it. Without it
  // no credentials would arrive and readFullyFrom would refuse the first read.
  if (::setsockopt(listening, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening, 16) != 0)
    return 1;
  std::thread(serveEcho, listening).detach();
  zv::XPCService service(zv::MachServiceName(kService), std::make_shared<BenchService>(),
                         zv::defaultRequirement());
  if (!service.start()) return 1;
  // These are the six bytes, newline included, that main waits for. They are written only once
  // both the echo socket and the service are up, and endl flushes them, since output to a pipe is
  // otherwise held in a buffer.
  std::cout << "ready" << std::endl;
  std::string ignored;
  // Blocks until main closes its end of the pipe, so the server also ends if the parent dies.
  std::getline(std::cin, ignored);
  // Leaves without running destructors, as the detached echo threads may still be running.
  std::_Exit(0);
}

// Connecting and sending the size header happen before measure, so only the block round trips are
// timed. The server answers after it has read a whole block, which keeps the two sides in step.
Figures measureRaw(const std::filesystem::path& root, std::size_t size, int count) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto address = echoAddress(root);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
  const auto header = static_cast<std::uint32_t>(size);
  writeFully(fd, reinterpret_cast<const char*>(&header), sizeof header);
  std::vector<char> block(size, 'x');
  auto figures = measure(size, count, [&] {
    writeFully(fd, block.data(), size);
    readFully(fd, block.data(), size);
  });
  ::close(fd);
  return figures;
}

Figures measureXpc(std::size_t size, int count) {
  auto service = zv::RemoteXPCService<BenchProtocol>::connect(zv::MachServiceName(kService));
  auto proxy =
      service.connection()->synchronousRemoteObjectProxy([](const platform::XpcError& error) {
        std::cerr << "call failed: " << error.description << std::endl;
        std::exit(1);
      });
  const platform::XpcData payload(size, 0x5A);
  return measure(size, count, [&] {
    // Reset for each call and set by the reply, which has to run before the synchronous call
    // returns. A missing reply leaves 0, which differs from both sizes used, and ends the program.
    std::size_t received = 0;
    proxy.call(&BenchProtocol::echoData, payload,
               [&](platform::XpcData echoed) { received = echoed.size(); });
    if (received != size) std::exit(1);
  });
}

void print(const char* name, const Figures& figures) {
  std::printf("%-26s %10.0f round trips/s  median %7.1f us  p99 %7.1f us  %8.1f MB/s\n", name,
              figures.perSecond, figures.medianMicros, figures.p99Micros,
              figures.megabytesPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the ordinary arguments are parsed, because the child is started with this flag
  // and the root directory.
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  const auto arguments = bench::readBenchArguments(
      argc, argv, "ipc_bench",
      "The service transport against a raw local-socket echo of the same sizes.",
      {{"count", "round trips per round", 5000}, {"rounds", "rounds", 5}});
  const int count = static_cast<int>(arguments.numbers[0]);
  const int rounds = static_cast<int>(arguments.numbers[1]);
  char rootTemplate[] = "/tmp/zvbench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(rootTemplate);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // relative_path drops the leading slash; joining an absolute path would discard root and point
  // at the real system file.
  const auto list =
      root / std::filesystem::path(platform::CodeRequirement::kTrustedProgramsFile).relative_path();
  std::filesystem::create_directories(list.parent_path());
  // The temporary stream is closed at the end of this statement, so the list is complete on disk
  // before the server starts.
  std::ofstream(list) << self.string() << "\n";
  ::chmod(list.c_str(), 0644);
  ::setenv("ZV_ROOT", root.c_str(), 1);

  int toServer[2];
  int fromServer[2];
  // Close-on-exec keeps the server from holding a copy of the write end of its own input, which
  // would stop it from ever seeing end of file. The dup2 copies on 0 and 1 do not carry the flag
  // and survive the exec.
  if (::pipe2(toServer, O_CLOEXEC) != 0 || ::pipe2(fromServer, O_CLOEXEC) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(toServer[0], 0);
    ::dup2(fromServer[1], 1);
    ::execl(self.c_str(), self.c_str(), "--serve", root.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(toServer[0]);
  ::close(fromServer[1]);
  char ready[6] = {};
  // Waits for the server's ready line. If the child exits early, the pipe reaches end of file and
  // the run stops here.
  if (!readFully(fromServer[0], ready, 6)) return 1;

  std::printf("%d round trips per kind and round, %d rounds, server in another process\n", count,
              rounds);
  bench::Series smallMedian, smallP99, smallRate, largeThroughput, largeMedian;
  // The raw and service runs of one size follow each other directly, so both halves of a ratio see
  // similar machine load.
  for (int round = 0; round < rounds; ++round) {
    const auto rawSmall = measureRaw(root, kSmall, count);
    const auto xpcSmall = measureXpc(kSmall, count);
    const auto rawLarge = measureRaw(root, kDecisionBuffer, count);
    const auto xpcLarge = measureXpc(kDecisionBuffer, count);
    // Absolute figures are printed for the first round only; the later rounds contribute just
    // their ratios.
    if (round == 0) {
      print("raw echo 16 B", rawSmall);
      print("service call 16 B", xpcSmall);
      print("raw echo 6176 B", rawLarge);
      print("service call 6176 B", xpcLarge);
    }
    // Service over raw: medians of 30 us and 20 us give 1.50. For latencies a value above 1 means
    // the service is slower, for rates and throughput a value below 1 does.
    smallMedian.add(xpcSmall.medianMicros / rawSmall.medianMicros);
    smallP99.add(xpcSmall.p99Micros / rawSmall.p99Micros);
    smallRate.add(xpcSmall.perSecond / rawSmall.perSecond);
    largeThroughput.add(xpcLarge.megabytesPerSecond / rawLarge.megabytesPerSecond);
    largeMedian.add(xpcLarge.medianMicros / rawLarge.medianMicros);
  }
  // The minimum is the service's best round for latency ratios, but its worst round for rate and
  // throughput ratios.
  const auto line = [](const char* name, const bench::Series& series) {
    std::printf("%-40s min %5.2f  median %5.2f\n", name, series.min(), series.median());
  };
  std::printf("ratios service / raw echo, per round:\n");
  line("16 B median latency", smallMedian);
  line("16 B 99th percentile latency", smallP99);
  line("16 B round trips per second", smallRate);
  line("6176 B median latency", largeMedian);
  line("6176 B throughput", largeThroughput);

  ::close(toServer[1]);
  ::waitpid(server, nullptr, 0);
  // Comes after the wait, so the server has exited and no longer uses its socket under root.
  std::filesystem::remove_all(root);
  return 0;
}
