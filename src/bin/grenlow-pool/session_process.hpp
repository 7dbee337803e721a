// One pooled session: a grenlow process started by the pool, reading
// its configuration from the pool's sealed memory file and telling the pool
// of its intake's steps on a pipe (GRENLOW_STATUS_FD).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace grenlow_pool {

// Where the session finds what the pool gives it.
inline constexpr int kStatusFd = 3;
inline constexpr int kConfigFd = 4;

// The configuration text in a sealed memfd (no write, grow or shrink), so
// every session reads the same bytes and none can change them.
[[nodiscard]] base::Result<base::UniqueFd> sealed_config(const std::string& text);

struct SessionProcess {
  pid_t pid = -1;
  base::UniqueFd status;  // read end of the session's status pipe
};

// Starts `grenlow /proc/self/fd/4` with the configuration as fd 4 and the
// status pipe's write end as fd 3; every other descriptor of the pool stays
// out of it. The environment is the pool's, with GRENLOW_STATUS_FD=3. The
// session gets SIGTERM when the pool ends; a child that cannot run grenlow
// ends with status 127. Call from the pool's only thread (fork).
[[nodiscard]] base::Result<SessionProcess> start_session(const std::string& grenlow, int config_fd,
                                                         const std::vector<std::string>& environment);

// The pool's environment without any GRENLOW_STATUS_FD, and that variable
// set to the session's descriptor.
[[nodiscard]] std::vector<std::string> session_environment(char** environ_entries);

}  // namespace grenlow_pool
