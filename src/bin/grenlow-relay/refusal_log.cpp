// Rate-limited refusal lines; refusal_log.hpp says how.
#include "refusal_log.hpp"

#include <fmt/format.h>

namespace relay {

std::string shown_path(std::string_view path) {
  if (path.size() <= kShownPathBytes) return std::string(path);
  return fmt::format("{}... ({} bytes)", path.substr(0, kShownPathBytes), path.size());
}

std::string RefusalLog::admit(std::string_view reason, std::string line, Clock::time_point now) {
  auto it = reasons_.find(reason);
  if (it == reasons_.end()) {
    // The reasons are the relay's own fixed texts: a small set.
    reasons_.emplace(std::string(reason), Reason{now, 0});
    return line;
  }
  Reason& entry = it->second;
  if (now - entry.logged < interval_) {
    ++entry.left_out;
    return {};
  }
  if (entry.left_out > 0) {
    line += fmt::format(" (and {} more refusals for this reason in the {} s before)", entry.left_out,
                        std::chrono::duration_cast<std::chrono::seconds>(now - entry.logged).count());
  }
  entry = Reason{now, 0};
  return line;
}

}  // namespace relay
