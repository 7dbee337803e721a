// Typed owners for C library objects: CPtr<SSL, SSL_free> frees with SSL_free.
#pragma once

#include <memory>

namespace base {

template <auto Fn>
struct CFree {
  void operator()(auto* p) const noexcept { Fn(p); }
};

template <class T, auto Fn>
using CPtr = std::unique_ptr<T, CFree<Fn>>;

}  // namespace base
