// IPv4 UDP addresses as the command line writes them: HOST:PORT, where HOST is
// a dotted quad or "localhost".
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

namespace grenlow_offer {

[[nodiscard]] std::optional<sockaddr_in> parse_ipv4_address(std::string_view text);
[[nodiscard]] std::string ipv4_address_text(const sockaddr_in& address);

}  // namespace grenlow_offer
