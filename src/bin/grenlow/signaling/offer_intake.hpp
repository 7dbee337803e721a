// Where the offer comes from and where the answer goes: the console, or the
// WebSocket endpoint when Publish is true and PublishType is "ws".
#pragma once

#include <string>

#include "base/result.hpp"
#include "lib/connection_config.hpp"
#include "rtc/session_description.hpp"

namespace grenlow {

// The path for both directions: the WebSocket endpoint when Publish is true
// and PublishType is exactly "ws"; none when Publish is true and PublishType
// holds anything else; the console otherwise (Publish absent or false, or
// PublishType absent).
enum class SignalingPath { Console, WebSocket, Unsupported };

[[nodiscard]] SignalingPath signaling_path(const osprel::ConnectionConfig& config) noexcept;

// The offer text, read from the chosen path. Runs on the calling thread and
// blocks until the text is complete. An unsupported PublishType is logged at
// error level as "Unsupported PublishType: {PublishType}" and gives the empty
// text, which the decoding then refuses.
[[nodiscard]] base::Result<std::string> obtain_offer_text(const osprel::ConnectionConfig& config);

// Hands the local description to the same path the offer came from.
[[nodiscard]] base::Status publish_answer(const rtc::RTCSessionDescription& answer,
                                          const osprel::ConnectionConfig& config);

}  // namespace grenlow
