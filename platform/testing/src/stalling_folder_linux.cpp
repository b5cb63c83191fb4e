#include "velka/platform/testing/stalling_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velka::platform::testing {
namespace {

std::string os_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

bool reply(int device, std::uint64_t unique, int error, const void* body, std::size_t size) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(out.size());
    header.error = -error;
    header.unique = unique;
    std::memcpy(out.data(), &header, sizeof header);
    if (size > 0) std::memcpy(out.data() + sizeof header, body, size);
    return ::write(device, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

// One request from the kernel, waiting at most `ms`.
std::expected<fuse_in_header, std::string> read_request(int device, int ms) {
    pollfd p{device, POLLIN, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc == 0) return std::unexpected(std::string("no request came"));
    if (rc < 0) return std::unexpected(os_text(errno));
    // The kernel hands a request over only to a buffer that could hold its largest.
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + 128 * 1024);
    const ssize_t n = ::read(device, buf.data(), buf.size());
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
        return std::unexpected(n < 0 ? os_text(errno) : std::string("short request"));
    fuse_in_header header{};
    std::memcpy(&header, buf.data(), sizeof header);
    return header;
}

}  // namespace

std::expected<StallingFolder, std::string> StallingFolder::mount(const std::filesystem::path& at) {
    UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device) return std::unexpected(fmt::format("/dev/fuse: {}", os_text(errno)));
    const auto options =
        fmt::format("fd={},rootmode=40000,user_id=0,group_id=0,allow_other", device.get());
    if (::mount("velka-stall", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::unexpected(fmt::format("mount: {}", os_text(errno)));
    StallingFolder folder(at, std::move(device));
    // The kernel's hello comes first; nothing is served before it is answered.
    auto init = read_request(folder.device_.get(), 60'000);
    if (!init || init->opcode != FUSE_INIT)
        return std::unexpected(std::string("no FUSE hello: ") +
                               (init ? "another request" : init.error()));
    fuse_init_out out{};
    out.major = FUSE_KERNEL_VERSION;
    out.minor = FUSE_KERNEL_MINOR_VERSION;
    out.max_write = 4096;
    if (!reply(folder.device_.get(), init->unique, 0, &out, sizeof out))
        return std::unexpected(fmt::format("FUSE hello: {}", os_text(errno)));
    return folder;
}

StallingFolder::StallingFolder(StallingFolder&& other) noexcept
    : at_(std::move(other.at_)), device_(std::move(other.device_)) {
    other.at_.clear();
}

StallingFolder::~StallingFolder() {
    if (at_.empty()) return;
    ::umount2(at_.c_str(), MNT_DETACH);
    device_.reset();  // the last end of the connection: what waits fails
}

std::expected<StallingFolder::Request, std::string> StallingFolder::next_request() {
    auto header = read_request(device_.get(), 60'000);
    if (!header) return std::unexpected(header.error());
    return Request{header->unique, header->opcode, header->pid};
}

void StallingFolder::fail(const Request& request, int error) {
    (void)reply(device_.get(), request.unique, error, nullptr, 0);
}

}  // namespace velka::platform::testing
