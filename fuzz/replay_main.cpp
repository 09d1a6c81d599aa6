// Replays a fuzz corpus through the fuzz entry (built with the normal compiler for `make test`):
//   fuzz_replay [FILE_OR_FOLDER...]   (none: the seed corpus the build was made with)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::vector<std::string> inputs(argv + 1, argv + argc);
#ifdef FUZZ_SEED_CORPUS
  if (inputs.empty()) inputs.push_back(FUZZ_SEED_CORPUS);
#endif
  for (const auto& input : inputs) {
    fs::path p(input);
    if (fs::is_directory(p)) {
      for (auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "fuzz_replay: no corpus files\n");
    return 1;
  }
  for (auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "fuzz_replay: %zu inputs replayed\n", files.size());
  return 0;
}
