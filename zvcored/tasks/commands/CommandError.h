#pragma once

#include <string>

namespace zv::tasks {

// What a command's own checks fail with.
class CommandError {
 public:
  enum class Code {
    invalidParameter,          // a parameter missing or of the wrong kind
    remoteCallTimedOut,        // a companion daemon did not answer within the reply limit
    invalidRemoteObjectProxy,  // no proxy of the companion's protocol could be made
  };

  static CommandError invalidParameter(std::string name) {
    return {Code::invalidParameter, std::move(name)};
  }
  // `name` is the operation called, as the wire names it.
  static CommandError remoteCallTimedOut(std::string name) {
    return {Code::remoteCallTimedOut, std::move(name)};
  }
  static CommandError invalidRemoteObjectProxy() { return {Code::invalidRemoteObjectProxy, {}}; }

  Code code() const { return code_; }
  const std::string& name() const { return name_; }
  std::string description() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandError(Code code, std::string name) : code_(code), name_(std::move(name)) {}

  Code code_;
  std::string name_;
};

}  // namespace zv::tasks
