// A later launch of the client, as the program's start does it: hands its arguments to the
// running client and ends. Exits 0 when they were handed over, 3 when no client was running
// (this process would have become the client), 1 on an error.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "velka/platform/single_instance.hpp"

int main(int argc, char** argv) {
    using namespace velka::platform;
    InstanceArgs mine;
    mine.args.assign(argv, argv + argc);
    std::error_code ec;
    mine.working_dir = std::filesystem::current_path(ec).native();
    auto socket = default_instance_socket_path();
    if (!socket) {
        std::fprintf(stderr, "%s\n", socket.error().c_str());
        return 1;
    }
    auto claimed = claim_single_instance(*socket, mine, [](InstanceArgs) {});
    if (!claimed) {
        std::fprintf(stderr, "%s\n", claimed.error().c_str());
        return 1;
    }
    return *claimed ? 3 : 0;
}
