#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace collect {

/// A view of text that is followed by a NUL in the storage it views, so that
/// it can be handed to the system as it stands. Made from a std::string, a
/// string literal, or storage known to hold a NUL after the text.
class ZStringView {
 public:
  ZStringView(const std::string& text) : data_(text.c_str()), size_(text.size()) {}
  template <std::size_t N>
  ZStringView(const char (&literal)[N]) : data_(literal), size_(N - 1) {}

  /// `data[size]` must be a NUL.
  static ZStringView terminated(const char* data, std::size_t size) {
    return ZStringView(data, size);
  }

  const char* c_str() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }

 private:
  ZStringView(const char* data, std::size_t size) : data_(data), size_(size) {}

  const char* data_;
  std::size_t size_;
};

}  // namespace collect
