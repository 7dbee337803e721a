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

#include "base/c_ptr.hpp"
#include "base/unique_fd.hpp"
#include "ice/errno_text.hpp"
#include "ice/ice_servers.hpp"

namespace rtc::ice {
namespace {

using IfAddrsPtr = base::CPtr<ifaddrs, freeifaddrs>;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

[[nodiscard]] base::Result<HostPort> split_host_port(std::string_view text) {
  const auto fail = [text](std::string_view why) {
    return base::fail("invalid listen address \"" + std::string(text) + "\": " + std::string(why));
  };
  if (text.starts_with('[')) {
    return fail("IPv6 is not supported; give an IPv4 address");
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("expected HOST:PORT");
  }
  if (text.substr(0, colon).find(':') != std::string_view::npos) {
    return fail("IPv6 is not supported; give an IPv4 address");
  }
  HostPort result;
  result.host = std::string(text.substr(0, colon));
  if (result.host.empty()) {
    return fail("no host");
  }
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return fail("invalid port");
  }
  result.port = static_cast<std::uint16_t>(value);
  return result;
}

[[nodiscard]] base::Result<in_addr> resolve_ipv4(const std::string& host) {
  auto text = resolve_ipv4_host(host);
  if (!text) {
    return tl::unexpected(text.error());
  }
  in_addr address{};
  inet_pton(AF_INET, text->c_str(), &address);
  return address;
}

[[nodiscard]] std::string to_text(in_addr address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &address, text.data(), text.size());
  return text.data();
}

// Binds a throw-away UDP socket to tell whether the agent will be able to.
[[nodiscard]] base::Status check_bindable(const std::string& address, std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return base::fail("cannot open a UDP socket: " + errno_text(errno));
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    return base::fail("not an IPv4 address: " + address);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
    return base::fail("cannot bind UDP to " + address + ":" + std::to_string(port) + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace

base::Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::fail("cannot list network interfaces: " + errno_text(errno));
  }
  IfAddrsPtr owner(list);
  std::vector<InterfaceAddress> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    // Up is enough: the kernel may report a fresh link's carrier (RUNNING)
    // up to a second after the link came up, and a candidate gathered then
    // works as soon as the carrier is there. libnice asks no more either.
    if ((entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    InterfaceAddress item;
    item.interface = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.address = to_text(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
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
  auto add = [&result](const std::string& address) {
    if (std::find(result.addresses.begin(), result.addresses.end(), address) == result.addresses.end()) {
      result.addresses.push_back(address);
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

    auto address = resolve_ipv4(host_port->host);
    if (!address) {
      return base::fail("invalid listen address \"" + text + "\"", address.error());
    }
    if (address->s_addr != htonl(INADDR_ANY)) {
      add(to_text(*address));
      continue;
    }
    for (const auto& item : interfaces) {
      if (!item.loopback) {
        add(item.address);
      }
    }
  }
  if (result.addresses.empty()) {
    for (const auto& item : interfaces) {
      if (item.loopback) {
        add(item.address);
        result.loopback_fallback = true;
      }
    }
  }
  std::vector<std::string> bindable;
  base::Status last_error;
  for (const auto& address : result.addresses) {
    if (auto ok = check_bindable(address, result.port)) {
      bindable.push_back(address);
    } else {
      last_error = ok;
    }
  }
  if (bindable.empty()) {
    if (!last_error) {
      return base::fail("no UDP socket could be bound on the listen addresses", last_error.error());
    }
    return base::fail("no up IPv4 interface to listen on");
  }
  result.addresses = std::move(bindable);
  return result;
}

}  // namespace rtc::ice
