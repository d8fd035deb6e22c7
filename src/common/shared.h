#pragma once

#include <cstddef>
#include <utility>

namespace collect {

/// Shared ownership of one value, for one thread: a plain count beside the
/// value in one allocation, with no polymorphic control block (whose checks
/// the sanitizers cannot make once the process is out of descriptors).
template <class T>
class Shared {
 public:
  Shared() = default;
  template <class... Args>
  static Shared make(Args&&... args) {
    Shared made;
    made.box_ = new Box{T(std::forward<Args>(args)...), 1};
    return made;
  }
  Shared(const Shared& other) : box_(other.box_) {
    if (box_ != nullptr) ++box_->holders;
  }
  Shared(Shared&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  Shared& operator=(Shared other) noexcept {
    std::swap(box_, other.box_);
    return *this;
  }
  ~Shared() {
    if (box_ != nullptr && --box_->holders == 0) delete box_;
  }

  explicit operator bool() const { return box_ != nullptr; }
  T& operator*() const { return box_->value; }
  T* operator->() const { return &box_->value; }

 private:
  struct Box {
    T value;
    std::size_t holders;
  };
  Box* box_ = nullptr;
};

}  // namespace collect
