#pragma once

// One client per user: the first launch listens on a per-user socket, and a later launch hands
// its arguments to it and ends.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velka::platform {

// What a later launch handed over: its arguments (program path first) and working folder.
struct InstanceArgs {
    std::vector<std::string> args;
    std::string working_dir;
};

// Called on the listener's own thread, once per later launch.
using SecondInstanceHandler = std::function<void(InstanceArgs)>;

// "instance.sock" in this user's runtime folder (runtime_folder.hpp); an error when that folder is
// a stand-in of this process alone, where no later launch would find the socket.
std::expected<std::filesystem::path, std::string> default_instance_socket_path();

// Held by the first instance for as long as it runs: the lock, the socket and its listener.
class SingleInstance {
  public:
    virtual ~SingleInstance() = default;
};

// Either makes this process the first instance (a listener is returned) or hands `mine` to the
// running first instance (nullptr is returned and the caller should end). The socket's folder is
// created private to this user. `patience` bounds the wait for a first instance that holds the
// lock but is not listening yet.
std::expected<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(
    const std::filesystem::path& socket_path, const InstanceArgs& mine,
    SecondInstanceHandler on_second,
    std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

}  // namespace velka::platform
