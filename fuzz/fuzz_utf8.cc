// UTF-8 validation agrees with a plain decoder, text checked as it grows
// piece by piece, or in separate pieces, is judged as it is whole, and
// lossy decoding always gives valid text that equals the input when the
// input was valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"

namespace {

bool reference_valid(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t b = p[i];
    std::size_t length;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Where `bytes` is cut, at points the bytes themselves choose (the same
// input always cuts the same way): mostly a few bytes at a time, so that
// pieces end inside characters, and now and then a long stretch.
template <class Cut>
void cut_pieces(std::string_view bytes, Cut&& cut) {
  std::uint64_t state = 0xcbf29ce484222325u;
  for (const char byte : bytes) state = (state ^ static_cast<unsigned char>(byte)) * 0x100000001b3u;
  std::size_t end = 0;
  while (end < bytes.size()) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const std::uint64_t r = state >> 33;
    const std::size_t start = end;
    end += r % 8 == 0 ? r % (bytes.size() - end + 1) : r % 5;
    if (end > bytes.size()) end = bytes.size();
    cut(start, end);
  }
}

bool valid_piece_by_piece(std::string_view bytes) {
  collect::Utf8Check check;
  cut_pieces(bytes, [&](std::size_t, std::size_t end) { check.add(bytes.substr(0, end)); });
  return check.finish(bytes);
}

bool valid_in_separate_pieces(std::string_view bytes) {
  collect::Utf8Pieces check;
  cut_pieces(bytes, [&](std::size_t start, std::size_t end) {
    check.add(bytes.substr(start, end - start));
  });
  return check.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = collect::is_valid_utf8(bytes);
  if (valid != reference_valid(data, size)) std::abort();
  if (valid_piece_by_piece(bytes) != valid) std::abort();
  if (valid_in_separate_pieces(bytes) != valid) std::abort();
  const std::string lossy = collect::lossy_utf8(bytes);
  if (!collect::is_valid_utf8(lossy)) std::abort();
  if (valid && lossy != bytes) std::abort();
  return 0;
}
