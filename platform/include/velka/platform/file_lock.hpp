#pragma once

// An exclusive lock that holds between threads and between processes of one user: an advisory
// lock on a lock file. Whoever holds it may read, change and write the files it guards without
// another holder doing the same in between.

#include <expected>
#include <filesystem>
#include <string>

#include "velka/platform/unique_fd.hpp"

namespace velka::platform {

class FileLock {
  public:
    // Waits until the lock is free and takes it. The lock file is created (0600) when missing and
    // never opened through a symbolic link; its folder must exist. The error is the system's text.
    static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lock_file);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    // Releases the lock (closing the descriptor releases it, also when the process dies).
    ~FileLock() = default;

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace velka::platform
