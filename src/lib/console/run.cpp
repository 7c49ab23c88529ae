// A program without a desktop: loads the settings, runs one update and prints each outcome.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "build_settings.hpp"
#include "core/config.hpp"
#include "core/update.hpp"
#include "run.hpp"

namespace velmora {

void run() {
  const Config config = load_config();
  auto built = HttpClient::create({std::string(build::trust_roots_pem())});
  if (const auto* error = std::get_if<std::string>(&built)) {
    std::cerr << "failed to build HTTP client: " << *error << '\n';
    std::exit(101);
  }
  auto& client = *std::get<0>(built);
  std::cout << "settings: " << config_path().string() << '\n';
  const auto results = update_hosts(client, config, build::endpoints().update_url);
  if (results.empty()) {
    std::cout << "no host names configured\n";
    std::exit(1);
  }
  bool all_ok = true;
  for (const HostResult& result : results) {
    std::cout << result.hostname << ": "
              << (result.ok      ? "ok"
                  : result.fatal ? "FATAL"
                                 : "failed")
              << ": " << result.message << '\n';
    all_ok = all_ok && result.ok;
  }
  std::exit(all_ok ? 0 : 1);
}

}  // namespace velmora
