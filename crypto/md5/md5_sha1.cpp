// The MD5 and SHA-1 pair of the SSLv3 and TLS 1.0/1.1 handshakes.
#include "internal/md5.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

extern "C" {

// Runs MD5 and SHA-1 side by side over the same input and joins their digests, MD5 first. The ctrl
// call turns the running hashes into the SSLv3 keyed form, so it belongs after the handshake data
// and before final.
int kvrl_md5_sha1_init(MD5_SHA1_CTX *c) {
    if (!kvrl_md5_init(&c->md5)) {
        return 0;
    }
    return kvrl_sha1_init(&c->sha1);
}

int kvrl_md5_sha1_update(MD5_SHA1_CTX *c, const void *data, size_t len) {
    if (!kvrl_md5_update(&c->md5, data, len)) {
        return 0;
    }
    return kvrl_sha1_update(&c->sha1, data, len);
}

// out needs 36 bytes: 16 for MD5, then 20 for SHA-1.
int kvrl_md5_sha1_final(uint8_t *out, MD5_SHA1_CTX *c) {
    if (!kvrl_md5_final(out, &c->md5)) {
        return 0;
    }
    return kvrl_sha1_final(out + 16, &c->sha1);
}

// Returns -2 for an unknown command, even with a null context, and 0 for bad arguments or a failed
// step.
int kvrl_md5_sha1_ctrl(MD5_SHA1_CTX *c, int cmd, int mslen, void *ms) {
    if (cmd != KVRL_DIGEST_CTRL_SSL3_MS) {
        return -2;
    }
    if (c == nullptr || mslen != 48) {
        return 0;
    }
    // SSLv3 certificate verify (RFC 6101 section 5.6.8): 48 pad bytes for
    // MD5, 40 for SHA-1.
    uint8_t pad[48];
    kvrl::Wiped<uint8_t[16]> md5_hash;
    auto &md5_inner = md5_hash.v;
    kvrl::Wiped<uint8_t[20]> sha1_hash;
    auto &sha1_inner = sha1_hash.v;
    int ok = 0;
    do {
        // Inner hash: the data so far, the master secret, then the 0x36 pad.
        if (!kvrl_md5_update(&c->md5, ms, 48) || kvrl_sha1_update(&c->sha1, ms, 48) <= 0) {
            break;
        }
        std::memset(pad, 0x36, sizeof(pad));
        if (!kvrl_md5_update(&c->md5, pad, 48) || !kvrl_md5_final(md5_inner, &c->md5)) {
            break;
        }
        if (!kvrl_sha1_update(&c->sha1, pad, 40) || !kvrl_sha1_final(sha1_inner, &c->sha1)) {
            break;
        }
        // The outer hash starts from fresh contexts: secret, 0x5c pad, inner digest.
        if (!kvrl_md5_init(&c->md5) || !kvrl_sha1_init(&c->sha1)) {
            break;
        }
        if (!kvrl_md5_update(&c->md5, ms, 48) || kvrl_sha1_update(&c->sha1, ms, 48) <= 0) {
            break;
        }
        std::memset(pad, 0x5c, sizeof(pad));
        if (!kvrl_md5_update(&c->md5, pad, 48) || !kvrl_md5_update(&c->md5, md5_inner, sizeof(md5_inner))) {
            break;
        }
        if (!kvrl_sha1_update(&c->sha1, pad, 40) || !kvrl_sha1_update(&c->sha1, sha1_inner, sizeof(sha1_inner))) {
            break;
        }
        // Both outer hashes stay open here; kvrl_md5_sha1_final produces their digests.
        ok = 1;
    } while (false);
    return ok;
}

}  // extern "C"
