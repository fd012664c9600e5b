// A value behind a mutex that becomes poisoned when a holder of the lock
// leaves by an exception, so that half-done work is never built upon: every
// later lock attempt fails with `kPoisonedLock`.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "util/result.h"

namespace tarnwick {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded* owner) : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Fails with `kPoisonedLock` once a holder has unwound through an exception.
  Result<Lock> lock() {
    Lock held(this);
    if (poisoned_) return err(ErrorCode::kLocked, kPoisonedLock);
    return Result<Lock>(std::move(held));
  }

  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace tarnwick
