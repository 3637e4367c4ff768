// What the base64 tests share: byte strings, a known text in the
// streaming encoder's line form, and GNU coreutils' base64 as an
// independent peer.
#pragma once

#include <cstdint>
#include <string>

namespace base64_test {

// Bytes 0 to 99, and their encoding in lines of 64 characters, as
// `base64 -w 64` of GNU coreutils writes it.
std::string bytes_0_to_99();
inline constexpr const char *kBytes0To99Lines =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
    "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\n"
    "YGFiYw==\n";

// Bytes from a fixed seed, every value likely.
std::string pseudo_random(size_t n, uint32_t seed);

// GNU coreutils' base64 over files: available() says whether it runs
// here; encode() wraps at 64 characters, decode() reads any line form.
// Both answer false when the tool fails.
struct Coreutils {
    static bool available();
    static bool encode(const std::string &data, std::string *text);
    static bool decode(const std::string &text, std::string *data);
    // A file of the given contents, removed with the object.
    struct File {
        explicit File(const std::string &contents);
        ~File();
        File(const File &) = delete;
        File &operator=(const File &) = delete;
        std::string path;
    };
    static std::string read_file(const std::string &path);
};

}  // namespace base64_test
