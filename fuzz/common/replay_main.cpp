// A main for the fuzz targets without libFuzzer: runs LLVMFuzzerTestOneInput
// once on the empty input and once on every file named on the command line
// or found in a directory named there (directories are read recursively,
// files in name order), so that a compiler without libFuzzer (GCC) still
// replays the seed corpus under its sanitizers. A fault aborts the process
// as it does under the fuzzer; a path that cannot be read, or a directory
// with no file at all, fails the run, so that a lost corpus is not mistaken
// for a clean one.
//   fuzz_<name> <file or directory>...

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a target, as under libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// Hands the input over in a buffer of exactly its size, as libFuzzer does,
// so that a read past its end reaches the address sanitizer's redzone.
void RunOne(const std::vector<char>& bytes) {
  const std::size_t size = bytes.size();
  // An empty input too gets a pointer of its own, to no byte at all.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), size);
}

bool RunFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  RunOne(bytes);
  return true;
}

// Collects the regular files below `dir` in name order.
bool ListFiles(const fs::path& dir, std::vector<fs::path>& files) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) {
    std::fprintf(stderr, "replay: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "replay: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file or directory>...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  RunOne({});
  std::size_t runs = 1;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_directory(arg, ec)) {
      if (!ListFiles(arg, files)) {
        ok = false;
        continue;
      }
      if (files.empty()) {
        std::fprintf(stderr, "replay: %s holds no input\n", arg.c_str());
        ok = false;
        continue;
      }
    } else {
      files.push_back(arg);
    }
    for (const auto& file : files) {
      if (RunFile(file)) {
        ++runs;
      } else {
        ok = false;
      }
    }
  }
  std::printf("replay: %zu inputs run\n", runs);
  return ok ? 0 : 1;
}
