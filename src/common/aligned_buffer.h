#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace collect {

/// Memory that starts on a cache line: the system copies a file into
/// memory that is not aligned like its own pages markedly slower.
class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 64;

  AlignedBuffer() = default;

  /// A buffer of `size` bytes, or an empty one where there is no memory.
  static AlignedBuffer of(std::size_t size) {
    AlignedBuffer buffer;
    buffer.data_.reset(
        static_cast<char*>(::operator new[](size, std::align_val_t{kAlignment}, std::nothrow)));
    return buffer;
  }

  char* data() const { return data_.get(); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  struct Release {
    void operator()(char* data) const { ::operator delete[](data, std::align_val_t{kAlignment}); }
  };
  std::unique_ptr<char[], Release> data_;
};

}  // namespace collect
