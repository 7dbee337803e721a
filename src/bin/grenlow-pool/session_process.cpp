// fork and exec: the child gets exactly fds 0-2 (inherited) and the two the
// pool hands it, all the pool's own being close-on-exec, and it is told to
// end with the pool (PR_SET_PDEATHSIG), which posix_spawn cannot ask for.
#include "session_process.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "base/errno_text.hpp"

namespace grenlow_pool {
namespace {

// Above the descriptors handed to a session, so that dup2 always copies
// (and so clears close-on-exec) instead of finding the same number.
constexpr int kLowestOwnFd = 10;
// The status of a child that could not become a session.
constexpr int kExecFailed = 127;

[[nodiscard]] tl::unexpected<base::Error> os_failure(std::string_view what, int code) {
  return base::fail(std::string(what) + ": " + base::errno_text(code));
}

[[nodiscard]] base::Result<base::UniqueFd> moved_up(int fd) {
  base::UniqueFd original(fd);
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestOwnFd);
  if (high < 0) return os_failure("cannot move a descriptor", errno);
  return base::UniqueFd(high);
}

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

  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls run.
  const std::string config_path = "/proc/self/fd/" + std::to_string(kConfigFd);
  std::vector<char*> argv{const_cast<char*>(grenlow.c_str()), const_cast<char*>(config_path.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  const pid_t pool = ::getpid();
  const int status_fd = write_end->get();

  const pid_t pid = ::fork();
  if (pid < 0) return os_failure("cannot start a session", errno);
  if (pid == 0) {
    // The session ends with the pool, however the pool ends (SIGKILL
    // included): no session waits on the relay for a pool that is gone.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != pool) ::_exit(kExecFailed);
    // dup2 to another number clears close-on-exec on the copy only.
    if (::dup2(status_fd, kStatusFd) < 0 || ::dup2(config_fd, kConfigFd) < 0) ::_exit(kExecFailed);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the child has one thread; sigprocmask is async-signal-safe
    (void)::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::execve(grenlow.c_str(), argv.data(), envp.data());
    ::_exit(kExecFailed);
  }
  return SessionProcess{pid, std::move(*read_end)};
}

}  // namespace grenlow_pool
