// Whole jobs on files made from the input, run in-process as the export
// runs them, and held against the rules written out below.
//
// Input: TEXT FIRST SECOND FLAGS FIRST_LENGTH(2, little-endian) TEXT_LENGTH(1).
// The trailer comes last so that the files' bytes keep their places while
// the fuzzer grows or cuts the input. Lengths past the input are cut to it.
// FLAGS bit 0: an old "kolmu.bmp" (a copy of SECOND) exists before the job.
// The files are named "a" and "b" in a directory of the fuzzer's own; a text
// that names other files is still checked for everything but its outcome.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "entry/result.h"
#include "entry/run.h"
#include "fuzz/reference.h"
#include "tests/bmp_writer.h"

using kolmu_impl::fuzz::fail;
using kolmu_impl::fuzz::require;
using kolmu_impl::test::Bytes;

namespace {

constexpr std::size_t max_input = 1 << 16;

void put(const char* name, const Bytes& bytes) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "cannot lay out", name);
  require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "short lay-out write");
  require(::close(fd) == 0, "lay-out close");
}

std::optional<Bytes> get(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes bytes;
  unsigned char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  ::close(fd);
  return bytes;
}

std::vector<std::string> directory() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(".");
  require(dir != nullptr, "opendir");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string text_of(kolmu_impl::Outcome outcome, const kolmu_impl::fuzz::Job& job) {
  using kolmu_impl::Outcome;
  switch (outcome) {
    case Outcome::ok: return "OK: .";
    case Outcome::bad_parameters: return "ERR: insufficient parameters";
    case Outcome::open_first: return "ERR: unable to open file '" + job.first + "'...";
    case Outcome::not_bitmap_first: return "ERR: file '" + job.first + "' is not a Bitmap...";
    case Outcome::open_second: return "ERR: unable to open file '" + job.second + "'...";
    case Outcome::not_bitmap_second: return "ERR: file '" + job.second + "' is not a Bitmap...";
    case Outcome::mismatch: return "ERR: Bitmap-dimensions/bitdepth don't match or corrupt files...";
    case Outcome::bad_depth: return "ERR: unsupported bitdepth";
    case Outcome::write_failed: return "ERR: unable to write file 'kolmu.bmp'...";
    case Outcome::count: break;
  }
  return "";
}

// What the job must answer, from the rules: nullopt when a name is not one
// of the files laid out here, so its content is not known.
struct Expected {
  kolmu_impl::Outcome outcome;
  Bytes output;
};

std::optional<Expected> predict(const kolmu_impl::fuzz::Job& job, const Bytes& first,
                                const Bytes& second, bool old_output) {
  using kolmu_impl::Outcome;
  if (!job.ok) return Expected{Outcome::bad_parameters, {}};
  auto known = [](const std::string& name) { return name == "a" || name == "b" || name == "kolmu.bmp"; };
  // A known name's bytes, or nullopt when there is no such file.
  auto content = [&](const std::string& name) -> std::optional<Bytes> {
    if (name == "a") return first;
    if (name == "b") return second;
    if (old_output) return second;  // kolmu.bmp
    return std::nullopt;
  };
  if (!known(job.first)) return std::nullopt;
  const std::optional<Bytes> one = content(job.first);
  if (!one) return Expected{Outcome::open_first, {}};
  if (!kolmu_impl::test::is_bitmap(*one)) return Expected{Outcome::not_bitmap_first, {}};
  if (!known(job.second)) return std::nullopt;
  const std::optional<Bytes> two = content(job.second);
  if (!two) return Expected{Outcome::open_second, {}};
  if (!kolmu_impl::test::is_bitmap(*two)) return Expected{Outcome::not_bitmap_second, {}};
  const std::string pair = kolmu_impl::test::pair_text(*one, *two);
  if (pair == text_of(Outcome::mismatch, job)) return Expected{Outcome::mismatch, {}};
  if (pair == text_of(Outcome::bad_depth, job)) return Expected{Outcome::bad_depth, {}};
  const int depth = static_cast<int>(kolmu_impl::test::field(*one, 28, 2));
  return Expected{Outcome::ok, kolmu_impl::test::expected_mix(*one, *two, job.percent, depth)};
}

std::string scratch;

void remove_scratch() {
  for (const std::string& name : directory()) ::unlink(name.c_str());
  if (::chdir("/") == 0) ::rmdir(scratch.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kolmu-fuzz-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  require(::mkdtemp(path.data()) != nullptr, "mkdtemp");
  scratch = path.data();
  require(::chdir(scratch.c_str()) == 0, "chdir");
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > max_input) return 0;
  std::size_t rest = size - 4;
  const std::size_t text_length = std::min<std::size_t>(data[size - 1], rest);
  rest -= text_length;
  const std::size_t first_length = std::min<std::size_t>(std::size_t{data[size - 3]} | std::size_t{data[size - 2]} << 8, rest);
  const bool old_output = (data[size - 4] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data), text_length);
  const Bytes first(data + text_length, data + text_length + first_length);
  const Bytes second(data + text_length + first_length, data + size - 4);

  for (const std::string& name : directory()) ::unlink(name.c_str());
  put("a", first);
  put("b", second);
  if (old_output) put("kolmu.bmp", second);

  // The host's buffer: the text and its NUL, and no more than the 131 bytes
  // the result needs, so any read or write past it reaches ASan.
  const std::size_t capacity = std::max(text_length + 1, kolmu_impl::longest_result);
  const std::unique_ptr<char[]> buffer(new char[capacity]);
  std::memset(buffer.get(), '#', capacity);
  std::memcpy(buffer.get(), text.data(), text_length);
  buffer[text_length] = '\0';
  const std::vector<char> before(buffer.get(), buffer.get() + capacity);

  kolmu_impl::answer_job(buffer.get());

  const std::size_t end = strnlen(buffer.get(), capacity);
  require(end < kolmu_impl::longest_result, "text without its NUL in 131 bytes");
  for (std::size_t i = end + 1; i < capacity; ++i)
    require(buffer[i] == before[i], "byte past the text changed", std::to_string(i));
  const std::string got(buffer.get(), end);

  const kolmu_impl::fuzz::Job job = kolmu_impl::fuzz::reference_parse(text);
  const std::optional<Expected> want = predict(job, first, second, old_output);
  bool listed = false;
  kolmu_impl::Outcome outcome = kolmu_impl::Outcome::count;
  for (int o = 0; o < static_cast<int>(kolmu_impl::Outcome::count); ++o) {
    if (got == text_of(static_cast<kolmu_impl::Outcome>(o), job)) {
      listed = true;
      outcome = static_cast<kolmu_impl::Outcome>(o);
    }
  }
  require(listed, "not a text of the table", got);
  if (want) require(got == text_of(want->outcome, job), "wrong text", got + " want " + text_of(want->outcome, job));

  // Inputs are never touched; the output changes only on success.
  require(get("a") == first, "first file changed");
  require(get("b") == second, "second file changed");
  const std::optional<Bytes> after = get("kolmu.bmp");
  if (outcome == kolmu_impl::Outcome::ok) {
    require(after.has_value(), "no output after OK");
    if (want) require(*after == want->output, "output differs from the reference");
  } else if (old_output) {
    require(after == second, "old output changed by a failed job");
  } else {
    require(!after.has_value(), "output created by a failed job");
  }
  for (const std::string& name : directory())
    require(name == "a" || name == "b" || name == "kolmu.bmp", "file left behind", name);
  return 0;
}
