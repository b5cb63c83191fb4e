#pragma once

// Private files of one run (a download being checked, for one): a fresh folder with an
// unpredictable name inside a private folder of this user, never a shared temporary folder, and
// files in it created new without following a symbolic link.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "velka/platform/unique_fd.hpp"

namespace velka::platform {

// Removed with everything in it when the object ends; a moved-from object removes nothing.
class ScratchFolder {
  public:
    // Makes `parent` a real folder of this user with mode 0700 (ensure_own_folder), then a new
    // folder in it by mkdtemp. The error names what failed.
    static std::expected<ScratchFolder, std::string> create(const std::filesystem::path& parent);

    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&& other) noexcept;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();

    const std::filesystem::path& path() const { return path_; }

    // A new file `name` in the folder, open for writing: O_CREAT|O_EXCL|O_NOFOLLOW, `mode`.
    std::expected<UniqueFd, std::string> create_file(std::string_view name,
                                                     std::uint32_t mode) const;

  private:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Removes everything inside `dir` (what runs that did not end cleanly left), never following a
// symbolic link; `dir` itself stays. Failures are ignored.
void clear_folder(const std::filesystem::path& dir);

// Writes every byte to `fd`, resuming after interruptions and short writes; the error is the
// system's text.
std::expected<void, std::string> write_fully(int fd, std::span<const std::byte> bytes);

}  // namespace velka::platform
