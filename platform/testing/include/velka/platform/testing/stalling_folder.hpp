#pragma once

// A folder whose look-ups and reads hang until the test answers them: a FUSE mount that the test
// serves itself, standing for what a user can do to a process that reads for them (a FUSE folder
// of theirs, or a SIGSTOP at the right moment). Only root can mount one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "velka/platform/unique_fd.hpp"

namespace velka::platform::testing {

class StallingFolder {
  public:
    // Mounts an empty folder at `at` (an existing folder) that every user may enter.
    static std::expected<StallingFolder, std::string> mount(const std::filesystem::path& at);
    StallingFolder(StallingFolder&& other) noexcept;
    StallingFolder& operator=(StallingFolder&&) = delete;
    // Unmounts; whatever still waits in the folder fails.
    ~StallingFolder();

    struct Request {
        std::uint64_t unique = 0;
        std::uint32_t opcode = 0;
        std::uint64_t nodeid = 0;
        std::int64_t pid = 0;  // the process that waits for it
    };
    // The next request a process makes of the folder (it waits meanwhile); an error after 60 s.
    std::expected<Request, std::string> next_request();
    // Lets the process go on, its request failed with `error` (an errno value).
    void fail(const Request& request, int error);

    // A regular file the folder shows under every name it is asked for.
    struct File {
        std::uint32_t uid = 0;
        std::uint64_t size = 0;
    };
    // Answers what comes (attributes, look-ups and opens of `file`, the folder's file system's
    // counts, its flush and release) until a
    // request of `opcode` (a FUSE_* value, such as FUSE_LOOKUP or FUSE_READ) comes: that one is
    // left unanswered, its process waiting, and returned. An error after 60 s without a request.
    std::expected<Request, std::string> serve_until(std::uint32_t opcode, const File& file);

  private:
    StallingFolder(std::filesystem::path at, UniqueFd device)
        : at_(std::move(at)), device_(std::move(device)) {}

    std::filesystem::path at_;
    UniqueFd device_;
};

}  // namespace velka::platform::testing
