// The shipped velka-vpn-install-update (see run_helper.hpp): its key is compiled in and its places
// are fixed; it reads nothing from its environment but PKEXEC_UID.

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "velka/installer/run_helper.hpp"
#include "velka/platform/files.hpp"
#include "velka/platform/paths.hpp"

namespace {

using velka::installer::HelperExit;
using velka::installer::HelperFailure;
using velka::installer::HelperSetup;

std::expected<void, HelperFailure> fixed_places(HelperSetup& setup) {
    auto key = velka::minisign::parse_public_key_base64(VELKA_UPDATE_KEY_BASE64);
    if (!key)
        return std::unexpected(
            HelperFailure{HelperExit::Refused,
                          fmt::format("встроенный ключ обновлений повреждён: {}", key.error())});
    setup.key = *key;
    // The service's folder must be root's alone before root copies anything into it.
    auto service_dir = velka::platform::ensure_trusted_folder(velka::platform::service_dir(), 0755);
    if (!service_dir)
        return std::unexpected(HelperFailure{
            HelperExit::Refused, fmt::format("папка службы непригодна: {}", service_dir.error())});
    setup.staging_dir = *service_dir / "updates";
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return velka::installer::run_helper(args, fixed_places);
}
