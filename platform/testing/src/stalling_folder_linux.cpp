/*
 * Speaks the FUSE protocol by hand over /dev/fuse. mount attaches the folder and answers the
 * kernel's first request; after that, requests are read one at a time, and the process behind each
 * waits until a reply carrying the same `unique` is written. No thread serves in the background:
 * the folder answers only while the test is inside fail or serve_until. A test can take requests
 * singly with next_request, or let serve_until handle the routine ones up to the one it wants to
 * hold.
 */
#include "velka/platform/testing/stalling_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velka::platform::testing {
namespace {

std::string os_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Header and body go out in a single write, because the kernel takes each write as one whole
// reply. `error` is a positive errno and is negated here: EIO (5) without a body becomes a 16-byte
// reply with error -5. A reply with an error must have no body.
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
    // One read yields one request. Only its header is kept; the rest, such as the name being
    // looked up, is dropped, which is why serve_until cannot tell names apart.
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
    // The fd option ties the mount to this open device. rootmode is read as octal, 40000 being a
    // directory, and allow_other admits users other than the one who mounted.
    const auto options =
        fmt::format("fd={},rootmode=40000,user_id=0,group_id=0,allow_other", device.get());
    if (::mount("velka-stall", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::unexpected(fmt::format("mount: {}", os_text(errno)));
    // Built only once the mount exists, so each return below unmounts through the destructor,
    // while the failures above have nothing to unmount.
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
    // Look-ups in the folder run side by side: one held does not hold the next.
    out.flags = FUSE_PARALLEL_DIROPS;
    if (!reply(folder.device_.get(), init->unique, 0, &out, sizeof out))
        return std::unexpected(fmt::format("FUSE hello: {}", os_text(errno)));
    return folder;
}

StallingFolder::StallingFolder(StallingFolder&& other) noexcept
    : at_(std::move(other.at_)), device_(std::move(other.device_)) {
    // A moved-from path need not be empty. Clearing it marks this object as owning no mount, so
    // its destructor does not unmount the folder that now belongs to the new one.
    other.at_.clear();
}

StallingFolder::~StallingFolder() {
    // Moved from: the mount belongs to another object. Otherwise the detach comes first, as it
    // succeeds even while processes still use the folder, where a plain unmount would report it
    // busy.
    if (at_.empty()) return;
    ::umount2(at_.c_str(), MNT_DETACH);
    device_.reset();  // the last end of the connection: what waits fails
}

// Nothing is filtered: interrupts and forgets, which take no reply, are returned like the rest.
std::expected<StallingFolder::Request, std::string> StallingFolder::next_request() {
    auto header = read_request(device_.get(), 60'000);
    if (!header) return std::unexpected(header.error());
    return Request{header->unique, header->opcode, header->nodeid, header->pid};
}

// A request can be answered once, so pass one that is still waiting. The result of the write is
// ignored.
void StallingFolder::fail(const Request& request, int error) {
    (void)reply(device_.get(), request.unique, error, nullptr, 0);
}

std::expected<StallingFolder::Request, std::string> StallingFolder::serve_until(
    std::uint32_t opcode, const File& file) {
    // Any number but FUSE_ROOT_ID (1), which is the folder itself.
    constexpr std::uint64_t kFileNode = 2;
    constexpr std::uint64_t kLongValid = 3600;  // seconds: the kernel asks no attribute again
    const auto attributes = [&file](std::uint64_t node) {
        fuse_attr a{};
        a.ino = node;
        // The root keeps the zeroed owner, so it belongs to root and others may enter and list it
        // but not write.
        if (node == FUSE_ROOT_ID) {
            a.mode = S_IFDIR | 0755;
            a.nlink = 2;
        } else {
            a.mode = S_IFREG | 0644;
            a.nlink = 1;
            a.uid = file.uid;
            a.size = file.size;
        }
        return a;
    };
    for (;;) {
        auto next = next_request();
        // Tested before the switch, so the awaited opcode is never answered here, even one the
        // switch handles. With FUSE_READ, look-up, attributes and open are answered and the first
        // read is returned; with FUSE_LOOKUP, the first look-up is. The caller has to end the
        // wait, with fail or by destroying the folder.
        if (!next || next->opcode == opcode) return next;
        const int device = device_.get();
        switch (next->opcode) {
            case FUSE_LOOKUP: {
                fuse_entry_out out{};
                // Every name leads to the same node, so all names show one file.
                out.nodeid = kFileNode;
                out.generation = 1;
                out.entry_valid = kLongValid;
                out.attr_valid = kLongValid;
                out.attr = attributes(kFileNode);
                (void)reply(device, next->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr_valid = kLongValid;
                out.attr = attributes(next->nodeid);
                (void)reply(device, next->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out out{};
                out.fh = 1;
                out.open_flags = FOPEN_DIRECT_IO;  // every read comes here, none from a cache
                (void)reply(device, next->unique, 0, &out, sizeof out);
                break;
            }
            // What libfuse answers for a file system that keeps no counts.
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.bsize = 512;
                out.st.namelen = 255;
                (void)reply(device, next->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_FLUSH:
            case FUSE_RELEASE:
                (void)reply(device, next->unique, 0, nullptr, 0);
                break;
            // A killed process's request says it is interrupted; neither has an answer.
            case FUSE_INTERRUPT:
            // The kernel expects no reply to a forget either, and with one fixed node there is no
            // look-up count to keep.
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
                break;
            // Includes FUSE_READ when another opcode is awaited: the reader then gets ENOSYS
            // instead of hanging.
            default:
                fail(*next, ENOSYS);
        }
    }
}

}  // namespace velka::platform::testing
