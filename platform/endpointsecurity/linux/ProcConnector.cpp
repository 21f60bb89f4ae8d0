#include "platform/endpointsecurity/linux/ProcConnector.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform::es {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// Where the kernel's message puts the fields the filter looks at: each message is a netlink
// header, the connector header, then the process event.
constexpr std::uint32_t kEventAt = NLMSG_LENGTH(sizeof(cn_msg));
constexpr std::uint32_t kKindAt = kEventAt + offsetof(proc_event, what);
constexpr std::uint32_t kPidAt = kEventAt + offsetof(proc_event, event_data.exit.process_pid);
constexpr std::uint32_t kTgidAt = kEventAt + offsetof(proc_event, event_data.exit.process_tgid);
static_assert(offsetof(proc_event, event_data.exec.process_tgid) ==
              offsetof(proc_event, event_data.exit.process_tgid));

// Keeps execs and the exits of whole processes; every other event (forks, id changes, thread
// exits, ...) is dropped by the kernel before it is queued, so it never wakes the reader. The
// filter's loads read in network order: the kinds are compared in that order.
bool keepOnlyExecsAndExits(int socket) {
  const std::uint32_t exec = htonl(proc_event::PROC_EVENT_EXEC);
  const std::uint32_t exit = htonl(proc_event::PROC_EVENT_EXIT);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kKindAt),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, exec, 5, 0),  // an exec: kept
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, exit, 0, 5),  // neither: dropped
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kTgidAt),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPidAt),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),  // a thread that is not the leader: dropped
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

}  // namespace

std::expected<ProcConnector, std::error_code> ProcConnector::open() {
  UniqueFd socket(
      ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!socket) return std::unexpected(lastError());
  // A large receive queue: a fork storm must not drop exits.
  const int queue = 8 << 20;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
  // Before the socket joins the group, so no unwanted event is ever queued. Without the
  // filter every event arrives and the reading below still keeps only what it uses.
  keepOnlyExecsAndExits(socket.get());
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(lastError());

  // A netlink header, the connector header and the operation, laid out by hand: the
  // connector header ends in a flexible array.
  alignas(nlmsghdr) char request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = sizeof request;
  header->nlmsg_type = NLMSG_DONE;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op operation = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &operation, sizeof operation);
  if (::send(socket.get(), request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
    return std::unexpected(lastError());
  return ProcConnector(std::move(socket));
}

bool ProcConnector::drain(const std::function<void(const Event&)>& handle) {
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const auto count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno != ENOBUFS;
    if (count == 0) return true;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    auto remaining = static_cast<unsigned>(count);
    for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
      proc_event event;
      std::memcpy(&event, message->data, sizeof event);
      if (event.what == proc_event::PROC_EVENT_EXEC) {
        handle(Event{Event::Kind::Exec, event.event_data.exec.process_tgid, 0});
      } else if (event.what == proc_event::PROC_EVENT_EXIT &&
                 event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
        handle(Event{Event::Kind::Exit, event.event_data.exit.process_tgid,
                     static_cast<int>(event.event_data.exit.exit_code)});
      }
    }
  }
}

}  // namespace platform::es
