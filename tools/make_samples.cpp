// Draws the demonstration pair: a day and a night scene of the same hills,
// 24-bit bottom-up bitmaps whose rows need padding.
//
//   kolmu-samples DAY.bmp NIGHT.bmp

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// 301 pixels take 903 bytes, so each row needs one padding byte; a width divisible by 4 would need
// none.
constexpr int width = 301;
constexpr int height = 181;

struct Rgb {
  double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Height of the ridge above the bottom edge, always between 21 and 89. Both scenes call it, so
// their outlines match.
double hill(int x) {
  return 55 + 22 * std::sin(x * 0.021) + 12 * std::sin(x * 0.057 + 1.3);
}

// y counts from the top.
Rgb day_pixel(int x, int y) {
  Rgb sky = mix({90, 160, 235}, {200, 228, 250}, y / double(height));
  const double sun = std::hypot(x - 225.0, y - 45.0);
  // Solid disc to radius 20, then a glow that fades out at 30: at 25 it is half sun, half sky.
  if (sun < 20) sky = {255, 236, 120};
  else if (sun < 30) sky = mix({255, 236, 120}, sky, (sun - 20) / 10);
  // Tested last so the hills cover the sun. The factor can slightly exceed 1 on the highest
  // ridges, but the colours stay within 0 to 255.
  if (height - y < hill(x)) return mix({70, 160, 60}, {30, 110, 40}, (height - y) / 80.0);
  return sky;
}

Rgb night_pixel(int x, int y) {
  Rgb sky = mix({8, 12, 40}, {30, 40, 90}, y / double(height));
  // A fixed hash of the position scatters the stars, so every run draws the same sky.
  const unsigned h = static_cast<unsigned>(x * 7919 + y * 104729) % 997;
  if (h < 3) sky = {235, 235, 255};
  const double moon = std::hypot(x - 70.0, y - 40.0);
  const double shadow = std::hypot(x - 78.0, y - 35.0);
  // The crescent is the part of the moon's disc outside a smaller disc shifted right and up.
  if (moon < 16 && shadow >= 14) sky = {240, 240, 220};
  if (height - y < hill(x)) return mix({20, 40, 35}, {8, 18, 20}, (height - y) / 80.0);
  return sky;
}

// Least significant byte first, whatever the host's byte order: 54 becomes 54, 0, 0, 0.
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

bool write_scene(const char* name, Rgb (*pixel)(int, int)) {
  // Rounds up to a multiple of 4: 903 + 3 = 906, and 906 / 4 * 4 = 904.
  const std::uint32_t row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t image = row * height;
  std::vector<unsigned char> out;
  out.push_back('B');
  out.push_back('M');
  put32(out, 54 + image);  // file size
  put32(out, 0);           // reserved
  put32(out, 54);          // pixel data offset
  put32(out, 40);          // information header size
  put32(out, width);
  put32(out, height);      // positive: bottom-up
  put16(out, 1);           // planes
  put16(out, 24);          // bits per pixel
  put32(out, 0);           // no compression
  put32(out, image);
  put32(out, 2835);        // 72 dpi
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = pixel(x, y);
      // Bitmaps store blue first. The cast drops the fraction and needs values within a byte's
      // range.
      out.push_back(static_cast<unsigned char>(c.b));
      out.push_back(static_cast<unsigned char>(c.g));
      out.push_back(static_cast<unsigned char>(c.r));
    }
    while ((out.size() - 54) % 4 != 0) out.push_back(0);  // row padding
  }
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose comes first so the file is closed even after a short write; it can also report a failed
  // flush.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kolmu-samples DAY.bmp NIGHT.bmp\n", stderr);
    return 2;
  }
  // A failed day scene skips the night one; a failed night scene leaves the day file in place.
  if (!write_scene(argv[1], day_pixel) || !write_scene(argv[2], night_pixel)) {
    std::perror("kolmu-samples");
    return 1;
  }
  return 0;
}
