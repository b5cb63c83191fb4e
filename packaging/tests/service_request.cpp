// Sends one request line to the tunnel service's socket and prints its one reply line, as the
// client does: the package test runs it as a user inside its machine under systemd.
// Usage: velka_service_request SOCKET LINE
#include <cstdio>
#include <string>

#include "velka/platform/local_socket.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET LINE\n", argv[0]);
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto stream = velka::platform::LocalStream::connect(argv[1], deadline);
    if (!stream) {
        std::fprintf(stderr, "connect: %s\n", stream.error().message.c_str());
        return 1;
    }
    // A refused client gets its reply before the service reads anything, and the write may then
    // fail: the reply is read either way.
    auto sent = stream->write_all(std::string(argv[2]) + "\n", deadline);
    auto reply = stream->read_line(1 << 20, deadline);
    if (!reply) {
        if (!sent) std::fprintf(stderr, "write: %s\n", sent.error().message.c_str());
        std::fprintf(stderr, "read: %s\n", reply.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", reply->c_str());
    return 0;
}
