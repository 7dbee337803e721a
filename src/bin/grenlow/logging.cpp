// Logger set-up and the record format.
#include "logging.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace grenlow {
namespace {

constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", "OFF"};

// %& : the level in capitals, padded to five.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& /*tm*/, spdlog::memory_buf_t& dest) override {
    const auto name = kLevelNames[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
    for (auto n = name.size(); n < 5; ++n) {
      dest.push_back(' ');
    }
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

// %~ : the message, with every line after the first indented by four spaces.
class IndentedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& /*tm*/, spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    std::size_t start = 0;
    while (true) {
      const auto end = text.find('\n', start);
      auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      dest.append(line.data(), line.data() + line.size());
      if (end == std::string_view::npos) {
        break;
      }
      dest.append(std::string_view("\n    "));
      start = end + 1;
    }
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<IndentedMessageFlag>();
  }
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (const char c : text) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

spdlog::color_mode style_from_environment() {
  const char* style = std::getenv(kLogStyleVariable);
  const std::string_view value = style == nullptr ? "auto" : style;
  if (value == "always") return spdlog::color_mode::always;
  if (value == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<UpperLevelFlag>('&');
  formatter->add_flag<IndentedMessageFlag>('~');
  formatter->set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%&%$ %n] %~");
  return formatter;
}

std::shared_ptr<spdlog::logger> tool_logger() {
  auto logger = spdlog::get(std::string(kToolTarget));
  if (!logger) {
    // Before init_logging: a silent logger, so early callers never crash.
    static const auto silent =
        std::make_shared<spdlog::logger>(std::string(kToolTarget), std::make_shared<spdlog::sinks::null_sink_mt>());
    return silent;
  }
  return logger;
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    if (it->first == target) {
      return it->second;
    }
  }
  return fallback;
}

LogFilter parse_log_filter(std::string_view text) {
  LogFilter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto directive = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (directive.empty()) {
      continue;
    }
    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (const auto level = parse_level(directive)) {
        filter.fallback = *level;
      }
      continue;
    }
    const auto target = trim(directive.substr(0, equals));
    if (const auto level = parse_level(trim(directive.substr(equals + 1))); level && !target.empty()) {
      filter.targets.emplace_back(std::string(target), *level);
    }
  }
  return filter;
}

void init_logging() {
  const char* text = std::getenv(kLogFilterVariable);
  const auto filter = parse_log_filter(text == nullptr ? std::string_view() : std::string_view(text));

  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(style_from_environment());
  sink->set_formatter(make_formatter());

  for (const auto target : {kToolTarget, kStackTarget}) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    logger->set_level(filter.level_for(target));
    logger->flush_on(spdlog::level::trace);
    spdlog::drop(std::string(target));
    spdlog::register_logger(logger);
  }
  // Anything logged through spdlog's default logger goes out in the same
  // form under the stack's target.
  spdlog::set_default_logger(spdlog::get(std::string(kStackTarget)));
}

spdlog::logger& log() {
  return *tool_logger();
}

void log_fatal(std::string_view text) {
  const auto logger = tool_logger();
  if (logger->should_log(spdlog::level::err)) {
    logger->error("{}", text);
    return;
  }
  // The filter hides errors: the fatal report still goes out, in the same form.
  auto loud = logger->clone(std::string(kToolTarget));
  loud->set_level(spdlog::level::err);
  loud->error("{}", text);
}

}  // namespace grenlow
