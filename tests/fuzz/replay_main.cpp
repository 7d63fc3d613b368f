// Driver for the fuzz targets when the compiler has no libFuzzer (GCC): replays the
// given files and directories (seed corpus, kept crash inputs), then runs a fixed
// number of inputs made by mutating them with a seeded generator. The same target
// source is used as with libFuzzer, so a sanitizer build checks every kept input.
//
//   replay_<target> [--random=N] [--seed=S] [--max-len=L] [--save=FILE] PATH...
//
// Before each generated input runs it is written to FILE (when given), so the input
// that stopped the process can be kept as a regression file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

Input read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Input& input) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
}

void run(const Input& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

// Values that sit on the boundaries the targets care about, as 32-bit words.
constexpr std::int32_t kWords[] = {
    0,       1,       2,       3,  8,  64,        65,        255,          256,
    1 << 16, 1 << 20, 1 << 30, -1, -2, INT32_MIN, INT32_MAX, INT32_MAX - 1};

Input mutate(Input input, std::mt19937_64& rng, std::size_t max_len) {
    auto below = [&rng](std::size_t n) { return n == 0 ? 0 : std::size_t(rng() % n); };
    const int steps = 1 + int(rng() % 8);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 7) {
            case 0:  // flip a bit
                if (!input.empty()) input[below(input.size())] ^= std::uint8_t(1u << (rng() % 8));
                break;
            case 1:  // any byte
                if (!input.empty()) input[below(input.size())] = std::uint8_t(rng());
                break;
            case 2: {  // a boundary word, aligned to 4 bytes half of the time
                if (input.size() < 4) input.resize(4, 0);
                std::size_t at = below(input.size() - 3);
                if (rng() % 2) at &= ~std::size_t{3};
                const std::int32_t w = kWords[rng() % std::size(kWords)];
                std::memcpy(input.data() + at, &w, 4);
                break;
            }
            case 3:  // cut the tail off
                input.resize(below(input.size() + 1));
                break;
            case 4: {  // append bytes
                const std::size_t n = 1 + below(64);
                for (std::size_t i = 0; i < n; ++i) input.push_back(std::uint8_t(rng()));
                break;
            }
            case 5: {  // repeat a chunk
                if (input.empty()) break;
                const std::size_t from = below(input.size());
                const std::size_t len = 1 + below(std::min<std::size_t>(input.size() - from, 64));
                const Input chunk(input.begin() + std::ptrdiff_t(from),
                                  input.begin() + std::ptrdiff_t(from + len));
                input.insert(input.begin() + std::ptrdiff_t(below(input.size() + 1)), chunk.begin(),
                             chunk.end());
                break;
            }
            default:  // remove a byte
                if (!input.empty())
                    input.erase(input.begin() + std::ptrdiff_t(below(input.size())));
                break;
        }
    }
    if (input.size() > max_len) input.resize(max_len);
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    long random_runs = 0;
    unsigned long long seed = 1;
    std::size_t max_len = 4096;
    std::string save;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--random=", 0) == 0) {
            random_runs = std::atol(arg.c_str() + 9);
        } else if (arg.rfind("--seed=", 0) == 0) {
            seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
        } else if (arg.rfind("--max-len=", 0) == 0) {
            max_len = std::size_t(std::atol(arg.c_str() + 10));
        } else if (arg.rfind("--save=", 0) == 0) {
            save = arg.substr(7);
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else {
            files.push_back(arg);
        }
    }
    std::sort(files.begin(), files.end());

    std::vector<Input> seeds;
    for (const auto& path : files) {
        seeds.push_back(read_file(path));
        run(seeds.back());
    }
    std::printf("replayed %zu files\n", files.size());

    std::mt19937_64 rng(seed);
    for (long r = 0; r < random_runs; ++r) {
        const Input base = seeds.empty() || rng() % 8 == 0 ? Input{} : seeds[rng() % seeds.size()];
        const Input input = mutate(base, rng, max_len);
        if (!save.empty()) write_file(save, input);
        run(input);
    }
    std::printf("ran %ld generated inputs (seed %llu)\n", random_runs, seed);
    return 0;
}
