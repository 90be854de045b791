// The entry point of a fuzz target's replay build: runs the target once on every input given, as
// the fuzzer would, without fuzzing. The test suite replays each target's seed corpus
// (fuzz/corpus/<target>/) and its findings (fuzz/findings/<target>/) this way.
//
//     <target>_replay PATH...
//
// A PATH is a file or a directory; a directory's files are replayed in name order, those whose
// names start with '.' left out (.gitkeep). The target's own checks abort the process on a
// failure; before each input its path is reported on standard error, so the last one named is the
// one that failed. Exits with status 0 once every input has run, 1 when a path cannot be read or
// no input was found.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a target; left undefined (null) when the target has none.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The target may redirect standard error while an input runs; reports go to a copy made first.
int report_fd = STDERR_FILENO;

void report(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(report_fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The inputs under one PATH, in name order; false when the path cannot be read.
bool collect(const std::filesystem::path& path, std::vector<std::filesystem::path>& inputs) {
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) {
    inputs.push_back(path);
    return true;
  }
  if (!std::filesystem::is_directory(path, error)) {
    report("replay: no such file or directory: " + path.string() + "\n");
    return false;
  }
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) {
      found.push_back(entry.path());
    }
  }
  if (error) {
    report("replay: cannot list " + path.string() + ": " + error.message() + "\n");
    return false;
  }
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return true;
}

bool read_file(const std::filesystem::path& path, std::string& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
  const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) report_fd = copy;

  std::vector<std::filesystem::path> inputs;
  bool readable = true;
  for (int i = 1; i < argc; ++i) readable = collect(argv[i], inputs) && readable;
  if (!readable) return 1;
  if (inputs.empty()) {
    report("replay: no input given (usage: replay PATH...)\n");
    return 1;
  }

  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::string bytes;
  for (const auto& path : inputs) {
    if (!read_file(path, bytes)) {
      report("replay: cannot read " + path.string() + "\n");
      return 1;
    }
    report("replay: " + path.string() + " (" + std::to_string(bytes.size()) + " bytes)\n");
    // A buffer of exactly the input's size, as the fuzzer gives, so that the sanitizers see a
    // read past its end.
    const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
  }
  report("replay: " + std::to_string(inputs.size()) + " inputs, none failed\n");
  return 0;
}
