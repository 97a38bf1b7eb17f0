// The fake service as a program of its own, for driving the real studio end to end.
// Prints its port as the first line of standard output, then serves until it gets
// SIGINT or SIGTERM (or, with --exit-on-eof, until its standard input closes).
// Scripted through /__fake/... (control_routes.cpp).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "tests/fake_service/fake_service.h"

int main(int argc, char** argv) {
  const bool exit_on_eof = argc > 1 && std::string(argv[1]) == "--exit-on-eof";
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vemto::fake::FakeService svc;
  std::cout << svc.port() << std::endl;

  // Standard input closing (the driving test went away) ends the service on request.
  if (exit_on_eof) {
    std::thread([] {
      char buf[256];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
