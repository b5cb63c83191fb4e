#pragma once

// Who holds a TCP port on the loopback address. A child told to listen on a port the system
// chose a moment before may find someone else there first; what arrives at that port must then
// never be taken for the child's own. The answer comes from the system's socket tables of this
// network namespace and the child's open descriptors, never from a connection to the port.

#include <cstdint>

namespace velka::platform {

enum class LoopbackListener {
    None,     // nothing listens there
    Process,  // every listener there is a descriptor of the process asked about
    Other,    // someone else listens there (or it cannot be told whose a listener is)
};

// The listeners that take a connection to 127.0.0.1:`port`: those on 127.0.0.1, on the IPv4
// wildcard address, and on the IPv6 wildcard or the mapped 127.0.0.1, judged against process
// `pid`.
LoopbackListener loopback_listener(int pid, std::uint16_t port);

}  // namespace velka::platform
