/*
 * Resolves a host through getaddrinfo, blocking until the system answers, and converts the IPv4
 * and IPv6 entries to text in the order the system returned them.
 */
#include "velka/platform/host_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "velka/platform/os_error.hpp"

namespace velka::platform {

ResolveResult system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the system would list the same address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means that the reason is in errno; the other codes have their own texts.
        if (rc == EAI_SYSTEM) return std::unexpected(os_error_text(errno));
        return std::unexpected(std::string(::gai_strerror(rc)));
    }
    std::vector<IpAddress> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // The IPv6 length, with its terminating NUL, also has room for any IPv4 address.
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                out.push_back({IpAddress::Family::V4, text});
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
                out.push_back({IpAddress::Family::V6, text});
        }
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace velka::platform
