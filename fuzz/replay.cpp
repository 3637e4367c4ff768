// Replays a corpus: every regular file of the directories given, through
// fuzz(), with an opener of the library installed.

// Directory offsets and inode numbers of 64-bit file systems do not fit the
// 32-bit build's default readdir and stat.
#define _FILE_OFFSET_BITS 64

#include "fuzz/fuzz.h"

#include "test/support/session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
    kvrl_test::Session session;
    if (!session.ok()) {
        std::fprintf(stderr, "cannot open the library or set up the task\n");
        return 1;
    }
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::string &path : files_of(argv[i])) {
            std::ifstream f(path, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (data.size() > kFuzzMaxInput) {
                data.resize(kFuzzMaxInput);
            }
            fuzz(data);
            ++runs;
        }
    }
    std::printf("%zu inputs replayed\n", runs);
    return runs > 0 ? 0 : 1;
}
