#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wrenfield {

// A name and password typed by the user. The password is wiped when the value goes.
struct Credentials {
  std::string user;
  std::string password;

  Credentials() = default;
  Credentials(std::string user, std::string password);
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  Credentials(Credentials&& other) noexcept;
  Credentials& operator=(Credentials&& other) noexcept;
  ~Credentials();
};

// Asks the user for an administrator's name and password: the window's dialog, a scripted
// answerer in tests. Asked on the main executor; it answers once, on the main executor, with
// nothing when the user cancels.
class CredentialPrompt {
 public:
  struct Request {
    std::string defaultUser;  // the user of the application
    int attempt = 1;          // 1 to attempts
    int attempts = 3;
    bool previousRefused = false;  // the name and password of the try before were refused
  };
  using Answer = std::function<void(std::optional<Credentials>)>;

  virtual ~CredentialPrompt() = default;
  virtual void ask(const Request& request, Answer answer) = 0;
};

}  // namespace wrenfield
