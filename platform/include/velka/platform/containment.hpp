#pragma once

// A child that root starts for a user with no more than its work needs, whatever the program
// does: it runs as that user (groups included) with a few named capabilities and can never gain
// more, and it sees the file system through a mount namespace of its own in which everything is
// read-only except one folder of its own and an empty private /tmp, where nothing acts as
// set-user-ID or as a device. It is the first process of a PID namespace of its own, so that
// everything it starts, in a new session or not, ends when it ends, and waiting for it waits for
// them all; its /proc shows its user's processes alone. Its System V objects and POSIX message
// queues live in an IPC namespace of its own and its keys in a session keyring of its own, so
// that nothing it leaves there reaches a later child given the same user. It leaves no core dump,
// and the user cannot allow one. Asked for through `SpawnOptions::contain` (process.hpp); only a
// process running as root can start one.

#include <filesystem>
#include <string_view>
#include <vector>

#include "velka/platform/user.hpp"

namespace velka::platform {

// The capabilities a contained child may keep; all others are gone for it and for whatever it
// starts.
enum class Capability {
    NetAdmin,        // links, routes, firewall marks, creating a TUN device
    NetRaw,          // raw and packet sockets
    NetBindService,  // listening on ports below 1024
};

struct Containment {
    // Who the child runs as (its groups too); never root.
    Identity user;
    // Kept as ambient capabilities, so that they outlast the start of the program.
    std::vector<Capability> capabilities;
    // The one folder the child may change besides its private /tmp (empty: none). Its own
    // permissions still apply, so it must belong to `user`. The folder that holds it must be one
    // that only root may enter, so that nothing the child plants in its own (whatever mode it
    // gives it) is reachable by anybody else; the child sees that folder as an empty passage to
    // its own, so nothing else it needs may lie there.
    std::filesystem::path writable_dir;
    // A TUN device node at /dev/net/tun that `user` may open, also where the system's own node is
    // root's alone. The node exists only in the child's namespace.
    bool tun_device = false;
    // An empty private /run as well, writable like its /tmp, in place of the machine's. For the
    // service's test program only: the stand-in sing-box's tunnel mode keeps wireguard-go's
    // control socket there, which no other tunnel on the machine may share.
    bool private_run = false;
    // Folders the child sees empty and read-only, such as the folder of a socket that nothing it
    // starts may reach. Its program, working folder and files must not lie in one.
    std::vector<std::filesystem::path> hidden_dirs;
};

// What the contained child sees as an empty folder of its own. Its program, working folder and
// the files named on its command line must not lie here: the start is refused, since the child
// would not find them.
inline constexpr std::string_view kPrivateTmp = "/tmp";
// The same for `private_run`.
inline constexpr std::string_view kPrivateRun = "/run";

}  // namespace velka::platform
