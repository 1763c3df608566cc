#pragma once

// Test fixtures made in code: small bitmap files, patched one byte at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kolmu_impl::test {

using Bytes = std::vector<unsigned char>;

inline void put_le(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// `length` bytes of a fixed pattern that `seed` picks: two seeds, two runs
// of bytes that differ almost everywhere.
inline Bytes pattern(std::uint32_t seed, std::size_t length) {
  Bytes bytes(length);
  std::uint32_t state = seed * 2654435761u + 1;
  for (unsigned char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

// A bitmap with both headers and rows padded to four bytes. Odd widths make
// padding; `seed` picks the pixel bytes, so two seeds give two images.
inline Bytes make_bmp(std::int32_t width, std::int32_t height, std::uint16_t bpp,
                      std::uint32_t seed) {
  const std::uint32_t abs_height = static_cast<std::uint32_t>(height < 0 ? -height : height);
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * bpp + 31) / 32 * 4;
  const std::uint32_t image = row * abs_height;
  Bytes out{'B', 'M'};
  // file header
  put_le(out, 54 + image, 4);  // file size
  put_le(out, 0, 4);           // reserved
  put_le(out, 54, 4);          // pixel data offset
  // information header
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(width), 4);
  put_le(out, static_cast<std::uint32_t>(height), 4);
  put_le(out, 1, 2);           // planes
  put_le(out, bpp, 2);
  put_le(out, 0, 4);           // compression
  put_le(out, image, 4);
  put_le(out, 2835, 4);        // resolution, 72 dpi
  put_le(out, 2835, 4);
  put_le(out, 0, 4);           // colours used
  put_le(out, 0, 4);           // colours important
  const Bytes pixels = pattern(seed, image);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

inline Bytes with_byte(Bytes bytes, std::size_t at, unsigned char value) {
  bytes.at(at) = value;
  return bytes;
}

inline Bytes with_u32(Bytes bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + static_cast<std::size_t>(i)) = static_cast<unsigned char>(value >> (8 * i));
  return bytes;
}

inline Bytes prefix(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The one-line weighting rule, for tests to compare against.
constexpr int weigh(int d, int s, int p) { return (d * (100 - p) + s * p) / 100; }

// What a job must write: the first file with every byte (24, 32 bits) or
// every word's three fields (16 bits) from offset 54 weighed.
inline Bytes expected_mix(Bytes first, const Bytes& second, int p, int bpp) {
  if (bpp == 16) {
    for (std::size_t i = 54; i + 1 < first.size(); i += 2) {
      const int d = first[i] | first[i + 1] << 8;
      const int s = second[i] | second[i + 1] << 8;
      const int w = (weigh(d >> 10, s >> 10, p) << 10) |
                    (weigh(d >> 5 & 31, s >> 5 & 31, p) << 5) | weigh(d & 31, s & 31, p);
      first[i] = static_cast<unsigned char>(w);
      first[i + 1] = static_cast<unsigned char>(w >> 8);
    }
  } else {
    for (std::size_t i = 54; i < first.size(); ++i)
      first[i] = static_cast<unsigned char>(weigh(first[i], second[i], p));
  }
  return first;
}

// The rules for a pair once both files are open, spelled out for tests and
// fuzzers to hold the library against: a bitmap is 30 bytes or more and
// begins "BM"; a pair must agree in width, height, depth and length; the
// depth must be 16, 24 or 32.
inline bool is_bitmap(const Bytes& b) { return b.size() >= 30 && b[0] == 'B' && b[1] == 'M'; }

inline std::uint32_t field(const Bytes& b, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | b[at + static_cast<std::size_t>(i)];
  return value;
}

// "OK: ." or the pair's failure text, for two bitmaps.
inline const char* pair_text(const Bytes& first, const Bytes& second) {
  const std::uint32_t depth = field(first, 28, 2);
  if (field(first, 18, 4) != field(second, 18, 4) || field(first, 22, 4) != field(second, 22, 4) ||
      depth != field(second, 28, 2) || first.size() != second.size())
    return "ERR: Bitmap-dimensions/bitdepth don't match or corrupt files...";
  if (depth != 16 && depth != 24 && depth != 32) return "ERR: unsupported bitdepth";
  return "OK: .";
}

// A fresh, empty directory made current for the life of the object; the
// previous current directory is restored and the new one removed after.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) : previous_(std::filesystem::current_path()) {
    std::random_device random;
    do {
      path_ = std::filesystem::temp_directory_path() /
              ("kolmu-test-" + tag + "-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Names in the directory other than `keep`.
  std::vector<std::string> others(const std::vector<std::string>& keep) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      bool kept = false;
      for (const auto& k : keep) kept = kept || k == name;
      if (!kept) found.push_back(name);
    }
    return found;
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

}  // namespace kolmu_impl::test
