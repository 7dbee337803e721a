// Runs a GLib main context on an io_context's thread, with no thread of its
// own: the context's file descriptors and its next timeout become asio waits,
// and GLib's cycle (prepare, query, check, dispatch) runs in their handlers.
// The context's sources then run where the io_context's handlers run, so an
// event of the context reaches its owner without a hand-over between
// threads.
//
// The context must be created with G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING:
// the pump owns it only while it runs a cycle, and that flag makes every
// source attached meanwhile, from any thread, wake the pump.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace rtc::ice {

class MainContextPump {
 public:
  MainContextPump() = default;
  MainContextPump(const MainContextPump&) = delete;
  MainContextPump& operator=(const MainContextPump&) = delete;
  virtual ~MainContextPump() = default;

  // Starts pumping `context` (kept referenced) on `io`'s thread.
  [[nodiscard]] static std::shared_ptr<MainContextPump> start(boost::asio::io_context& io, GMainContext* context);

  // From a source's callback: runs `work` once the dispatch that called it
  // has returned, in the same handler, before the pump waits again; so the
  // work a dispatch gathered is done without a handler of its own. Works
  // queued this way run in order. Call on the io_context's thread only.
  virtual void after_dispatch(std::function<void()> work) = 0;

  // No source of the context runs from the pump once this returns. Call on
  // the io_context's thread, or while it runs no handler. Idempotent.
  virtual void stop() noexcept = 0;
};

}  // namespace rtc::ice
