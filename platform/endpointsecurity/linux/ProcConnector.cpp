#include "platform/endpointsecurity/linux/ProcConnector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::es {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

std::expected<ProcConnector, std::error_code> ProcConnector::open() {
  UniqueFd socket(
      ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!socket) return std::unexpected(lastError());
  // A large receive queue: a fork storm must not drop exits.
  const int queue = 8 << 20;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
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
