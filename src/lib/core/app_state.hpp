#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "http_client.hpp"
#include "watched_value.hpp"

namespace velmora {

// Service addresses fixed when the program is built.
struct Endpoints {
  std::string update_url;    // ends with "/"; the query is appended directly
  std::string manifest_url;  // the release manifest
  std::string download_url;  // shown on the page's newer-release banner
  std::string service_domain;
};

using VersionSlot = Guarded<std::optional<std::string>>;

// The one shared record; every member is safe to use from any thread.
struct AppState {
  Publisher<Config> config_tx;
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<VersionSlot> update_version = std::make_shared<VersionSlot>();
  Endpoints endpoints;
};

}  // namespace velmora
