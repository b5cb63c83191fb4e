#pragma once

#include <filesystem>
#include <string_view>

namespace velka::platform {

// The per-user product folder: $LOCALAPPDATA/VelkaVPN when set, else $XDG_DATA_HOME/VelkaVPN,
// else ~/.local/share/VelkaVPN. Always absolute. In the service process (see
// `use_service_folder`) it is the service's own folder instead.
std::filesystem::path product_dir();

// The service's root-owned folder: $VELKA_SERVICE_DIR when set, else /var/lib/velka-vpn.
std::filesystem::path service_dir();

// The service's socket: $VELKA_SOCKET_PATH when set, else /run/velka-vpn/velka-vpn.sock.
std::filesystem::path service_socket_path();

// Called once at the start of the service: from then on `product_dir` is `service_dir`.
void use_service_folder();

// Where a named log lives. The client writes "app" in its product folder and reads the
// service's logs ("service", "singbox") from the service folder; the service keeps all of its
// logs in its own folder.
std::filesystem::path log_dir_for(std::string_view log_name);

}  // namespace velka::platform
