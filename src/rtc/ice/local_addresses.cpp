// Local addresses for host candidates.
#include "ice/local_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/c_ptr.hpp"
#include "base/unique_fd.hpp"
#include "ice/errno_text.hpp"
#include "ice/ice_servers.hpp"

namespace rtc::ice {
namespace {

using IfAddrsPtr = base::CPtr<ifaddrs, freeifaddrs>;
using AddrInfoPtr = base::CPtr<addrinfo, freeaddrinfo>;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

[[nodiscard]] base::Result<HostPort> split_host_port(std::string_view text) {
  const auto fail = [text](std::string_view why) {
    return base::fail("invalid listen address \"" + std::string(text) + "\": " + std::string(why));
  };
  HostPort result;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) {
      return fail("expected [IPV6]:PORT");
    }
    result.host = std::string(text.substr(1, close - 1));
    if (ip_version(result.host) != 6) {
      return fail("not an IPv6 address in brackets");
    }
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("expected HOST:PORT");
    }
    if (text.substr(0, colon).find(':') != std::string_view::npos) {
      return fail("an IPv6 address is written in brackets: [IPV6]:PORT");
    }
    result.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (result.host.empty()) {
    return fail("no host");
  }
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return fail("invalid port");
  }
  result.port = static_cast<std::uint16_t>(value);
  return result;
}

// A numeric address with its zone ("fe80::1%eth0"), as a socket address.
[[nodiscard]] std::optional<sockaddr_storage> numeric_address(const std::string& text, std::uint16_t port,
                                                              socklen_t& length) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(text.c_str(), nullptr, &hints, &found);
  const AddrInfoPtr owner(found);
  if (rc != 0 || owner == nullptr || owner->ai_addrlen > sizeof(sockaddr_storage)) {
    return std::nullopt;
  }
  sockaddr_storage storage{};
  std::memcpy(&storage, owner->ai_addr, owner->ai_addrlen);
  length = owner->ai_addrlen;
  if (storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  }
  return storage;
}

[[nodiscard]] std::string to_text(const sockaddr* address, const char* interface) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text.data(), text.size());
    return text.data();
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
  std::string result = text.data();
  if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) && interface != nullptr) {
    result += '%';
    result += interface;
  }
  return result;
}

// Binds a throw-away UDP socket to tell whether the agent will be able to.
[[nodiscard]] base::Status check_bindable(const std::string& address, std::uint16_t port) {
  socklen_t length = 0;
  const auto where = numeric_address(address, port, length);
  if (!where) {
    return base::fail("not an IP address: " + address);
  }
  base::UniqueFd fd(::socket(where->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return base::fail("cannot open a UDP socket: " + errno_text(errno));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*where), length) != 0) {
    const std::string shown = ip_version(address) == 6 ? "[" + address + "]" : address;
    return base::fail("cannot bind UDP to " + shown + ":" + std::to_string(port) + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace

int ip_version(std::string_view address) {
  if (address.empty() || address.size() >= 64) {
    return 0;
  }
  const std::string text(address.substr(0, address.find('%')));
  std::array<unsigned char, sizeof(in6_addr)> buffer{};
  if (inet_pton(AF_INET, text.c_str(), buffer.data()) == 1) {
    return address.find('%') == std::string_view::npos ? 4 : 0;
  }
  return inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1 ? 6 : 0;
}

bool is_ipv6_link_local(std::string_view address) {
  if (ip_version(address) != 6) {
    return false;
  }
  const std::string text(address.substr(0, address.find('%')));
  in6_addr parsed{};
  inet_pton(AF_INET6, text.c_str(), &parsed);
  return IN6_IS_ADDR_LINKLOCAL(&parsed);
}

bool LocalAddresses::has_family(int version) const {
  return std::any_of(addresses.begin(), addresses.end(),
                     [version](const std::string& address) { return ip_version(address) == version; });
}

base::Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::fail("cannot list network interfaces: " + errno_text(errno));
  }
  IfAddrsPtr owner(list);
  std::vector<InterfaceAddress> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr ||
        (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    // Up is enough: the kernel may report a fresh link's carrier (RUNNING)
    // up to a second after the link came up, and a candidate gathered then
    // works as soon as the carrier is there. libnice asks no more either.
    if ((entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      // IPv4-mapped and site-local (deprecated, RFC 3879) addresses are no
      // host candidates (RFC 8445 §5.1.1.1).
      if (IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_SITELOCAL(&address)) {
        continue;
      }
    }
    InterfaceAddress item;
    item.interface = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.address = to_text(entry->ifa_addr, entry->ifa_name);
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    found.push_back(std::move(item));
  }
  return found;
}

base::Result<LocalAddresses> resolve_local_addresses(const std::vector<std::string>& listen,
                                                     const std::vector<InterfaceAddress>& interfaces) {
  if (listen.empty()) {
    return base::fail("no listen address");
  }
  LocalAddresses result;
  bool port_set = false;
  bool any_ipv4 = false;
  bool any_ipv6 = false;
  auto add = [](std::vector<std::string>& to, const std::string& address) {
    if (std::find(to.begin(), to.end(), address) == to.end()) {
      to.push_back(address);
    }
  };
  for (const auto& text : listen) {
    auto host_port = split_host_port(text);
    if (!host_port) {
      return tl::unexpected(host_port.error());
    }
    if (port_set && host_port->port != result.port) {
      return base::fail("the listen addresses name different ports; the ICE agent uses one port");
    }
    port_set = true;
    result.port = host_port->port;

    // A literal stays as written: a link-local one keeps its zone.
    auto address =
        ip_version(host_port->host) != 0 ? base::Result<std::string>(host_port->host) : resolve_host(host_port->host);
    if (!address) {
      return base::fail("invalid listen address \"" + text + "\"", address.error());
    }
    if (*address == "0.0.0.0") {
      any_ipv4 = true;
    } else if (*address == "::") {
      any_ipv6 = true;
    } else {
      add(result.addresses, *address);
      continue;
    }
    const int version = *address == "::" ? 6 : 4;
    for (const auto& item : interfaces) {
      if (item.loopback || ip_version(item.address) != version) {
        continue;
      }
      add(is_ipv6_link_local(item.address) ? result.link_local : result.addresses, item.address);
    }
  }
  if (result.addresses.empty()) {
    for (const auto& item : interfaces) {
      const int version = ip_version(item.address);
      if (item.loopback && ((version == 4 && any_ipv4) || (version == 6 && any_ipv6))) {
        add(result.addresses, item.address);
        result.loopback_fallback = true;
      }
    }
  }
  const auto keep_bindable = [port = result.port](std::vector<std::string>& addresses, base::Status& last_error) {
    std::vector<std::string> bindable;
    for (const auto& address : addresses) {
      if (auto ok = check_bindable(address, port)) {
        bindable.push_back(address);
      } else {
        last_error = ok;
      }
    }
    addresses = std::move(bindable);
  };
  base::Status last_error;
  const bool none = result.addresses.empty();
  keep_bindable(result.addresses, last_error);
  base::Status link_local_error;
  keep_bindable(result.link_local, link_local_error);
  if (result.addresses.empty()) {
    if (!none && !last_error) {
      return base::fail("no UDP socket could be bound on the listen addresses", last_error.error());
    }
    return base::fail(any_ipv6 ? "no up IPv4 or IPv6 interface to listen on" : "no up IPv4 interface to listen on");
  }
  return result;
}

}  // namespace rtc::ice
