// From the configured ICE server list to STUN and TURN settings.
#include "ice/ice_servers.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include "base/c_ptr.hpp"
#include "log.hpp"

namespace rtc::ice {

base::Result<std::string> resolve_host(const std::string& host) {
  std::array<unsigned char, sizeof(in6_addr)> literal{};
  if (inet_pton(AF_INET, host.c_str(), literal.data()) == 1 || inet_pton(AF_INET6, host.c_str(), literal.data()) == 1) {
    return host;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const base::CPtr<addrinfo, freeaddrinfo> owner(found);
  if (rc != 0 || owner == nullptr) {
    return base::fail("could not resolve \"" + host + "\": " + gai_strerror(rc));
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = owner.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    if (entry->ai_family == AF_INET6 && chosen == nullptr) {
      chosen = entry;
    }
  }
  if (chosen == nullptr) {
    return base::fail("\"" + host + "\" has no IPv4 or IPv6 address");
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (chosen->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr, text.data(), text.size());
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr, text.data(), text.size());
  }
  return std::string(text.data());
}

base::Result<IceServers> resolve_ice_servers(const std::vector<RTCIceServer>& servers, HostResolver resolve) {
  struct Parsed {
    IceServerUrl url;
    const RTCIceServer* server;
  };
  std::vector<Parsed> parsed;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = parse_ice_server_url(text);
      if (!url) {
        return tl::unexpected(url.error());
      }
      if (url->kind != IceServerKind::Stun && (server.username.empty() || server.credential.empty())) {
        return base::fail("the TURN server \"" + text + "\" needs a user name and a credential");
      }
      parsed.push_back({std::move(*url), &server});
    }
  }

  auto& log = stack_log();
  IceServers result;
  for (const auto& [url, server] : parsed) {
    if (url.kind == IceServerKind::Stun && result.stun) {
      log.warn("ICE: only one STUN server is used; ignoring stun:{}:{}", url.host, url.port);
      continue;
    }
    auto address = resolve(url.host);
    if (!address) {
      log.warn("ICE: leaving out server {}:{}: {}", url.host, url.port, address.error().text());
      continue;
    }
    if (url.kind == IceServerKind::Stun) {
      result.stun = StunServer{std::move(*address), url.port};
    } else {
      result.turn.push_back(
          TurnServer{url.kind, std::move(*address), url.port, url.host, server->username, server->credential});
    }
  }
  return result;
}

}  // namespace rtc::ice
