#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "velka/platform/user_files.hpp"

namespace velka::service {

// A copy is refused above this size; all copies of one configuration together above the second.
inline constexpr std::size_t kMaxInputFileBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxInputBytes = 256 * 1024 * 1024;

// Copies the files one configuration reads into the service's folder `inputs_dir` (root's own,
// emptied when the tunnel stops), each read with the rights of `reader` (the served user; the
// service's own rights when it serves root alone) through `platform::copy_user_file`. Who sing-box
// runs as is known only once the whole configuration is read: `let_singbox_read` hands the copies
// over then. A source named twice is copied once. Copies keep their file name's extension, from
// which sing-box tells a rule set's format.
class InputCopier {
  public:
    // `bounds` limit each file's copy and let the caller cut the copying short.
    InputCopier(std::filesystem::path inputs_dir, std::optional<platform::Identity> reader,
                platform::ReadBounds bounds = {})
        : dir_(std::move(inputs_dir)), reader_(std::move(reader)), bounds_(bounds) {}

    // The copy's path, or the reason the file was refused.
    std::expected<std::string, std::string> copy(const std::string& source);

    // Set once a file's copy did not finish in time (NoAnswer) or the copying was interrupted:
    // then no further file is copied, and the configuration's error is only a consequence.
    std::optional<platform::UserFileError::Kind> cut_short() const { return cut_short_; }

  private:
    std::filesystem::path dir_;
    std::optional<platform::Identity> reader_;
    platform::ReadBounds bounds_;
    std::optional<platform::UserFileError::Kind> cut_short_;
    std::size_t copied_bytes_ = 0;
    std::size_t count_ = 0;
    std::map<std::string, std::string> done_;
};

// Lets `singbox_user` (a contained sing-box's user) enter `inputs_dir` and read every copy in it;
// nobody else but root may.
std::expected<void, std::string> let_singbox_read(const std::filesystem::path& inputs_dir,
                                                  platform::UserId singbox_user);

// Removes every copy and leaves `inputs_dir` an empty folder of root's alone.
void clear_inputs(const std::filesystem::path& inputs_dir);

}  // namespace velka::service
