// For tests: the tool's logger ("osprel") replaced by one that keeps its
// records in memory, as "<level> <message>", while the object lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "logging.hpp"

namespace grenlow::test {

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(std::string(kToolTarget), sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::drop(std::string(kToolTarget));
    spdlog::register_logger(std::move(logger));
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() { spdlog::drop(std::string(kToolTarget)); }

  [[nodiscard]] std::vector<std::string> records() const {
    auto records = sink_->last_formatted();
    for (auto& record : records) {
      while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.pop_back();
    }
    return records;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace grenlow::test
