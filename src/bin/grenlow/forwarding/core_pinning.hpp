// Pinning the calling thread to one processor core.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace grenlow {

// Restricts the calling thread to `core`. Core numbers of 64 and more are
// used as they are (the affinity set holds up to CPU_SETSIZE cores); a core
// the machine lacks leaves the thread unpinned. The outcome is ignored.
void pin_current_thread(std::size_t core) noexcept;

// Pins to the core at `position` of `cores` when the list is set.
void pin_current_thread_to(const std::optional<std::array<std::size_t, 4>>& cores, std::size_t position) noexcept;

}  // namespace grenlow
