// Replays a corpus: every regular file of the directories given, through
// the named target's fuzz(), with an opener of the library installed.
//   fuzz_replay <target> <directory>...

// Directory offsets and inode numbers of 64-bit file systems do not fit the
// 32-bit build's default readdir and stat.
#define _FILE_OFFSET_BITS 64

#include "fuzz/fuzz.h"
#include "fuzz/replay_targets.h"

#include "test/support/session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

void fuzz_fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

namespace {

std::vector<std::string> files_of(const char *dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d)) {
            std::string path = std::string(dir) + "/" + e->d_name;
            struct stat st;
            if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                out.push_back(path);
            }
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const FuzzTarget *target = nullptr;
    for (size_t i = 0; argc > 1 && i < kFuzzTargetCount; ++i) {
        if (std::strcmp(kFuzzTargets[i].name, argv[1]) == 0) {
            target = &kFuzzTargets[i];
        }
    }
    if (target == nullptr) {
        std::fprintf(stderr, "usage: %s <target> <corpus directory>...; the targets:\n", argv[0]);
        for (size_t i = 0; i < kFuzzTargetCount; ++i) {
            std::fprintf(stderr, "  %s\n", kFuzzTargets[i].name);
        }
        return 2;
    }
    kvrl_test::Session session;
    if (!session.ok()) {
        std::fprintf(stderr, "cannot open the library or set up the task\n");
        return 1;
    }
    size_t runs = 0;
    for (int i = 2; i < argc; ++i) {
        for (const std::string &path : files_of(argv[i])) {
            std::ifstream f(path, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (data.size() > kFuzzMaxInput) {
                data.resize(kFuzzMaxInput);
            }
            target->run(data);
            ++runs;
        }
    }
    std::printf("%zu inputs replayed\n", runs);
    return runs > 0 ? 0 : 1;
}
