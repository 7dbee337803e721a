// posix_spawn with file actions: the child gets exactly fds 0-2 (inherited)
// and the two the pool hands it; all the pool's own are close-on-exec.
#include "session_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/errno_text.hpp"

namespace grenlow_pool {
namespace {

// Above the descriptors handed to a session, so that dup2 always copies
// (and so clears close-on-exec) instead of finding the same number.
constexpr int kLowestOwnFd = 10;

[[nodiscard]] tl::unexpected<base::Error> os_failure(std::string_view what, int code) {
  return base::fail(std::string(what) + ": " + base::errno_text(code));
}

[[nodiscard]] base::Result<base::UniqueFd> moved_up(int fd) {
  base::UniqueFd original(fd);
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestOwnFd);
  if (high < 0) return os_failure("cannot move a descriptor", errno);
  return base::UniqueFd(high);
}

class SpawnActions {
 public:
  SpawnActions() { valid_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (valid_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  [[nodiscard]] bool valid() const noexcept { return valid_; }
  [[nodiscard]] posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool valid_ = false;
};

}  // namespace

base::Result<base::UniqueFd> sealed_config(const std::string& text) {
  const int raw = ::memfd_create("grenlow-session.toml", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) return os_failure("cannot make the sessions' configuration file", errno);
  auto fd = moved_up(raw);
  if (!fd) return fd;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd->get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return os_failure("cannot write the sessions' configuration file", errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (::fcntl(fd->get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return os_failure("cannot seal the sessions' configuration file", errno);
  }
  return fd;
}

std::vector<std::string> session_environment(char** environ_entries) {
  constexpr std::string_view kVariable = "GRENLOW_STATUS_FD=";
  std::vector<std::string> environment;
  for (char** entry = environ_entries; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(kVariable)) environment.emplace_back(*entry);
  }
  environment.push_back(std::string(kVariable) + std::to_string(kStatusFd));
  return environment;
}

base::Result<SessionProcess> start_session(const std::string& grenlow, int config_fd,
                                           const std::vector<std::string>& environment) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_failure("cannot make a status pipe", errno);
  auto read_end = moved_up(ends[0]);
  auto write_end = moved_up(ends[1]);
  if (!read_end) return tl::unexpected(read_end.error());
  if (!write_end) return tl::unexpected(write_end.error());

  SpawnActions actions;
  if (!actions.valid() || ::posix_spawn_file_actions_adddup2(actions.get(), write_end->get(), kStatusFd) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), config_fd, kConfigFd) != 0) {
    return base::fail("cannot prepare a session's descriptors");
  }

  const std::string config_path = "/proc/self/fd/" + std::to_string(kConfigFd);
  std::vector<char*> argv{const_cast<char*>(grenlow.c_str()), const_cast<char*>(config_path.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, grenlow.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (spawned != 0) return os_failure("cannot start " + grenlow, spawned);
  return SessionProcess{pid, std::move(*read_end)};
}

}  // namespace grenlow_pool
