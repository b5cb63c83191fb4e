// velka-cache-store CACHE_FILE KEY_FILE FIRST_ID COUNT [PADDING]
// A second process that stores VLESS entries FIRST_ID .. FIRST_ID+COUNT-1 in the configuration
// cache, one store each; COUNT 0 stores for ever (ids cycling through 16), for tests that kill it
// mid-write. Each configuration is "config-{id}" followed by PADDING bytes (default none), so
// that writes can be made to take a while.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velka/core/tunnel/config_cache.hpp"
#include "velka/platform/data_protection.hpp"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: velka-cache-store CACHE_FILE KEY_FILE FIRST_ID COUNT [PADDING]\n");
        return 2;
    }
    const velka::core::ConfigCache cache(argv[1], velka::platform::make_data_protector(argv[2]));
    const std::int64_t first = std::strtoll(argv[3], nullptr, 10);
    const std::int64_t count = std::strtoll(argv[4], nullptr, 10);
    const std::string padding(argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0, 'x');
    for (std::int64_t i = 0; count == 0 || i < count; ++i) {
        const std::int64_t id = first + (count == 0 ? i % 16 : i);
        cache.put_vless(id, "config-" + std::to_string(id) + padding);
    }
    return 0;
}
