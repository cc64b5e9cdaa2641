// Replays every file of the given folders (or the given files) through a fuzz
// target once, so corpora and fixed crashes run as ordinary tests.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, so a target that defines no initializer still links; the symbol's address is then null,
// which main tests before calling it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

// Returns 1 only when the file cannot be opened. The target's own return value is ignored: a
// finding shows by ending the process.
static int replay(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fuzz replay: cannot open %s\n", file.c_str());
        return 1;
    }
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration. An empty file replays as an input of size 0.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int failures = 0, count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto &e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) {
                    failures += replay(e.path());
                    ++count;
                }
        } else {
            failures += replay(p);
            ++count;
        }
    }
    // The count includes files that could not be opened.
    std::printf("replayed %d inputs\n", count);
    return failures ? 1 : 0;
}
