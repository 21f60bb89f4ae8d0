/*
 * Answers the daemon's two calls by building a fresh ProcessEventsCommand for each and replying
 * with its outcome. processEvents runs on the worker pool, while updateFile does its work on the
 * calling thread after turning the URL into a path. Every way through either call replies once,
 * also when the command cannot be made.
 */
#include "eventprocessor/EventProcessorXPCInterface.h"

#include <malloc.h>

#include <asio/post.hpp>

#include "base/config/util/FileQueries.h"
#include "eventprocessor/EventProcessorLog.h"
#include "eventprocessor/command/ProcessEventsCommand.h"

namespace zv::eventprocessor {
namespace {

// The value of one hex digit in either case, so 'b' gives 11 and 'F' gives 15; nothing for any
// other character.
std::optional<int> hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

EventProcessorXPCInterface::EventProcessorXPCInterface(
    AgentConfiguration& configuration, std::shared_ptr<EventDatabaseAtPath> database)
    : configuration_(configuration),
      database_(std::move(database)),
      logger_(eventProcessorLogger(LogCategory::service)) {}

// The posted work uses this object, so its members must outlive it: join waits until the pool has
// finished.
EventProcessorXPCInterface::~EventProcessorXPCInterface() { workers_.join(); }

void EventProcessorXPCInterface::processEvents(platform::XpcReply<bool> reply) {
  asio::post(workers_, [this, reply = std::move(reply)] {
    auto command = ProcessEventsCommand::make(configuration_, database_);
    if (!command) {
      logger_.error("Could not process events: {}", command.error().description());
      reply(false);
      return;
    }
    const bool made = (*command)->run();
    // The command is freed before the trim, so that the memory it held can be given back as well.
    command->reset();
    // A large batch's pages go back to the system now: runs land on any worker thread, and
    // each thread's heap would otherwise keep the largest batch it ever built.
    ::malloc_trim(0);
    reply(made);
  });
}

void EventProcessorXPCInterface::updateFile(std::string url, platform::XpcReply<bool> reply) {
  const auto path = filePath(url);
  if (!path) {
    logger_.error("Could not update file {}: not a file URL", url);
    reply(false);
    return;
  }
  auto command = ProcessEventsCommand::make(configuration_, database_);
  if (!command) {
    logger_.error("Could not update file {}: {}", *path, command.error().description());
    reply(false);
    return;
  }
  // Empty hashes and no rights: the path and the bundle flag are all that is known here.
  const FileEvent event(*path, {}, std::nullopt, FileQueries::isApplicationBundle(*path));
  reply((*command)->ensureFileHashExistsInFileHashDatabase({event}));
}

std::optional<std::string> EventProcessorXPCInterface::filePath(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  // The length is checked first, so the comparison cannot run past the end of a short text. The
  // scheme matches in any case.
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return std::nullopt;
  url.remove_prefix(kScheme.size());
  if (url.starts_with("localhost/")) url.remove_prefix(std::string_view("localhost").size());
  if (!url.starts_with('/')) return std::nullopt;
  std::string path;
  for (size_t at = 0; at < url.size(); ++at) {
    if (url[at] != '%') {
      path += url[at];
      continue;
    }
    // Both digits must lie inside the text, and the second is read only if the first is valid. A
    // trailing "%2" therefore refuses the whole URL.
    const auto high = at + 2 < url.size() ? hexValue(url[at + 1]) : std::nullopt;
    const auto low = high ? hexValue(url[at + 2]) : std::nullopt;
    if (!low) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. Characters of several bytes are put together byte
    // by byte.
    path += static_cast<char>(*high * 16 + *low);
    at += 2;
  }
  return path;
}

}  // namespace zv::eventprocessor
