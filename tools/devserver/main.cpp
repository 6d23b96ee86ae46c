// castora-devserver: the development stand-in for the publishing, analytics, crash and update
// services, alone in its own process (scripts and manual runs). Main thread only; requests run on
// the server's threads.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/devserver/DevServer.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: castora-devserver [--config FILE] [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
      if (port < 1 || port > 65535) return Usage();
    } else {
      return Usage();
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  DevServer server;
  server.SetEcho(true);
  if (!configPath.empty()) {
    std::ifstream in(configPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string error = in ? server.Configure(text.str()) : "cannot read " + configPath;
    if (!error.empty()) {
      std::fprintf(stderr, "castora-devserver: %s\n", error.c_str());
      return 1;
    }
  }
  std::string error = server.Start(port);
  if (!error.empty()) {
    std::fprintf(stderr, "castora-devserver: %s\n", error.c_str());
    return 1;
  }
  std::printf("castora-devserver: listening on %s (login %s, analytics %s%s)\n",
              server.BaseUrl().c_str(), server.LoginUrl().c_str(), server.BaseUrl().c_str(),
              DevServer::kAnalyticsPath);
  std::printf("castora-devserver: crash report %s, error log %s, dump upload %s\n",
              server.CollectUrl().c_str(), server.ErrorLogUrl().c_str(),
              server.DumpUploadUrl().c_str());
  std::printf("castora-devserver: update check %s\n", server.UpdateUrl().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
