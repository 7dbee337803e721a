// The local side: the kind of socket chosen by Type, and for "UDP" an IPv4
// UDP socket on an ephemeral port, connected to Address:Port, with a
// one-second receive time-out.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "lib/connection_config.hpp"

namespace grenlow {

inline constexpr std::chrono::milliseconds kSocketReceiveTimeout{1000};
// Receive and send buffers asked for the local socket, so that a burst from
// the service waits in the kernel instead of being dropped there (the kernel
// caps the request at net.core.rmem_max / wmem_max).
inline constexpr int kLocalSocketBufferSize = 4 * 1024 * 1024;

// The connected socket, or nothing when Type refuses the run: the refusal
// ("Feature available but not enabled: TCP." or "Unsupported type: {Type}")
// has then been written to `out` and the run ends with status 0. Errors are
// the fatal reports ("UDS requested, WRONG TOOL!", "Connecting port not
// specified", "UDP Socket: unable to bind: 0.0.0.0:0.: ...", "UDP connect
// error: connect() to {Address}:{Port}: ...").
[[nodiscard]] base::Result<std::optional<base::UniqueFd>> open_local_socket(const osprel::ConnectionConfig& config,
                                                                            std::ostream& out);

// A socket address of either family, as the resolver gives it.
struct ResolvedAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "host:port" as a list of socket addresses: a numeric socket address
// ("1.2.3.4:5", "[::1]:5") is the only entry; otherwise the text is split at
// its last colon, the port must be decimal 0 to 65535 ("invalid port value")
// and the host is looked up, its addresses in the resolver's order.
[[nodiscard]] base::Result<std::vector<ResolvedAddress>> resolve_destination(std::string_view destination);

}  // namespace grenlow
