// Runs the development management server until it is stopped, for the run script and for
// tests that drive whole agent processes.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>

#include "platform/process/Cli11CommandLine.h"
#include "testing/devserver/DevServer.h"

// The program ends early with 1 when the server cannot start; otherwise it stays in sigwait until
// SIGINT or SIGTERM and returns 0 after stop().
int main(int argc, char** argv) {
  CLI::App app(
      "Development management server: serves the agent's REST API over HTTPS on 127.0.0.1 with "
      "its own authority, and prints its base URL once it listens.",
      "zvdevserver");
  std::string data;
  int port = 0;
  std::string agentCertificate;
  app.add_option("--data", data,
                 "data folder (authority, client items in \"clientitems\", received files)")
      ->required();
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free port)");
  app.add_option("--agent-certificate", agentCertificate,
                 "certificate (PEM) that received events must be signed with");
  if (const auto status = platform::parseCommandLine(app, argc, argv)) return *status;

  // Threads inherit the signal mask of the thread that creates them, so the block has to come
  // before the server starts. A signal then stays pending until sigwait takes it; delivered to an
  // unblocked thread, it would end the process before stop() ran.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = devserver::DevServer::start({.dataFolder = data, .port = port});
  if (!server) {
    fmt::print(stderr, "zvdevserver: {}\n", server.error());
    return 1;
  }
  if (!agentCertificate.empty()) (*server)->setAgentCertificate(agentCertificate);
  (*server)->setRegistrationAnswer({.policiesFromItemFolder = true});
  fmt::print("{}\n", (*server)->baseUrl());
  // Into a pipe, stdout is buffered in full: without the flush a script reading the URL would wait
  // for as long as this process sleeps in sigwait.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
