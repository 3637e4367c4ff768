/*
 * Kovrel: every public header at once, and the interface record.
 *
 * An application that calls the library through its interface defines
 * KOVREL_VIA_INTERFACE before including this header and keeps its
 * interface pointer in IKovrel; every function name then calls through it.
 */
#ifndef KOVREL_KOVREL_H
#define KOVREL_KOVREL_H

#include <kovrel/aria.h>
#include <kovrel/asn1.h>
#include <kovrel/async.h>
#include <kovrel/bio.h>
#include <kovrel/blowfish.h>
#include <kovrel/bn.h>
#include <kovrel/buffer.h>
#include <kovrel/camellia.h>
#include <kovrel/cast.h>
#include <kovrel/cmp.h>
#include <kovrel/cms.h>
#include <kovrel/conf.h>
#include <kovrel/core.h>
#include <kovrel/crmf.h>
#include <kovrel/crypto.h>
#include <kovrel/ct.h>
#include <kovrel/decoder.h>
#include <kovrel/encoder.h>
#include <kovrel/des.h>
#include <kovrel/dh.h>
#include <kovrel/dsa.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>
#include <kovrel/ess.h>
#include <kovrel/evp.h>
#include <kovrel/ex_data.h>
#include <kovrel/hmac.h>
#include <kovrel/hpke.h>
#include <kovrel/http.h>
#include <kovrel/idea.h>
#include <kovrel/lhash.h>
#include <kovrel/modes.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/params.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/poly1305.h>
#include <kovrel/provider.h>
#include <kovrel/rand.h>
#include <kovrel/rc2.h>
#include <kovrel/rc4.h>
#include <kovrel/rsa.h>
#include <kovrel/seed.h>
#include <kovrel/self_test.h>
#include <kovrel/sha.h>
#include <kovrel/sm4.h>
#include <kovrel/stack.h>
#include <kovrel/store.h>
#include <kovrel/trace.h>
#include <kovrel/ts.h>
#include <kovrel/txt_db.h>
#include <kovrel/ui.h>
#include <kovrel/vossik.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/interface.h>

#endif
