// zvcredentialcheck: checks one user name and password with the agent's PAM service, for the
// core daemon, which starts it afresh for each check. It reads "<name>\0<password>\0" from
// standard input (nothing more) and answers with its exit status: 0 for right credentials of an
// account that may log in, 1 for anything else, 2 for a bad start. Nothing of the password is
// printed.
//
//   zvcredentialcheck [--pam-folder=<folder of the "velmora-agent" service>] | --help | --version
#include <openssl/crypto.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kService = "velmora-agent";
constexpr std::size_t kMaximumInput = 4096;
constexpr int kBadStart = 2;

// Written here rather than with the agent's command-line helper: the program links nothing but
// PAM and the crypto library, as it holds a password.
constexpr const char* kUsage =
    "Usage: zvcredentialcheck [--pam-folder=<folder>]\n"
    "\n"
    "Checks one user name and password, read as \"<name>\\0<password>\\0\" from standard input,\n"
    "with the agent's PAM service \"velmora-agent\", for the core daemon, which starts it afresh\n"
    "for each check. Exit status: 0 for right credentials of an account that may log in, 1 for\n"
    "anything else, 2 for a bad start.\n"
    "\n"
    "  --pam-folder=<folder>  the folder holding the service's file, instead of the system's\n"
    "  --help                 show this text\n"
    "  --version              show the version\n";

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "zvcredentialcheck: %s\n%s", why.c_str(), kUsage);
  std::exit(kBadStart);
}

struct Credentials {
  std::string user;
  std::string password;
};

// Answers every question of the modules: the name where it is asked with echo, the password
// where without.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const auto* credentials = static_cast<const Credentials*>(data);
  auto* answers = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answers[i].resp = strdup(credentials->password.c_str());
        break;
      case PAM_PROMPT_ECHO_ON:
        answers[i].resp = strdup(credentials->user.c_str());
        break;
      default:
        break;  // information and errors need no answer
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

bool readCredentials(Credentials& credentials) {
  char buffer[kMaximumInput];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const auto got = ::read(STDIN_FILENO, buffer + size, sizeof buffer - size);
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  const std::string_view input(buffer, size);
  const auto first = input.find('\0');
  const auto second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  // Exactly two fields, and all of the input: anything after the second NUL (or beyond the
  // buffer) is a field cut short, never ignored.
  const bool complete =
      second != std::string_view::npos && second + 1 == input.size() && size < sizeof buffer;
  if (complete) {
    credentials.user.assign(input.substr(0, first));
    credentials.password.assign(input.substr(first + 1, second - first - 1));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return complete && !credentials.user.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = nullptr;
  constexpr std::string_view kFolderOption = "--pam-folder=";
  if (argc > 2) refuse("one argument at most");
  if (argc == 2) {
    const std::string_view argument = argv[1];
    if (argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("zvcredentialcheck %s\n", ZV_PROJECT_VERSION);
      return 0;
    }
    if (!argument.starts_with(kFolderOption))
      refuse("unknown argument \"" + std::string(argument) + "\"");
    folder = argv[1] + kFolderOption.size();
  }
  Credentials credentials;
  credentials.password.reserve(kMaximumInput);
  if (!readCredentials(credentials)) return 1;
  const pam_conv conversation{converse, &credentials};
  pam_handle_t* handle = nullptr;
  int status =
      folder ? pam_start_confdir(kService, credentials.user.c_str(), &conversation, folder, &handle)
             : pam_start(kService, credentials.user.c_str(), &conversation, &handle);
  if (status == PAM_SUCCESS) status = pam_authenticate(handle, PAM_SILENT);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT);
  if (handle) pam_end(handle, status);
  OPENSSL_cleanse(credentials.password.data(), credentials.password.size());
  return status == PAM_SUCCESS ? 0 : 1;
}
