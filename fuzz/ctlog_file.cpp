// Log-list files: the text is loaded as a file into a store; whatever the
// result, every log in the store has a name, a key and a 32-byte id that
// finds it, and a load that answers 1 left no bad entry behind.
#include "fuzz/fuzz.h"

#include <kovrel/ct.h>
#include <kovrel/err.h>

#include "internal/sct.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void fuzz(std::span<const uint8_t> data) {
    // Includes would read the file system.
    const std::string text(data.begin(), data.end());
    if (text.find("include") != std::string::npos || text.find('\\') != std::string::npos) {
        return;
    }
    char name[] = "/tmp/kovrel-fuzz-ctlog-XXXXXX";
    const int fd = mkstemp(name);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
    close(fd);
    ERR_clear_all();
    CTLOG_STORE *store = CTLOG_STORE_new();
    FUZZ_CHECK(store != nullptr);
    const int r = CTLOG_STORE_load_file(store, name);
    std::remove(name);
    FUZZ_CHECK(r == 0 || r == 1);
    if (r == 0) {
        FUZZ_CHECK(ERR_peek_oldest_code() != 0);
    }
    ERR_clear_all();
    for (int i = 0; i < KOVREL_sk_count(store->logs); ++i) {
        const auto *log = static_cast<const CTLOG *>(KOVREL_sk_get(store->logs, i));
        FUZZ_CHECK(CTLOG_get0_name(log) != nullptr && CTLOG_get0_public_key(log) != nullptr);
        const uint8_t *id = nullptr;
        size_t len = 0;
        CTLOG_get0_log_id(log, &id, &len);
        FUZZ_CHECK(len == CT_V1_HASHLEN);
        const CTLOG *found = CTLOG_STORE_find_log(store, id, len);
        FUZZ_CHECK(found != nullptr && std::memcmp(found->log_id, id, len) == 0);
    }
    CTLOG_STORE_free(store);
    ERR_clear_all();
}
