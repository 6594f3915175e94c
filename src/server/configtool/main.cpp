// Drives the configuration code for the acceptance script: the real
// credential store, the real environment.
//
//   server_configtool path                 prints ConfigPath()
//   server_configtool save FILE            loads FILE and saves it
//   server_configtool password FILE VALUE  sets the backup password and saves
//   server_configtool token FILE VALUE     sets the pairing token and saves
//   server_configtool show FILE            prints the two secrets as loaded
//
// A failed save prints its error on standard error and exits 1.
#include <cstdio>
#include <string>

#include "base/error.h"
#include "server/config.h"

using namespace pelorin;

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "path" && argc == 2) {
    std::printf("%s\n", server::ConfigPath().c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: server_configtool path | save|show FILE | password|token FILE VALUE\n");
    return 2;
  }
  server::Config cfg = server::LoadConfig(argv[2]);
  if (cmd == "show") {
    std::printf("password=%s\ntoken=%s\n", cfg.Backup.Password.c_str(), cfg.Remote.Token.c_str());
    return 0;
  }
  if (cmd == "password" && argc == 4) {
    cfg.Backup.Password = argv[3];
  } else if (cmd == "token" && argc == 4) {
    cfg.Remote.Token = argv[3];
  } else if (cmd != "save") {
    std::fprintf(stderr, "server_configtool: unknown command %s\n", cmd.c_str());
    return 2;
  }
  try {
    cfg.Save();
  } catch (const base::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
