// Opening the local socket: refusals by Type, bind to 0.0.0.0:0 (or [::]:0
// for an IPv6 service), resolution in the resolver's order, connect to the
// first address that accepts it.
#include "local_socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/c_ptr.hpp"
#include "base/socket_buffers.hpp"
#include "logging.hpp"
#include "os_error.hpp"

namespace grenlow {
namespace {

using AddrInfoPtr = base::CPtr<addrinfo, freeaddrinfo>;

// Decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port", nothing else.
std::optional<ResolvedAddress> parse_numeric_socket_address(std::string_view text) {
  ResolvedAddress result;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const auto port = parse_port(text.substr(close + 2));
    const std::string host(text.substr(1, close - 1));
    in6_addr address{};
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &address) != 1) {
      return std::nullopt;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    v6.sin6_addr = address;
    std::memcpy(&result.storage, &v6, sizeof(v6));
    result.length = sizeof(v6);
    return result;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = parse_port(text.substr(colon + 1));
  const std::string host(text.substr(0, colon));
  in_addr address{};
  if (!port || ::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    return std::nullopt;
  }
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  v4.sin_addr = address;
  std::memcpy(&result.storage, &v4, sizeof(v4));
  result.length = sizeof(v4);
  return result;
}

// An IPv6 UDP socket bound to [::]:0, for IPv6 only.
base::Result<base::UniqueFd> open_ipv6_socket() {
  base::UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return base::fail("UDP Socket: unable to bind: [::]:0.", last_os_error());
  }
  const int only = 1;
  (void)::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = 0;
  any.sin6_addr = in6addr_any;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    return base::fail("UDP Socket: unable to bind: [::]:0.", last_os_error());
  }
  return socket;
}

base::Result<base::UniqueFd> open_udp_socket(const osprel::ConnectionConfig& config) {
  log().info("UDP socket requested");
  if (!config.Port) {
    return base::fail("Connecting port not specified");
  }
  if (!config.Address) {
    return base::fail("Binding address not specified");
  }
  const std::string& address = *config.Address;
  const std::string& port = *config.Port;
  log().info("Connecting to UDP to address {} port {}", address, port);

  base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return base::fail("UDP Socket: unable to bind: 0.0.0.0:0.", last_os_error());
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = 0;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    return base::fail("UDP Socket: unable to bind: 0.0.0.0:0.", last_os_error());
  }
  log().info("Connected UDP on address {} port {}", address, port);

  const std::string context = fmt::format("UDP connect error: connect() to {}:{}", address, port);
  auto destinations = resolve_destination(fmt::format("{}:{}", address, port));
  if (!destinations) {
    return base::fail(context, destinations.error());
  }
  base::Error last("could not resolve to any addresses");
  bool connected = false;
  for (const auto& destination : *destinations) {
    if (destination.storage.ss_family != AF_INET) {
      continue;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&destination.storage), destination.length) == 0) {
      connected = true;
      break;
    }
    last = last_os_error();
  }
  // The IPv4 socket connects to the first IPv4 address that takes it; a
  // service with no such address (::1, a name with IPv6 addresses only)
  // gets the same one socket in its family, bound to [::]:0 instead.
  for (auto entry = destinations->begin(); !connected && entry != destinations->end(); ++entry) {
    if (entry->storage.ss_family != AF_INET6) {
      continue;
    }
    auto ipv6 = open_ipv6_socket();
    if (!ipv6) {
      last = ipv6.error();
      break;
    }
    if (::connect(ipv6->get(), reinterpret_cast<const sockaddr*>(&entry->storage), entry->length) == 0) {
      socket = std::move(*ipv6);
      connected = true;
      break;
    }
    last = last_os_error();
  }
  if (!connected) {
    return base::fail(context, last);
  }

  // Without it the socket still works, only without a receive time-out.
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(kSocketReceiveTimeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((kSocketReceiveTimeout.count() % 1000) * 1000);
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  base::request_socket_buffers(socket.get(), kLocalSocketBufferSize);
  return socket;
}

}  // namespace

base::Result<std::vector<ResolvedAddress>> resolve_destination(std::string_view destination) {
  if (auto numeric = parse_numeric_socket_address(destination)) {
    return std::vector<ResolvedAddress>{*numeric};
  }
  const auto colon = destination.rfind(':');
  if (colon == std::string_view::npos) {
    return base::fail("invalid socket address");
  }
  const auto port = parse_port(destination.substr(colon + 1));
  if (!port) {
    return base::fail("invalid port value");
  }
  const std::string host(destination.substr(0, colon));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw); rc != 0) {
    if (rc == EAI_SYSTEM) {
      return tl::unexpected(last_os_error());
    }
    return base::fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  const AddrInfoPtr list(raw);
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    ResolvedAddress resolved;
    std::memcpy(&resolved.storage, entry->ai_addr, entry->ai_addrlen);
    resolved.length = entry->ai_addrlen;
    if (entry->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&resolved.storage)->sin_port = htons(*port);
    } else if (entry->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&resolved.storage)->sin6_port = htons(*port);
    } else {
      continue;
    }
    addresses.push_back(resolved);
  }
  return addresses;
}

base::Result<std::optional<base::UniqueFd>> open_local_socket(const osprel::ConnectionConfig& config,
                                                              std::ostream& out) {
  if (config.Type == "UDP") {
    auto socket = open_udp_socket(config);
    if (!socket) {
      return tl::unexpected(socket.error());
    }
    return std::optional<base::UniqueFd>(std::move(*socket));
  }
  if (config.Type == "TCP") {
    out << "Feature available but not enabled: TCP.\n" << std::flush;
    return std::nullopt;
  }
  if (config.Type == "UDS") {
    log().info("Unix Domain Socket requested.");
    return base::fail("UDS requested, WRONG TOOL!");
  }
  out << "Unsupported type: " << config.Type << "\n" << std::flush;
  return std::nullopt;
}

}  // namespace grenlow
