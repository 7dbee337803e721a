// What a supervisor (grenlow-pool) learns of the offer intake: one line per
// step on the descriptor that GRENLOW_STATUS_FD names, "waiting" once the
// intake's connection is open (again after each reconnection) and "offer"
// once the first message has arrived on it. Without the variable nothing is
// written.
#pragma once

#include <optional>
#include <string_view>

namespace grenlow {

inline constexpr const char* kStatusFdVariable = "GRENLOW_STATUS_FD";

enum class IntakeStep { Waiting, Offer };

[[nodiscard]] std::string_view to_string(IntakeStep step) noexcept;

// The descriptor that GRENLOW_STATUS_FD names: a decimal number from 3 up
// that is open; none otherwise.
[[nodiscard]] std::optional<int> status_descriptor();

// Writes the step's line; a failure (the supervisor went away) is ignored,
// the session goes on without it.
void report_intake_step(IntakeStep step) noexcept;

}  // namespace grenlow
