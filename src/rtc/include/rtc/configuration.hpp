// Peer connection configuration: ICE servers and UDP listen addresses.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rtc {

// One entry of the W3C iceServers list. URLs are W3C forms: "stun:host:port",
// "turn:host:port?transport=udp|tcp", "turns:host:port".
struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct RTCConfiguration {
  std::vector<RTCIceServer> ice_servers;
  // Local addresses the ICE agent binds its UDP sockets on; "0.0.0.0:0"
  // means every IPv4 interface with an ephemeral port, "[::]:0" every IPv6
  // one (global and unique-local; link-local ones when the peer offers
  // link-local candidates).
  std::vector<std::string> listen_addresses{"0.0.0.0:0"};
  // RFC 8841: the largest message this side takes, as the description's
  // a=max-message-size tells the peer; 0 is the stack's own limit (256 KiB).
  // A larger message that still arrives is delivered: what to do with it is
  // the application's choice.
  std::size_t max_message_size = 0;
};

}  // namespace rtc
