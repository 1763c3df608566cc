// kolmu-blend-bench: both mixes through every path this CPU has, over one
// window of a job (window_length: both stay in cache, as in a job) and over
// 48 MiB at once (a 4096 x 4096 24-bit picture, from memory), beside a pass
// with the same memory traffic and next to no arithmetic: d = (d + s) >> 1.
// The ratio to that pass says how close a mix runs to the speed of memory.
// Every path is first checked against the one-line formula; a mismatch
// aborts before anything is timed.
//
//   kolmu-blend-bench [Google Benchmark flags, e.g. --benchmark_filter=48MiB]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "blend/kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define KOLMU_BENCH_X86 1
#else
#define KOLMU_BENCH_X86 0
#endif

namespace {

using kolmu_impl::Kernel;

constexpr int percent = 25;

int weigh(int d, int s, int p) { return (d * (100 - p) + s * p) / 100; }

unsigned char halve(unsigned char d, unsigned char s) {
  return static_cast<unsigned char>((d + s) >> 1);
}

// The pass to compare with, as fast as this CPU allows, so that the mixes
// are measured against memory and not against a slow loop.
#if KOLMU_BENCH_X86
__attribute__((target("avx512f,avx512bw"))) std::size_t halve_avx512(unsigned char* d, const unsigned char* s,
                                                                     std::size_t count) {
  const __m512i one = _mm512_set1_epi8(1);
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    const __m512i a = _mm512_loadu_si512(d + i);
    const __m512i b = _mm512_loadu_si512(s + i);
    _mm512_storeu_si512(d + i, _mm512_sub_epi8(_mm512_avg_epu8(a, b),
                                               _mm512_and_si512(_mm512_xor_si512(a, b), one)));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t halve_avx2(unsigned char* d, const unsigned char* s,
                                                       std::size_t count) {
  const __m256i one = _mm256_set1_epi8(1);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256i* at = reinterpret_cast<__m256i*>(d + i);
    const __m256i a = _mm256_loadu_si256(at);
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    // The average rounds up; taking back the lost low bit rounds down.
    const __m256i rounded_down = _mm256_sub_epi8(_mm256_avg_epu8(a, b),
                                                 _mm256_and_si256(_mm256_xor_si256(a, b), one));
    _mm256_storeu_si256(at, rounded_down);
  }
  return i;
}

__attribute__((target("sse2"))) std::size_t halve_sse2(unsigned char* d, const unsigned char* s,
                                                       std::size_t count) {
  const __m128i one = _mm_set1_epi8(1);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i* at = reinterpret_cast<__m128i*>(d + i);
    const __m128i a = _mm_loadu_si128(at);
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(at, _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one)));
  }
  return i;
}
#endif

// Aligned to the destination as the widest mix is, so that neither side pays
// for loads that cross cache lines.
void halve_pass(unsigned char* d, const unsigned char* s, std::size_t count) {
  std::size_t head = (0 - reinterpret_cast<std::uintptr_t>(d)) & 63;
  if (head > count) head = count;
  for (std::size_t i = 0; i < head; ++i) d[i] = halve(d[i], s[i]);
  d += head;
  s += head;
  count -= head;
  std::size_t i = 0;
#if KOLMU_BENCH_X86
  if (kolmu_impl::has_kernel(Kernel::avx512)) i = halve_avx512(d, s, count);
  else if (kolmu_impl::has_kernel(Kernel::avx2)) i = halve_avx2(d, s, count);
  else if (kolmu_impl::has_kernel(Kernel::sse2)) i = halve_sse2(d, s, count);
#endif
  for (; i < count; ++i) d[i] = halve(d[i], s[i]);
}

// Two pictures mixed from the offset past the headers, as the first window
// of a job is. Plain vectors: the bench is no host, and may throw.
struct Pair {
  std::vector<unsigned char> first, second;
  std::size_t count;
  unsigned char* destination() { return first.data() + kolmu_impl::offset::pixels; }
  const unsigned char* source() { return second.data() + kolmu_impl::offset::pixels; }
};

Pair make_pair(std::size_t count, std::uint32_t seed) {
  Pair pair{std::vector<unsigned char>(count + kolmu_impl::offset::pixels),
            std::vector<unsigned char>(count + kolmu_impl::offset::pixels), count};
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < count + kolmu_impl::offset::pixels; ++i) {
    state = state * 1664525u + 1013904223u;
    pair.first[i] = static_cast<unsigned char>(state >> 24);
    pair.second[i] = static_cast<unsigned char>(state >> 16);
  }
  return pair;
}

void ran_as_asked(Kernel asked, Kernel ran) {
  if (ran == asked) return;
  std::fprintf(stderr, "kolmu-blend-bench: %s was asked for and %s ran\n", kolmu_impl::kernel_name(asked),
               kolmu_impl::kernel_name(ran));
  std::abort();
}

[[noreturn]] void mismatch(const char* what, Kernel kernel, std::size_t at, int have, int want) {
  std::fprintf(stderr, "kolmu-blend-bench: %s through %s differs at byte %zu: have %d, want %d\n",
               what, kolmu_impl::kernel_name(kernel), at, have, want);
  std::abort();
}

// An odd length, so that every path also ends in its scalar tail.
void check_against_the_formula() {
  constexpr std::size_t count = (std::size_t{1} << 20) + 37;
  const Pair pair = make_pair(count, 1);
  for (const Kernel kernel : kolmu_impl::all_kernels) {
    if (!kolmu_impl::has_kernel(kernel)) continue;
    for (const int p : {0, 1, percent, 50, 99, 100}) {
      std::vector<unsigned char> d(pair.first.data(), pair.first.data() + count);
      const unsigned char* s = pair.second.data();
      ran_as_asked(kernel, kolmu_impl::mix_bytes_with(kernel, d.data(), s, count, p));
      for (std::size_t i = 0; i < count; ++i) {
        const int want = weigh(pair.first[i], s[i], p);
        if (d[i] != want) mismatch("mix_bytes", kernel, i, d[i], want);
      }
      d.assign(pair.first.data(), pair.first.data() + count);
      ran_as_asked(kernel, kolmu_impl::mix_words16_with(kernel, d.data(), s, count, p));
      for (std::size_t i = 0; i < count; ++i) {
        int want = pair.first[i];
        if (i % 2 == 0 && i + 1 < count) {
          const int dw = pair.first[i] | pair.first[i + 1] << 8;
          const int sw = s[i] | s[i + 1] << 8;
          const int w = weigh(dw >> 10, sw >> 10, p) << 10 |
                        weigh(dw >> 5 & 31, sw >> 5 & 31, p) << 5 | weigh(dw & 31, sw & 31, p);
          want = w & 0xFF;
          if (d[i + 1] != (w >> 8)) mismatch("mix_words16", kernel, i + 1, d[i + 1], w >> 8);
        } else if (i % 2 == 1) {
          continue;
        }
        if (d[i] != want) mismatch("mix_words16", kernel, i, d[i], want);
      }
    }
  }
  std::vector<unsigned char> d(pair.first.data(), pair.first.data() + count);
  halve_pass(d.data(), pair.second.data(), count);
  for (std::size_t i = 0; i < count; ++i)
    if (d[i] != halve(pair.first[i], pair.second[i])) mismatch("the halving pass", Kernel::scalar, i, d[i], 0);
}

struct Size {
  const char* name;
  std::size_t bytes;
};

// One window of a job, then a whole 48 MiB picture at once.
const Size sizes[] = {{"window", kolmu_impl::window_length}, {"48MiB", std::size_t{48} << 20}};

// The console table as usual, then each mix's speed as a share of the
// halving pass's at the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter()
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (run.error_occurred || rate == run.counters.end()) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      Entry& entry = rates_[run.run_name.function_name];
      if (median || !entry.median) entry = {rate->second.value, median};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nshare of the (d + s) >> 1 pass's speed, same size and memory traffic:\n");
    for (const Size& size : sizes) {
      const auto floor = rates_.find(std::string("halve/") + size.name);
      if (floor == rates_.end()) continue;
      std::printf("  %-28s %6.2f GiB/s\n", floor->first.c_str(), floor->second.rate / (1 << 30));
      for (const auto& [name, entry] : rates_) {
        if (name.rfind("mix_", 0) != 0 || name.find(size.name) == std::string::npos) continue;
        std::printf("  %-28s %6.2f GiB/s  %5.2fx\n", name.c_str(), entry.rate / (1 << 30),
                    entry.rate / floor->second.rate);
      }
    }
  }

 private:
  struct Entry {
    double rate;
    bool median;
  };
  std::map<std::string, Entry> rates_;
};

template <typename Pass>
void register_pass(const std::string& name, std::size_t bytes, Pass pass) {
  benchmark::RegisterBenchmark(name.c_str(), [bytes, pass](benchmark::State& state) {
    Pair pair = make_pair(bytes, 7);
    for (auto _ : state) {
      pass(pair.destination(), pair.source(), pair.count);
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
  })->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  check_against_the_formula();
  std::printf("every path agrees with the formula; best path: %s\n",
              kolmu_impl::kernel_name(kolmu_impl::best_kernel()));
  for (const Size& size : sizes) {
    register_pass(std::string("halve/") + size.name, size.bytes,
                  [](unsigned char* d, const unsigned char* s, std::size_t n) { halve_pass(d, s, n); });
    for (const Kernel kernel : kolmu_impl::all_kernels) {
      if (!kolmu_impl::has_kernel(kernel)) continue;
      const std::string tail = std::string("/") + kolmu_impl::kernel_name(kernel) + "/" + size.name;
      register_pass("mix_bytes" + tail, size.bytes, [kernel](unsigned char* d, const unsigned char* s, std::size_t n) {
        static_cast<void>(kolmu_impl::mix_bytes_with(kernel, d, s, n, percent));
      });
      register_pass("mix_words16" + tail, size.bytes, [kernel](unsigned char* d, const unsigned char* s, std::size_t n) {
        static_cast<void>(kolmu_impl::mix_words16_with(kernel, d, s, n, percent));
      });
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
