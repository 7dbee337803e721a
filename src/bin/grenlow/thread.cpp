// Thread start-up through pthreads: std::thread cannot set a stack size.
#include "thread.hpp"

#include <pthread.h>

#include <utility>

#include "base/errno_text.hpp"

namespace grenlow {

struct ThreadHandle::Shared {
  std::function<void()> body;
  std::string name;
  std::atomic<bool> finished{false};
};

namespace {

void* thread_entry(void* arg) noexcept {
  // The new thread holds one reference for as long as it runs.
  const std::unique_ptr<std::shared_ptr<ThreadHandle::Shared>> owner(
      static_cast<std::shared_ptr<ThreadHandle::Shared>*>(arg));
  const std::shared_ptr<ThreadHandle::Shared> shared = std::move(*owner);
  pthread_setname_np(pthread_self(), shared->name.c_str());
  try {
    shared->body();
  } catch (...) {
    // A body never throws by design; if one does, the thread just ends.
  }
  shared->body = nullptr;
  shared->finished.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept
    : shared_(std::move(other.shared_)),
      native_(std::exchange(other.native_, 0)),
      joinable_(std::exchange(other.joinable_, false)) {}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    if (joinable_) {
      pthread_detach(static_cast<pthread_t>(native_));
    }
    shared_ = std::move(other.shared_);
    native_ = std::exchange(other.native_, 0);
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() {
  if (joinable_) {
    pthread_detach(static_cast<pthread_t>(native_));
  }
}

bool ThreadHandle::finished() const noexcept {
  return shared_ == nullptr || shared_->finished.load(std::memory_order_acquire);
}

void ThreadHandle::join() {
  if (joinable_) {
    pthread_join(static_cast<pthread_t>(native_), nullptr);
    joinable_ = false;
  }
}

base::Result<ThreadHandle> spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  if (name.size() > 15) {
    name.resize(15);
  }
  auto shared = std::make_shared<ThreadHandle::Shared>();
  shared->body = std::move(body);
  shared->name = std::move(name);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    if (const int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return base::fail(std::string("cannot set the thread stack size: ") + base::errno_text(rc));
    }
  }
  auto owner = std::make_unique<std::shared_ptr<ThreadHandle::Shared>>(shared);
  pthread_t native{};
  const int rc = pthread_create(&native, &attr, thread_entry, owner.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return base::fail(std::string("cannot create a thread: ") + base::errno_text(rc));
  }
  (void)owner.release();  // the thread owns it now

  ThreadHandle handle;
  handle.shared_ = std::move(shared);
  handle.native_ = static_cast<unsigned long>(native);
  handle.joinable_ = true;
  return handle;
}

}  // namespace grenlow
