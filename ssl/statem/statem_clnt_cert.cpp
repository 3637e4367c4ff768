// The server's flight as the client reads it: the Certificate message
// (RFC 8446 section 4.4.2, RFC 5246 section 7.4.2), its verification
// against the trust settings and the expected host, and the checks of the
// whole flight; the TLS 1.0-1.2 ServerKeyExchange (RFC 5246 section 7.4.3,
// RFC 8422 section 5.4, RFC 4279 section 2), the CertificateRequest of both
// versions (RFC 5246 section 7.4.4, RFC 8446 section 4.3.2) and
// ServerHelloDone; CertificateStatus (RFC 6066 section 8) and the stapled
// responses of TLS 1.3 certificate entries.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_clnt"

#include "../ech/ech_local.h"
#include "statem_clnt_local.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/ocsp.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/rsa.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/strings.h"
#include "../ssl_cert.h"
#include "../ssl_choose.h"
#include "../ssl_ciph.h"
#include "../ssl_groups_ctx.h"
#include "../ssl_sigalgs.h"

#include <cstring>

namespace {

using kvrl::clnt::is_tls13;

// The I/O wait reason of a verification callback that asked to be called
// again.
constexpr int32_t kWaitRetryVerify = 8;

// The status type of an OCSP response in RFC 6066; tls_process_cert_status_body refuses a message
// that opens with another value.
constexpr unsigned int kStatusTypeOcsp = 1;

// Releases the list together with the responses in it. The caller's pointer is left as it was, so
// the caller must clear it or replace it afterwards.
void free_ocsp_responses(KOVREL_SK *responses) {
    KOVREL_sk_release_all(responses, [](void *r) { OCSP_RESPONSE_free(static_cast<OCSP_RESPONSE *>(r)); });
}

// Records the function that called it, so that the error names the
// message's processor, not this helper.
STATEM_MSG_RESULT msg_fail(SSL_CONNECTION *s, int alert, int reason, const char *func = __builtin_FUNCTION(),
                           const char *file = KVRL_SOURCE_FILE, int line = __builtin_LINE()) {
    // The defaults for func and line are evaluated at the call site, so an error raised through
    // here carries the caller's name and line. Returning the error result as well lets a processor
    // report and leave in one statement.
    kvrl_statem_fatal_error_at(s, alert, reason, file, line, func);
    return MSG_RESULT_ERROR;
}

// Gives X509_free the void pointer signature that the list release expects.
void free_x509(void *x) { X509_free(static_cast<X509 *>(x)); }

// The chain being received, owned by the session's record until it is
// verified.  Every failure drops it whole.
void drop_peer_chain(SSL_SESSION *ss) {
    // The certificates go with the list, and the session's pointer is cleared after it so that a
    // later release of the session does not meet freed memory.
    KOVREL_sk_release_all(ss->peer_certs, free_x509);
    ss->peer_certs = nullptr;
}

// Tells whether the negotiated suite authenticates the server by a certificate key. With no suite
// chosen, or one with none of these bits, the answer is false and ssl3_check_cert_and_algorithm
// then passes without looking at a key.
bool certificate_auth(const SSL_CONNECTION *s) {
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    using namespace kvrl::ciph;
    return c != nullptr && (c->auth_bits & (kAuthRSA | kAuthDSS | kAuthECDSA | kAuthGOST01 | kAuthGOST12)) != 0;
}

// The RSA key slot, the one RSA key transport needs.
constexpr size_t kRsaSlot = 0;
// Identity hints are held to the limit of identities, 256 bytes.
constexpr size_t kMaxPskHint = 256;
// ECCurveType named_curve (RFC 8422 section 5.4).
constexpr uint8_t kNamedCurve = 3;

}  // namespace

// Parses a raw public key sent in place of a chain and parks it in received_rpk. It is not trusted
// yet: adopt_verified_peer verifies it and hands it to the session.
STATEM_MSG_RESULT tls_process_server_rpk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    EVP_PKEY *rpk = nullptr;
    if (!tls_process_rpk(s, pkt, &rpk)) {
        // The fallback error is raised only if the parser reported none, so that the first and
        // more exact alert stands. The same pattern recurs through the processors below.
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return MSG_RESULT_ERROR;
    }
    // Parsing can succeed without yielding a key; from a server that counts as a malformed
    // message.
    if (rpk == nullptr) {
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_BAD_CERTIFICATE);
    }
    // The connection owns this key, so one left from an earlier message is released before the
    // pointer is overwritten.
    EVP_PKEY_release(s->received_rpk);
    s->received_rpk = rpk;
    return MSG_RESULT_CONTINUE_PROCESSING;
}

// Parses the chain into the session's peer_certs and does no verification; that waits for
// tls_post_process_server_certificate. Each failure inside the loop frees the certificate in hand,
// if there is one, and drops the partial chain, so the later step meets a fully parsed chain or
// nothing.
STATEM_MSG_RESULT tls_process_server_certificate(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    if (s->extension_state.server_cert_type == kvrl::clnt::kCertTypeRpk) {
        return tls_process_server_rpk(s, pkt);
    }
    if (s->extension_state.server_cert_type != kvrl::clnt::kCertTypeX509) {
        return msg_fail(s, AD_UNSUPPORTED_CERTIFICATE, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
    }
    SSL_SESSION *ss = s->session;
    if (ss == nullptr) {
        return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // Certificates left in the record by an earlier message must not mix with the new ones.
    drop_peer_chain(ss);
    ss->peer_certs = KOVREL_sk_create();
    if (ss->peer_certs == nullptr) {
        return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }

    kvrl::PacketReader body(*pkt);
    const bool tls13 = is_tls13(s);
    uint8_t context_len = 0;
    kvrl::PacketReader list;
    // RFC 8446 section 4.4.2: the request context of a server's
    // certificate is empty.
    if ((tls13 && (!body.get_u8(context_len) || context_len != 0)) || !body.whole_prefixed(3, list) || list.empty()) {
        drop_peer_chain(ss);
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    SSL_CTX *ctx = s->base.ctx;
    SSL_RAW_EXTENSION *exts = nullptr;
    for (size_t chainidx = 0; !list.empty(); ++chainidx) {
        kvrl::PacketReader der;
        if (!list.get_prefixed(3, der)) {
            drop_peer_chain(ss);
            return msg_fail(s, AD_DECODE_ERROR, SSL_R_CERT_LENGTH_MISMATCH);
        }
        // The object is created first so that decoding fills one bound to this context's library
        // context and property query.
        X509 *x = X509_new_ex(ctx->libctx, ctx->propq);
        if (x == nullptr) {
            drop_peer_chain(ss);
            return msg_fail(s, AD_DECODE_ERROR, ERR_R_ASN1_LIB);
        }
        // Decoding moves p forward, while der keeps the start and length; the check after it
        // compares the two.
        const unsigned char *p = der.data();
        if (d2i_X509(&x, &p, static_cast<long>(der.remaining())) == nullptr) {
            X509_free(x);
            drop_peer_chain(ss);
            return msg_fail(s, AD_BAD_CERTIFICATE, ERR_R_ASN1_LIB);
        }
        // The DER must fill its length prefix exactly. If the prefix says 1000 bytes and the
        // certificate ends after 990, the 10 left over are refused.
        if (p != der.data() + der.remaining()) {
            X509_free(x);
            drop_peer_chain(ss);
            return msg_fail(s, AD_DECODE_ERROR, SSL_R_CERT_LENGTH_MISMATCH);
        }
        // In TLS 1.3 an extension block follows each certificate, with its two-byte length present
        // even when the block is empty. It has to be consumed here, or the next round would read
        // it as a certificate length.
        if (tls13) {
            kvrl::PacketReader ext_block;
            if (!list.get_prefixed(2, ext_block)) {
                X509_free(x);
                drop_peer_chain(ss);
                return msg_fail(s, AD_DECODE_ERROR, SSL_R_BAD_LENGTH);
            }
            // The first certificate alone passes 1 as the last argument of the collection, and an
            // empty list at this point marks the last certificate for the parsers. The index tells
            // them which chain position the extensions, such as a stapled response, belong to.
            const bool ok = tls_collect_extensions(s, ext_block.raw(), EXT_CTX_TLS1_3_CERTIFICATE, &exts, nullptr,
                                                   chainidx == 0 ? 1 : 0) &&
                            tls_parse_raw_extensions(s, EXT_CTX_TLS1_3_CERTIFICATE, exts, x, chainidx, list.empty());
            // The collected array serves one certificate. It is freed before the result is looked
            // at, so success and failure both release it, and cleared for the next round.
            KVRL_FREE(exts);
            exts = nullptr;
            if (!ok) {
                X509_free(x);
                drop_peer_chain(ss);
                if (!kvrl_statem_has_failed(s)) {
                    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                }
                return MSG_RESULT_ERROR;
            }
        }
        // From a successful append on, the list owns x; until then the failure paths have to free
        // it themselves.
        if (KOVREL_sk_append(ss->peer_certs, x) == 0) {
            X509_free(x);
            drop_peer_chain(ss);
            return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        }
    }
    return MSG_RESULT_CONTINUE_PROCESSING;
}

namespace {

// The verification and adoption of the peer's chain or raw key, shared by
// the two post-processing steps; failures are raised under func, the step
// that runs it.
STATEM_WORK_RESULT adopt_verified_peer(SSL_CONNECTION *s, bool rpk, const char *func) {
    SSL_SESSION *ss = s->session;
    // A wait reason left by the previous attempt is reset first, so that finding kWaitRetryVerify
    // after the verification means that this run asked for another call.
    if (s->io_wait_reason == kWaitRetryVerify) {
        s->io_wait_reason = 1;
    }
    // The raw key must have been parked by tls_process_server_rpk; without one there is nothing to
    // verify.
    if (rpk && s->received_rpk == nullptr) {
        kvrl_statem_fatal_error_at(s, AD_ILLEGAL_PARAMETER, SSL_R_INVALID_RAW_PUBLIC_KEY, KVRL_SOURCE_FILE, __LINE__,
                                   func);
        return WORK_RESULT_ERROR;
    }
    if (ss == nullptr || (!rpk && (ss->peer_certs == nullptr || KOVREL_sk_count(ss->peer_certs) == 0))) {
        kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, KVRL_SOURCE_FILE, __LINE__, func);
        return WORK_RESULT_ERROR;
    }

    // In every verify mode but none a chain that does not verify, or does
    // not name the expected host, ends the handshake; in mode none the
    // failure is only recorded in the verify result.
    ERR_place_mark();
    const int verified = rpk ? kvrl::ssl::ssl_verify_peer_raw_key(s, s->received_rpk)
                             : kvrl::ssl::ssl_verify_peer_chain(s, ss->peer_certs);
    // Dropping just the mark keeps the errors queued by the verification beneath the fatal error,
    // so the application can see the cause. The alert is derived from the recorded verify result.
    if (verified <= 0 && s->verify_mode != SSL_VERIFY_NONE) {
        ERR_drop_last_mark();
        const int alert = ssl_x509_error_to_alert(s->verify_result);
        kvrl_statem_fatal_error_at(s, alert, SSL_R_CERTIFICATE_VERIFY_FAILED, KVRL_SOURCE_FILE, __LINE__, func);
        return WORK_RESULT_ERROR;
    }
    // Errors queued since the mark are discarded here, so that a failure tolerated in mode none
    // does not leave stale entries for later calls to trip over.
    ERR_unwind_to_mark();
    // A pending retry counts only together with a positive result. The state machine then calls
    // the post-processing step again, and the key or chain is still where this run found it.
    if (verified > 0 && s->io_wait_reason == kWaitRetryVerify) {
        return WORK_RESULT_MORE_A;
    }

    // Borrowed in both cases: the certificate in position 0 keeps its own key, and the raw key
    // still belongs to the connection until it is installed below.
    EVP_PKEY *pkey = rpk ? s->received_rpk : X509_get0_pkey(static_cast<X509 *>(KOVREL_sk_get(ss->peer_certs, 0)));
    // A key without its domain parameters could not check the server's signature later, so it is
    // refused before it reaches the session.
    if (!rpk && (pkey == nullptr || EVP_PKEY_lacks_parameters(pkey) != 0)) {
        kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, SSL_R_UNABLE_TO_FIND_PUBLIC_KEY_PARAMETERS, KVRL_SOURCE_FILE,
                                   __LINE__, func);
        return WORK_RESULT_ERROR;
    }
    // The slot describes which authentication methods this type of key can serve; a key of no
    // known kind cannot be used.
    const ssl_key_slot_kind *kind = kvrl::ssl::ssl_cert_find_slot_for_key(pkey, nullptr, s->base.ctx);
    if (kind == nullptr) {
        kvrl_statem_fatal_error_at(s, AD_ILLEGAL_PARAMETER, SSL_R_UNKNOWN_CERTIFICATE_TYPE, KVRL_SOURCE_FILE, __LINE__,
                                   func);
        return WORK_RESULT_ERROR;
    }
    // TLS 1.3 suites do not name an authentication method, so the comparison is made for earlier
    // versions only. For a suite whose one authentication bit is kAuthECDSA, a key whose slot
    // carries just kAuthRSA shares no bit with it and is refused.
    if (!is_tls13(s)) {
        const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
        if (c == nullptr || (kind->auth_mask & c->auth_bits) == 0) {
            kvrl_statem_fatal_error_at(s, AD_ILLEGAL_PARAMETER,
                                       rpk ? SSL_R_WRONG_RPK_TYPE : SSL_R_WRONG_CERTIFICATE_TYPE, KVRL_SOURCE_FILE,
                                       __LINE__, func);
            return WORK_RESULT_ERROR;
        }
    }

    if (rpk) {
        // The session takes over the key, and clearing the connection's pointer without a release
        // keeps a single owner.
        kvrl::ssl::ssl_session_install_peer(ss, nullptr, s->received_rpk, s->verify_result);
        s->received_rpk = nullptr;
    } else {
        // The session takes the chain: its first certificate becomes the
        // peer, the rest the chain.
        KOVREL_SK *chain = ss->peer_certs;
        // The list is detached before the call because the same session receives it back as an
        // argument and rebuilds its peer fields from it.
        ss->peer_certs = nullptr;
        kvrl::ssl::ssl_session_install_peer(ss, chain, nullptr, s->verify_result);
    }

    // The hash is kept in the connection for the later check of CertificateVerify, and must be
    // taken before that message joins the transcript. Earlier versions prove possession of the key
    // through the key exchange and need no hash here.
    if (is_tls13(s)) {
        // CertificateVerify signs the transcript up to here (RFC 8446
        // section 4.4.3).
        if (!ssl_handshake_hash(s, s->cert_verify_hash, sizeof s->cert_verify_hash, &s->cert_verify_hash_len)) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, KVRL_SOURCE_FILE, __LINE__,
                                           func);
            }
            return WORK_RESULT_ERROR;
        }
    }
    return WORK_RESULT_FINISHED_CONTINUE;
}

}  // namespace

// The work state is ignored: after a retry the verification starts again from the top, with no
// intermediate stage to resume.
STATEM_WORK_RESULT tls_post_process_server_rpk(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    (void)wst;
    return adopt_verified_peer(s, true, __func__);
}

STATEM_WORK_RESULT tls_post_process_server_certificate(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    // Follows the same negotiated type that chose the parser. Going through the raw key step
    // rather than calling the shared function directly makes the errors carry that step's name.
    if (s->extension_state.server_cert_type == kvrl::clnt::kCertTypeRpk) {
        return tls_post_process_server_rpk(s, wst);
    }
    return adopt_verified_peer(s, false, __func__);
}

// Checks that the server's key fits the suite's authentication and key exchange. Returns 1 when it
// fits or when the suite uses no certificate, and 0 after raising the fatal error. It runs at the
// end of the flight, and earlier if ServerKeyExchange finds no key to check its signature with.
int ssl3_check_cert_and_algorithm(SSL_CONNECTION *s) {
    using namespace kvrl::ciph;
    if (!certificate_auth(s)) {
        return 1;
    }
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    EVP_PKEY *pkey = tls_get_peer_pkey(s);
    size_t idx = 0;
    // Without a peer key the lookup is skipped and kind stays null, so a missing key and an
    // unknown one end in the same error below.
    const ssl_key_slot_kind *kind =
        pkey != nullptr ? kvrl::ssl::ssl_cert_find_slot_for_key(pkey, &idx, s->base.ctx) : nullptr;
    if (kind == nullptr || (kind->auth_mask & c->auth_bits) == 0) {
        kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_MISSING_SIGNING_CERT);
        return 0;
    }
    // RSA key transport encrypts the premaster secret to the server's key, so matching the
    // authentication bits is not enough: the key must sit in the RSA slot itself.
    if ((c->kx_bits & (kKxRSA | kKxRSAPSK)) != 0 && idx != kRsaSlot) {
        kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_MISSING_RSA_ENCRYPTING_CERT);
        return 0;
    }
    // An ephemeral DH suite gets the peer's key from ServerKeyExchange. If none is stored by now,
    // the client has nothing to derive a shared secret with.
    if ((c->kx_bits & kKxDHE) != 0 && s->tls_state.peer_ephemeral_key == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const SSL_SESSION *ss = s->session;
    // This check needs a certificate, so a raw public key, which leaves the session's peer null,
    // passes by it.
    if (ss != nullptr && ss->peer != nullptr && (kind->auth_mask & kAuthECDSA) != 0 &&
        !kvrl::ssl::ssl_check_srvr_ecc_cert_and_alg(ss->peer, s)) {
        kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_BAD_ECC_CERT);
        return 0;
    }
    return 1;
}

namespace {

// The identity hint of a PSK suite's ServerKeyExchange (RFC 4279 section
// 2); an empty one clears the session's.
bool tls_process_ske_psk_preamble(SSL_CONNECTION *s, kvrl::PacketReader &body) {
    kvrl::PacketReader hint;
    if (!body.get_prefixed(2, hint)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return false;
    }
    // A hint of 256 bytes passes and one of 257 is refused, before the session's old hint is
    // touched.
    if (hint.remaining() > kMaxPskHint) {
        kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_DATA_LENGTH_TOO_LONG);
        return false;
    }
    SSL_SESSION *ss = s->session;
    if (ss == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // The old hint goes even when the new one is empty, so a resumed or renegotiated session
    // cannot keep a hint that this server did not send.
    KVRL_FREE(ss->psk_identity_hint);
    ss->psk_identity_hint = nullptr;
    if (hint.empty()) {
        return true;
    }
    // The extra byte holds the terminator, because the hint travels without one and is kept as a C
    // string. A 5-byte hint takes 6 bytes.
    auto *copy = static_cast<char *>(KVRL_MALLOC(hint.remaining() + 1));
    if (copy == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    std::memcpy(copy, hint.data(), hint.remaining());
    copy[hint.remaining()] = '\0';
    ss->psk_identity_hint = copy;
    return true;
}

// SRP is not built: its suites are never offered.
STATEM_MSG_RESULT tls_process_ske_srp(SSL_CONNECTION *s) {
    return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

// ServerDHParams (RFC 5246 section 7.4.3): the group and the server's
// public value become the peer's ephemeral key once both pass the checks
// and the security level accepts the group's strength.
bool tls_process_ske_dhe(SSL_CONNECTION *s, kvrl::PacketReader &body) {
    kvrl::PacketReader p, g, pub;
    if (!body.get_prefixed(2, p) || !body.get_prefixed(2, g) || !body.get_prefixed(2, pub)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return false;
    }
    // Reads unsigned big-endian bytes. The length comes from a two-byte prefix, at most 65535, so
    // the cast to int cannot overflow.
    auto bn = [](const kvrl::PacketReader &r) { return BN_bin2bn(r.data(), static_cast<int>(r.remaining()), nullptr); };
    kvrl::own::Bn bp(bn(p)), bg(bn(g)), bpub(bn(pub));
    if (bp == nullptr || bg == nullptr || bpub == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_BN_LIB);
        return false;
    }
    // The three numbers must outlive the conversion to parameters, because the builder may refer
    // to them until then; their owners last to the end of the function.
    kvrl::own::ParamBld bld(KVRL_PARAM_BLD_create());
    if (bld == nullptr || KVRL_PARAM_BLD_push_BN(bld.get(), "p", bp.get()) != 1 ||
        KVRL_PARAM_BLD_push_BN(bld.get(), "g", bg.get()) != 1 ||
        KVRL_PARAM_BLD_push_BN(bld.get(), "pub", bpub.get()) != 1) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    kvrl::Owned<KVRL_PARAM, KVRL_PARAM_release> params(KVRL_PARAM_BLD_to_param(bld.get()));
    const SSL_CTX *ctx = s->base.ctx;
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_name(ctx->libctx, "DH", ctx->propq));
    if (params == nullptr || pctx == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    EVP_PKEY *made = nullptr;
    if (EVP_PKEY_init_fromdata(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &made, KVRL_KEYMGMT_SELECT_KEYPAIR | KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                          params.get()) != 1) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_DH_VALUE);
        return false;
    }
    // Owned from here on, so that the failing checks below free the key on return.
    kvrl::own::Pkey key(made);
    kvrl::own::PkeyCtx check(EVP_PKEY_CTX_new_for_key(ctx->libctx, key.get(), ctx->propq));
    if (check == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // Both halves matter: the parameter check covers the group, and the public part check covers
    // the server's value. A public value of 1, for example, would give the shared secret 1
    // whatever private key the client chose.
    if (EVP_PKEY_check_parameters(check.get()) != 1 || EVP_PKEY_check_public_part(check.get()) != 1) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_DH_VALUE);
        return false;
    }
    // Judges strength, not validity, hence the different alert. A 1024-bit group is rated at 80
    // bits, so a policy that demands 112 turns it down although its numbers are sound.
    if (!kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_tmp_dh, EVP_PKEY_get_security_bits(key.get()), 0,
                                              key.get())) {
        kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_DH_KEY_TOO_SMALL);
        return false;
    }
    // Ownership passes to the connection. The caller released the previous key before parsing, so
    // nothing is overwritten.
    s->tls_state.peer_ephemeral_key = key.release();
    return true;
}

// ServerECDHParams of a named group (RFC 8422 section 5.4); explicit
// curves are refused.
bool tls_process_ske_ecdhe(SSL_CONNECTION *s, kvrl::PacketReader &body) {
    uint8_t curve_type = 0;
    uint16_t group = 0;
    if (!body.get_u8(curve_type) || !body.get_u16(group)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_TOO_SHORT);
        return false;
    }
    // The group is the server's choice, so it has to pass the client's own group settings before a
    // key is made for it.
    if (curve_type != kNamedCurve || !tls1_check_group_allowed(s, group, 1)) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CURVE);
        return false;
    }
    // This key holds the group's parameters alone; the server's point is set into it below. The
    // connection owns it from this moment, so the failing paths after it do not free it.
    s->tls_state.peer_ephemeral_key = ssl_generate_param_group(s, group);
    if (s->tls_state.peer_ephemeral_key == nullptr) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_UNABLE_TO_FIND_ECDH_PARAMETERS);
        }
        return false;
    }
    kvrl::PacketReader point;
    if (!body.get_prefixed(1, point)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return false;
    }
    // An empty point is refused before the library is asked. Setting the encoded point also tests
    // that it is valid for the group, so a failure is blamed on the peer.
    if (point.empty() ||
        EVP_PKEY_set1_encoded_pubkey(s->tls_state.peer_ephemeral_key, point.data(), point.remaining()) <= 0) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_ECPOINT);
        return false;
    }
    if (s->session != nullptr) {
        // Recorded after the point was accepted, so the session names a group whose key share
        // could be used.
        s->session->kex_group = group;
    }
    return true;
}

// The signature over client random, server random and the parameters
// (RFC 5246 section 7.4.3), made with the server's certificate key.
bool check_key_exchange_signature(SSL_CONNECTION *s, kvrl::PacketReader &body, EVP_PKEY *pkey,
                                  const unsigned char *params, size_t params_len) {
    // From TLS 1.2 on the message names its scheme, which has to suit the key and the client's
    // settings. Earlier versions send none, and the scheme follows from the key type.
    if ((s->base.method->enc->version_flags & kvrl::ssl::enc_flag_sigalgs) != 0) {
        uint16_t scheme = 0;
        if (!body.get_u16(scheme)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_TOO_SHORT);
            return false;
        }
        if (tls12_check_peer_sigalg(s, scheme, pkey) <= 0) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return false;
        }
    } else if (!tls1_set_peer_default_sigalg(s, pkey)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_LEGACY_SIGALG_DISALLOWED_OR_UNSUPPORTED);
        return false;
    }
    const TLS_SIGALG_RECORD *lu = s->tls_state.peer_sigalg_record;
    const EVP_MD *md = nullptr;
    // The lookup may succeed with a null digest, for schemes such as Ed25519 that do their own
    // hashing; the initialisation below then gets a null name.
    if (lu == nullptr || !tls1_lookup_sigalg_md(s->base.ctx, lu, &md)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_NO_SUITABLE_DIGEST_ALGORITHM);
        return false;
    }
    kvrl::PacketReader sig;
    // The signature is the last field, so bytes left behind it make the message malformed.
    if (!body.get_prefixed(2, sig) || !body.empty()) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return false;
    }
    const SSL_CTX *ctx = s->base.ctx;
    kvrl::own::MdCtx mctx(EVP_MD_CTX_new());
    // Filled in by the initialisation below and owned by mctx, so it is not freed here.
    EVP_PKEY_CTX *pctx = nullptr;
    if (mctx == nullptr ||
        EVP_DigestVerifyInit_by_name(mctx.get(), &pctx, md != nullptr ? EVP_MD_get0_name(md) : nullptr, ctx->libctx,
                                     ctx->propq, pkey, nullptr) <= 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return false;
    }
    // TLS fixes the PSS salt at the length of the digest, 32 bytes with SHA-256, so it is set
    // explicitly rather than left to the library's default.
    if (lu->sig_nid == EVP_PKEY_RSA_PSS &&
        (EVP_PKEY_CTX_choose_rsa_padding(pctx, KVRL_RSA_PAD_PSS) <= 0 ||
         EVP_PKEY_CTX_choose_rsa_pss_saltlen(pctx, KVRL_RSA_PSS_SALTLEN_DIGEST) <= 0)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return false;
    }
    // The buffer joins both 32-byte randoms to the parameters; 69 bytes of parameters give 133 to
    // verify. Because the randoms are covered, a signature made for another handshake does not
    // match.
    unsigned char *tbs = nullptr;
    const size_t tbs_len = construct_key_exchange_tbs(s, &tbs, params, params_len);
    // Takes the buffer before the length is tested, so it is released on the failing return too.
    kvrl::OwnedBlock<> tbs_owner(tbs);
    if (tbs_len == 0) {
        return false;
    }
    if (EVP_DigestVerify(mctx.get(), sig.data(), sig.remaining(), tbs, tbs_len) <= 0) {
        kvrl_statem_fatal_error(s, AD_DECRYPT_ERROR, SSL_R_BAD_SIGNATURE);
        return false;
    }
    return true;
}

}  // namespace

// Picks the parser from the suite's key exchange bits, stores the peer's ephemeral key and, for
// suites authenticated by certificate, verifies the signature over the bytes just parsed. PSK
// suites put their identity hint first.
STATEM_MSG_RESULT tls_process_key_exchange(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    using namespace kvrl::ciph;
    // A key from an earlier handshake on this connection is dropped before parsing, so that a
    // failure below cannot leave it to be taken for the new one.
    EVP_PKEY_release(s->tls_state.peer_ephemeral_key);
    s->tls_state.peer_ephemeral_key = nullptr;
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    if (c == nullptr) {
        return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const uint32_t kx = c->kx_bits;
    const uint32_t auth = c->auth_bits;
    kvrl::PacketReader body(*pkt);
    // Marks where the signed bytes begin, before a parser moves the reader.
    const unsigned char *params_start = body.data();
    if ((kx & kKxPSKFamily) != 0 && !tls_process_ske_psk_preamble(s, body)) {
        return MSG_RESULT_ERROR;
    }
    EVP_PKEY *signing_key = nullptr;
    if ((kx & (kKxPSK | kKxRSAPSK)) != 0) {
        // The hint is all there is.
    } else if ((kx & kKxSRP) != 0) {
        return tls_process_ske_srp(s);
    } else if ((kx & kKxDHEFamily) != 0) {
        if (!tls_process_ske_dhe(s, body)) {
            return MSG_RESULT_ERROR;
        }
        // Only a suite authenticated by certificate gets a signing key here. Anonymous and PSK
        // variants leave it null and take the unsigned path below.
        if ((auth & (kAuthRSA | kAuthDSS)) != 0) {
            signing_key = tls_get_peer_pkey(s);
        }
    } else if ((kx & kKxECDHEFamily) != 0) {
        if (!tls_process_ske_ecdhe(s, body)) {
            return MSG_RESULT_ERROR;
        }
        if ((auth & (kAuthECDSA | kAuthRSA)) != 0) {
            signing_key = tls_get_peer_pkey(s);
        }
    } else if (kx != 0) {
        return msg_fail(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
    }

    if (signing_key == nullptr) {
        if ((auth & (kAuthNULL | kAuthSRP)) != 0 || (kx & kKxPSKFamily) != 0) {
            // An unsigned message ends with its parameters, so anything after them is refused.
            if (!body.empty()) {
                return msg_fail(s, AD_DECODE_ERROR, SSL_R_EXTRA_DATA_IN_MESSAGE);
            }
            return MSG_RESULT_CONTINUE_READING;
        }
        // A certificate suite's parameters must be signed.
        if (ssl3_check_cert_and_algorithm(s)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_DATA);
        }
        return MSG_RESULT_ERROR;
    }
    // The distance the reader has moved is the length of the signed part. For secp256r1 with an
    // uncompressed point that is 1 type byte, 2 group bytes, 1 length byte and 65 point bytes, 69
    // in total.
    const size_t params_len = static_cast<size_t>(body.data() - params_start);
    if (!check_key_exchange_signature(s, body, signing_key, params_start, params_len)) {
        return MSG_RESULT_ERROR;
    }
    return MSG_RESULT_CONTINUE_READING;
}

// Stores what the server asks for, in one of two layouts: TLS 1.3 has a context and extensions;
// earlier versions have certificate types, from TLS 1.2 on the signature algorithms, and CA names.
// Both paths meet at the check for leftover bytes.
STATEM_MSG_RESULT tls_process_certificate_request(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    kvrl::PacketReader body(*pkt);
    if (is_tls13(s)) {
        if ((s->shutdown & SSL_SHUTDOWN_SENT_FLAG) != 0) {
            // Nothing is answered after our close_notify.
            s->pha_state = PHA_OFFERED;
            return MSG_RESULT_FINISHED_READING;
        }
        // A connection can receive several requests, so what an earlier one left is cleared first.
        // TLS 1.3 has no certificate types, and that list stays empty.
        KVRL_FREE(s->tls_state.received_cert_types);
        s->tls_state.received_cert_types = nullptr;
        s->tls_state.received_cert_types_len = 0;
        KVRL_FREE(s->post_handshake_auth_context);
        s->post_handshake_auth_context = nullptr;
        s->post_handshake_auth_context_len = 0;
        kvrl::PacketReader context, exts;
        if (!body.get_prefixed(1, context)) {
            return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        }
        // RFC 8446 section 4.3.2: the handshake's request has an empty
        // context; a post-handshake one names itself.
        if (!context.empty()) {
            // Copied because the client must echo it in its Certificate after this message is
            // gone. The length is set once the copy exists; a null pointer with length 0 stands
            // for the empty context.
            s->post_handshake_auth_context = static_cast<unsigned char *>(KVRL_MALLOC(context.remaining()));
            if (s->post_handshake_auth_context == nullptr) {
                return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
            }
            std::memcpy(s->post_handshake_auth_context, context.data(), context.remaining());
            s->post_handshake_auth_context_len = context.remaining();
        }
        if (!body.get_prefixed(2, exts)) {
            return msg_fail(s, AD_DECODE_ERROR, SSL_R_BAD_LENGTH);
        }
        SSL_RAW_EXTENSION *raw = nullptr;
        // Parsing runs only if the collection succeeded. The array is released right after, before
        // the result decides how to go on.
        const bool ok = tls_collect_extensions(s, exts.raw(), EXT_CTX_CERTIFICATE_REQUEST, &raw, nullptr, 1) &&
                        tls_parse_raw_extensions(s, EXT_CTX_CERTIFICATE_REQUEST, raw, nullptr, 0, 1);
        KVRL_FREE(raw);
        if (!ok) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return MSG_RESULT_ERROR;
        }
        // Works out the shared algorithms from what the extension parsers stored, so it has to
        // come after them.
        if (!tls1_process_peer_sigalgs(s)) {
            return msg_fail(s, AD_INTERNAL_ERROR, SSL_R_BAD_LENGTH);
        }
    } else {
        kvrl::PacketReader types;
        if (!body.get_prefixed(1, types)) {
            return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        }
        // The old list goes even when the new one is empty, so that types from an earlier request
        // do not linger.
        KVRL_FREE(s->tls_state.received_cert_types);
        s->tls_state.received_cert_types = nullptr;
        s->tls_state.received_cert_types_len = 0;
        if (!types.empty()) {
            s->tls_state.received_cert_types = static_cast<unsigned char *>(KVRL_MALLOC(types.remaining()));
            if (s->tls_state.received_cert_types == nullptr) {
                return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            std::memcpy(s->tls_state.received_cert_types, types.data(), types.remaining());
            s->tls_state.received_cert_types_len = types.remaining();
        }
        // The algorithm list sits between the types and the CA names from TLS 1.2 on. Reading it
        // in an earlier version would take the CA names for algorithms.
        if ((s->base.method->enc->version_flags & kvrl::ssl::enc_flag_sigalgs) != 0) {
            kvrl::PacketReader sigalgs;
            if (!body.get_prefixed(2, sigalgs)) {
                return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
            }
            if (!tls1_save_peer_sigalgs(s, sigalgs, 0)) {
                return msg_fail(s, AD_INTERNAL_ERROR, SSL_R_SIGNATURE_ALGORITHMS_ERROR);
            }
            if (!tls1_process_peer_sigalgs(s)) {
                return msg_fail(s, AD_INTERNAL_ERROR, kvrl::ssl::kErrSslLib);
            }
        } else if (!tls1_process_peer_sigalgs(s)) {
            // Before TLS 1.2 nothing is shared, but the validity words are
            // still made afresh.
            return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        }
        // The names are read through the same underlying reader, so the check for leftover bytes
        // below sees what they did not use.
        if (!parse_ca_names(s, body.raw())) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return MSG_RESULT_ERROR;
        }
    }
    if (!body.empty()) {
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    // Set after the whole message was accepted, so a malformed request does not make the client
    // prepare a certificate.
    s->cert_request_state = CERT_REQ_SEND;
    // Before TLS 1.3, or for a request after the handshake, no CertificateVerify from the server
    // is to be awaited, so processing goes straight on to choosing the client's certificate.
    if (!is_tls13(s) || s->pha_state == PHA_REQUESTED) {
        return MSG_RESULT_CONTINUE_PROCESSING;
    }
    // In the handshake the certificate is chosen once the server has
    // proved itself with its CertificateVerify.
    return MSG_RESULT_CONTINUE_READING;
}

// ServerHelloDone has no content; its arrival closes the server's flight, which makes it the point
// where the checks of the whole flight run.
STATEM_MSG_RESULT tls_process_server_done(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    if (pkt->remaining != 0) {
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (!tls_process_initial_server_flight(s)) {
        return MSG_RESULT_ERROR;
    }
    return MSG_RESULT_FINISHED_READING;
}

// Parses one OCSP response and files it under the chain position given. Returns 1 on success and 0
// after a fatal error; the caller's reader is moved forward on success alone, since the work is
// done on a copy.
int tls_process_cert_status_body(SSL_CONNECTION *s, size_t chainidx, KVRL_PKT_READER *pkt) {
    kvrl::PacketReader r(*pkt);
    uint8_t type = 0;
    if (!r.get_u8(type) || type != kStatusTypeOcsp) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_UNSUPPORTED_STATUS_TYPE);
        return 0;
    }
    // The raw response kept from an earlier status is dropped before the new body is examined, so
    // an old answer cannot pass for this one.
    KVRL_FREE(s->extension_state.ocsp_resp);
    s->extension_state.ocsp_resp = nullptr;
    s->extension_state.ocsp_resp_len = 0;
    // TLS 1.3 gathers one response per chain position; a TLS 1.2
    // CertificateStatus replaces whatever came before.
    if (s->ocsp_responses != nullptr && !is_tls13(s)) {
        free_ocsp_responses(s->ocsp_responses);
        s->ocsp_responses = nullptr;
    }
    if (s->ocsp_responses == nullptr) {
        s->ocsp_responses = KOVREL_sk_create();
        if (s->ocsp_responses == nullptr) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
            return 0;
        }
    }
    // A status that ends after its type byte is accepted and adds no response; the list exists but
    // may be empty.
    if (r.empty()) {
        *pkt = r.c();
        return 1;
    }
    uint32_t len24 = 0;
    // The 24-bit length must match the rest exactly. After the type byte, 00 00 05 needs five more
    // bytes; four or six are refused.
    if (!r.get_u24(len24) || len24 != r.remaining()) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return 0;
    }
    const size_t len = len24;
    if (len == 0) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_PACKET);
        return 0;
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(r.data(), len));
    if (copy == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // Decoding advances p, so copy keeps the address that has to be freed.
    const unsigned char *p = copy;
    OCSP_RESPONSE *resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(len));
    KVRL_FREE(copy);
    if (resp == nullptr) {
        kvrl_statem_fatal_error(s, AD_BAD_CERTIFICATE_STATUS_RESPONSE, SSL_R_TLSV1_BAD_CERTIFICATE_STATUS_RESPONSE);
        return 0;
    }
    (void)r.skip(len);
    *pkt = r.c();
    // The position is capped at the end of the list. With one response stored, index 0 inserts in
    // front of it, while index 2 is beyond the end and appends at 1.
    const int count = KOVREL_sk_count(s->ocsp_responses);
    const int at = chainidx < static_cast<size_t>(count) ? static_cast<int>(chainidx) : count;
    // The list owns the response once it is inserted; on failure it is still ours to free.
    if (KOVREL_sk_insert(s->ocsp_responses, resp, at) <= 0) {
        OCSP_RESPONSE_free(resp);
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
}

STATEM_MSG_RESULT tls_process_status_message(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    // A CertificateStatus message speaks for the server's own certificate, hence position 0.
    return tls_process_cert_status_body(s, 0, pkt) ? MSG_RESULT_CONTINUE_READING : MSG_RESULT_ERROR;
}

// Runs the checks that need the complete flight and stops at the first failure: the key against
// the suite, the application's view of the stapled responses, certificate transparency, and last
// the outcome of ECH. Returns 1 to go on and 0 when the handshake must end.
int tls_process_initial_server_flight(SSL_CONNECTION *s) {
    if (!ssl3_check_cert_and_algorithm(s)) {
        return 0;
    }
    // The application judges the stapled responses.
    SSL_CTX *ctx = s->base.ctx;
    // A status type of -1 means that no status was requested, and the callback is then left out.
    if (s->extension_state.status_type != -1 && ctx->status_cb != nullptr) {
        // The application gets the handle it knows: the outer object if one wraps this connection,
        // otherwise the connection itself.
        SSL *handle = s->user_object != nullptr ? s->user_object : &s->base;
        const int r = kvrl::call_app(ctx->status_cb, handle, ctx->status_arg);
        // Zero means that the application rejects the responses, which is reported to the server
        // as a bad status. A negative value is a failure of the callback itself and is sent as an
        // internal error; a positive one accepts.
        if (r == 0) {
            kvrl_statem_fatal_error(s, AD_BAD_CERTIFICATE_STATUS_RESPONSE, SSL_R_INVALID_STATUS_RESPONSE);
            return 0;
        }
        if (r < 0) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_OCSP_CALLBACK_FAILURE);
            return 0;
        }
    }
    // Without verify-peer a transparency failure would only be recorded in
    // the verification result, but a failed validation has already sent
    // its fatal alert and put the handshake into its error state: going on
    // would report success on a connection the server has closed (TLS 1.3
    // did; TLS 1.2 failed on the next read).  So it ends the handshake in
    // every verify mode.
    if (s->ct_policy_cb != nullptr && ssl_validate_ct(s) == 0) {
        return 0;
    }
    // Placed last so that the retry configurations are marked usable only after the checks above
    // have passed.
    SSL_ECH_STATE *ech = &s->ech;
    // Applies to a real ECH offer that was not accepted. A GREASE offer expects no acceptance, so
    // the handshake goes on without it.
    if (kvrl::ech::offering(s) && ech->ech_attempted == 1 && ech->ech_success != 1 && ech->ech_grease != 1) {
        // The server proved the public name but refused ECH: the
        // connection ends here, and the application may read the retry
        // configurations it sent (RFC 9849, section 6.1.6).
        ech->ech_retry_ok = 1;
        // The retry flag is set before the error is raised, so the application finds it when it
        // handles the failed handshake.
        kvrl_statem_fatal_error(s, AD_ECH_REQUIRED, SSL_R_ECH_REQUIRED);
        return 0;
    }
    return 1;
}
