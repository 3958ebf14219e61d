// Replays a fuzz target's seed corpus without libFuzzer: links against one
// target's LLVMFuzzerTestOneInput and calls it once per file of the
// directories given, in name order. Built with the ordinary compiler (and
// with the sanitizers in the sanitizer build), so a seed that crashes, trips
// a target's own check or a sanitizer fails an ordinary test.
//
//   domain_xml_fuzz_replay fuzz-seeds/domain_xml_fuzz [more dirs or files...]
//
// Exits 0 when every input ran; 1 when an argument is missing, unreadable or
// a directory without any file (a replay of nothing proves nothing). A
// failing seed ends the process in the target itself; the name printed just
// before says which one it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The regular files named by `arg`: itself, or a directory's files in name order.
bool collect(const fs::path& arg, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) {
    out.push_back(arg);
    return true;
  }
  if (!fs::is_directory(arg, ec)) {
    std::fprintf(stderr, "replay: %s: not a file or directory\n", arg.c_str());
    return false;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(arg, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "replay: %s: %s\n", arg.c_str(), ec ? ec.message().c_str() : "no seed files");
    return false;
  }
  std::sort(files.begin(), files.end());
  out.insert(out.end(), files.begin(), files.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEED_DIR_OR_FILE...\n", argv[0]);
    return 1;
  }
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], files)) return 1;
  }
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::fprintf(stderr, "replay: %s: read failed\n", file.c_str());
      return 1;
    }
    std::printf("replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    std::fflush(stdout);
    // An empty vector's data() may be null; the targets take any pointer
    // with size 0, libFuzzer passes a valid one.
    static const uint8_t kEmpty = 0;
    const auto* data = bytes.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(bytes.data());
    LLVMFuzzerTestOneInput(data, bytes.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
