// RLIMIT_NOFILE at start: raised as far as allowed, then checked against
// what the configured caps can hold open.
#include "descriptors.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/errno_text.hpp"
#include "relay_config.hpp"

namespace relay {

namespace {

// Listeners, the event loop's own descriptors, the log, a configuration
// being reloaded, OpenSSL's reads of certificate files.
constexpr std::uint64_t kMargin = 32;

}  // namespace

std::uint64_t descriptors_needed(const RelayConfig& config) {
  const std::uint64_t per_connection = config.static_dir ? 2 : 1;  // a static file open while it is sent
  const std::uint64_t metrics = config.metrics_port ? kMetricsConnections + 1 : 0;
  return config.connections * per_connection + kRefusingConnections + metrics + kMargin;
}

base::Result<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::fail("reading the descriptor limit: " + base::errno_text(errno));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Refused (a system call filter without @resources): the soft limit
    // stays, and the check against the connections says whether it is enough.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

base::Status check_descriptors(const RelayConfig& config, std::uint64_t limit) {
  const std::uint64_t needed = descriptors_needed(config);
  if (needed <= limit) return {};
  return base::fail(fmt::format(
      "connections = {} needs {} file descriptors, the limit is {} (raise LimitNOFILE= or ulimit -n, or lower "
      "connections)",
      config.connections, needed, limit));
}

}  // namespace relay
