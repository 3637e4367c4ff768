// CRMF: every type built, encoded, decoded and re-encoded byte for byte and
// read by Botan's asn1print; the attribute selection; the template's tags;
// request building and reading; proof of possession with RSA-2048, P-256,
// Ed25519 and ML-DSA-65; central key generation; the PBM parameters.
#include "test/crypto/cmp/cmp_support.h"
#include "test/support/typed_codec.h"

#include <kovrel/x509v3.h>

#include <climits>
#include <functional>
#include <vector>

namespace {

using namespace cmp_test;
using kvrl_test::oldest_error;
using kvrl_test::Raised;

// Test fixture for the CRMF tests. A failure raised in SetUp stops googletest from running the
// test body, so the bodies call load_key without first asking whether the fixtures exist.
class Crmf : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        if (!fixtures().ready) {
            FAIL() << "certtool not installed or the fixtures could not be made";
        }
        // Several tests look at the oldest queued error, and one expects an empty queue, so errors
        // left over from making the fixtures or from an earlier test must be dropped first.
        ERR_clear_all();
    }
};

// The third member is left empty because expect_error does not compare it. A test that cares about
// the error's data reads it from first_error_of itself.
Raised crmf_error(int reason) { return {ERR_LIB_CRMF, reason, ""}; }

// Looks for the first error of the wanted library, so errors raised by other libraries around it
// do not matter. Only the library and the reason are compared.
void expect_error(const Raised &want) {
    const Raised got = first_error_of(want.lib);
    EXPECT_EQ(got.lib, want.lib);
    EXPECT_EQ(got.reason, want.reason);
}

// A request for the key with subject "CN=crmf test", id 7.
Msg request_for(EVP_PKEY *key, bool subject = true) {
    Msg m(KVRL_CRMF_MSG_new());
    Name n = name_of("crmf test");
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
    // cannot be used in a function that returns a Msg.
    EXPECT_EQ(1, KVRL_CRMF_MSG_set_certReqId(m.get(), 7));
    // The arguments after the template are key, subject, issuer and serial number. A null one
    // leaves its field absent: issuer and serial are absent in requests made here, the subject
    // when the flag is false, and the public key when the caller passes a null key.
    EXPECT_EQ(1, KVRL_CRMF_CERTTEMPLATE_fill(KVRL_CRMF_MSG_get0_tmpl(m.get()), key, subject ? n.get() : nullptr,
                                             nullptr, nullptr));
    return m;
}

// The list takes over the message, and KVRL_CRMF_MSGS_free later frees both. Callers therefore
// pass a duplicate or a released pointer, not one that a Msg still owns.
KOVREL_SK *single(KVRL_CRMF_MSG *m) {
    KOVREL_SK *sk = KVRL_CRMF_MSGS_new();
    KOVREL_sk_append(sk, m);
    return sk;
}

// ---- Types -------------------------------------------------------------------

#define TYPED(T) (typed_codec<KVRL_CRMF_##T, i2d_KVRL_CRMF_##T, d2i_KVRL_CRMF_##T, KVRL_CRMF_##T##_free>)

// Every exported and internal type with content in each component it has,
// through its item: the encoding decodes and re-encodes to the same bytes,
// and Botan reads it.
TEST_F(Crmf, EveryTypeRoundTripsAndBotanReadsIt) {
    Key key = load_key("p256");
    ASSERT_TRUE(key);
    Msg full = request_for(key.get());
    ASSERT_TRUE(full);
    ASN1_TIME *nb = ASN1_TIME_set(nullptr, 1767225600);
    ASN1_TIME *na = ASN1_TIME_set(nullptr, 1893456000);
    // The set0 form moves both times into the template, so nb and na are not freed here.
    ASSERT_EQ(1, KVRL_CRMF_MSG_set0_validity(full.get(), nb, na));
    // One string serves for the token, the authenticator, the utf8Pairs and later an identifier.
    // It stays owned here because the set1 calls do not take it over, and the read-back checks
    // further down compare against it.
    kvrl::Owned<ASN1_STRING, ASN1_STRING_free> tok(ASN1_UTF8STRING_new());
    ASN1_STRING_set1_data(tok.get(), "token", 5);
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regCtrl_regToken(full.get(), tok.get()));
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regCtrl_authenticator(full.get(), tok.get()));
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regInfo_utf8Pairs(full.get(), tok.get()));
    Name issuer = name_of("issuer");
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
    ASN1_INTEGER_set(serial.get(), 0x1234);
    kvrl::Owned<KVRL_CRMF_CERTID, KVRL_CRMF_CERTID_free> cid(KVRL_CRMF_CERTID_gen(issuer.get(), serial.get()));
    ASSERT_TRUE(cid);
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regCtrl_oldCertID(full.get(), cid.get()));
    // The key passed in is borrowed from the template of the same message. That works because set1
    // leaves the source with its owner; a set0 form would give one object two owners.
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regCtrl_protocolEncrKey(
                     full.get(), KVRL_CRMF_CERTTEMPLATE_get0_publicKey(KVRL_CRMF_MSG_get0_tmpl(full.get()))));
    kvrl::Owned<KVRL_CRMF_PKIPUBLICATIONINFO, KVRL_CRMF_PKIPUBLICATIONINFO_free> pi(KVRL_CRMF_PKIPUBLICATIONINFO_new());
    ASSERT_EQ(1, KVRL_CRMF_MSG_set_PKIPublicationInfo_action(pi.get(), 1));
    // Ownership climbs step by step: uri goes into loc, loc into spi, and spi into pi. None of the
    // three is freed here, and the raw spi pointer stays usable in the table below for as long as
    // pi lives.
    KVRL_CRMF_SINGLEPUBINFO *spi = KVRL_CRMF_SINGLEPUBINFO_new();
    GENERAL_NAME *loc = GENERAL_NAME_new();
    ASN1_IA5STRING *uri = ASN1_IA5STRING_new();
    ASN1_STRING_set1_data(uri, "ldap://x", 8);
    GENERAL_NAME_set0_value(loc, GEN_URI, uri);
    // Method 3 is ldap, which fits the URI given as the location. The location has to be present,
    // because a SinglePubInfo without one does not encode.
    ASSERT_EQ(1, KVRL_CRMF_MSG_set0_SinglePubInfo(spi, 3, loc));
    ASSERT_EQ(1, KVRL_CRMF_MSG_PKIPublicationInfo_push0_SinglePubInfo(pi.get(), spi));
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regCtrl_pkiPublicationInfo(full.get(), pi.get()));
    // Stores a copy of the request, with the controls added so far, as registration info of the
    // same message. The original stays in full->certReq, and each of the two is freed once with
    // the message.
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regInfo_certReq(full.get(), full->certReq));
    // The proof is made last because its signature covers certReq. A control added afterwards
    // would leave a signature over older bytes.
    ASSERT_EQ(
        1, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, full.get(), key.get(), EVP_sha256(), nullptr, nullptr));

    // An EncryptedValue with every component, in both EncryptedKey forms'
    // first; a POPOSigningKeyInput with each authInfo; the PBM record.
    kvrl::Owned<KVRL_CRMF_ENCRYPTEDVALUE, KVRL_CRMF_ENCRYPTEDVALUE_free> ev(KVRL_CRMF_ENCRYPTEDVALUE_new());
    // The optional algorithms, the encrypted symmetric key and the hint are allocated by hand. The
    // constructor makes only encValue, the one required component, which is why it is filled
    // further down without being allocated.
    ev->intendedAlg = X509_ALGOR_new();
    // V_ASN1_NULL writes an explicit NULL as the parameters, while V_ASN1_UNDEF leaves the
    // parameters out. Both forms occur in this value, so both have to survive the round trip.
    X509_ALGOR_set0(ev->intendedAlg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr);
    ev->symmAlg = X509_ALGOR_new();
    X509_ALGOR_set0(ev->symmAlg, OBJ_nid2obj(NID_AES_128_CBC), V_ASN1_UNDEF, nullptr);
    ev->encSymmKey = ASN1_BIT_STRING_new();
    set_bits(ev->encSymmKey, "key", 3);
    ev->keyAlg = X509_ALGOR_dup(ev->intendedAlg);
    ev->valueHint = ASN1_OCTET_STRING_new();
    ASN1_STRING_set1_data(ev->valueHint, "hint", 4);
    set_bits(ev->encValue, "value", 5);
    kvrl::Owned<KVRL_CRMF_ENCRYPTEDKEY, KVRL_CRMF_ENCRYPTEDKEY_free> ek(KVRL_CRMF_ENCRYPTEDKEY_new());
    // The type says which member of the union is live. It must agree with the member filled below,
    // since encoding and freeing both go by it.
    ek->type = KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE;
    // A deep copy, because ev and ek each free their own EncryptedValue and ev is also a table row
    // of its own.
    ek->value.encryptedValue =
        static_cast<KVRL_CRMF_ENCRYPTEDVALUE *>(ASN1_item_dup(KVRL_CRMF_ENCRYPTEDVALUE_it(), ev.get()));

    kvrl::Owned<KVRL_CRMF_POPOSIGNINGKEYINPUT, KVRL_CRMF_POPOSIGNINGKEYINPUT_free> ski(
        KVRL_CRMF_POPOSIGNINGKEYINPUT_new());
    // Type 1 selects publicKeyMAC and type 0 selects sender. The constructor has already made
    // authInfo itself, but not the member the type selects.
    ski->authInfo->type = 1;
    ski->authInfo->value.publicKeyMAC = KVRL_CRMF_PKMACVALUE_new();
    X509_ALGOR_set0(ski->authInfo->value.publicKeyMAC->algId, OBJ_nid2obj(NID_HMAC_SHA1), V_ASN1_UNDEF, nullptr);
    set_bits(ski->authInfo->value.publicKeyMAC->value, "mac", 3);
    // Takes the address of the field because X509_PUBKEY_set puts a new object there and frees the
    // one the constructor made.
    X509_PUBKEY_set(&ski->publicKey, key.get());
    kvrl::Owned<KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO, KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO_free> sender(
        KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO_new());
    // A choice holds one alternative at a time, so the sender form needs a record of its own
    // beside the MAC form above.
    sender->type = 0;
    // Duplicated because cid goes on owning its issuer and is encoded as a row as well.
    sender->value.sender = GENERAL_NAME_dup(cid->issuer);

    kvrl::Owned<KVRL_CRMF_PRIVATEKEYINFO, KVRL_CRMF_PRIVATEKEYINFO_free> pki(KVRL_CRMF_PRIVATEKEYINFO_new());
    ASN1_INTEGER_set(pki->version, 0);
    X509_ALGOR_set0(pki->privateKeyAlgorithm, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr);
    ASN1_STRING_set1_data(pki->privateKey, "pk", 2);
    kvrl::Owned<KVRL_CRMF_ENCKEYWITHID, KVRL_CRMF_ENCKEYWITHID_free> ekid(KVRL_CRMF_ENCKEYWITHID_new());
    // The constructor already made an empty privateKey. It is freed before the pointer is
    // overwritten, as it would leak otherwise.
    KVRL_CRMF_PRIVATEKEYINFO_free(ekid->privateKey);
    ekid->privateKey = static_cast<KVRL_CRMF_PRIVATEKEYINFO *>(ASN1_item_dup(KVRL_CRMF_PRIVATEKEYINFO_it(), pki.get()));
    ekid->identifier = KVRL_CRMF_ENCKEYWITHID_IDENTIFIER_new();
    // Type 0 selects the string alternative. The string is a duplicate, since tok keeps its own.
    ekid->identifier->type = 0;
    ekid->identifier->value.string = ASN1_STRING_dup(tok.get());

    // Asks for a 16-byte salt, SHA-256 as the one-way function, 1024 iterations and HMAC-SHA1 as
    // the MAC. The builder fills the salt itself.
    kvrl::Owned<KVRL_CRMF_PBMPARAMETER, KVRL_CRMF_PBMPARAMETER_free> pbm(
        KVRL_CRMF_pbmp_new(nullptr, 16, NID_SHA256, 1024, NID_HMAC_SHA1));
    ASSERT_TRUE(pbm);

    kvrl::Owned<KVRL_CRMF_POPOPRIVKEY, KVRL_CRMF_POPOPRIVKEY_free> thisMessage(KVRL_CRMF_POPOPRIVKEY_new());
    // Type 0 is thisMessage, a bit string, and type 3 below is agreeMAC, a PKMACValue. Together
    // they cover a primitive and a constructed alternative of the same choice.
    thisMessage->type = 0;
    thisMessage->value.thisMessage = ASN1_BIT_STRING_new();
    set_bits(thisMessage->value.thisMessage, "x", 1);
    kvrl::Owned<KVRL_CRMF_POPOPRIVKEY, KVRL_CRMF_POPOPRIVKEY_free> agree(KVRL_CRMF_POPOPRIVKEY_new());
    agree->type = 3;
    agree->value.agreeMAC = static_cast<KVRL_CRMF_PKMACVALUE *>(
        ASN1_item_dup(KVRL_CRMF_PKMACVALUE_it(), ski->authInfo->value.publicKeyMAC));
    kvrl::Owned<KVRL_CRMF_POPO, KVRL_CRMF_POPO_free> keyagree(KVRL_CRMF_POPO_new());
    // The same POPOPrivKey structure is wrapped once more as the keyAgreement alternative of the
    // proof, so the nesting of one choice inside another is encoded too.
    keyagree->type = KVRL_CRMF_POPO_KEYAGREE;
    keyagree->value.keyAgreement =
        static_cast<KVRL_CRMF_POPOPRIVKEY *>(ASN1_item_dup(KVRL_CRMF_POPOPRIVKEY_it(), agree.get()));

    // Every control and registration info reads back.
    EXPECT_EQ(0, ASN1_STRING_cmp(tok.get(), KVRL_CRMF_MSG_get0_regCtrl_regToken(full.get())));
    EXPECT_EQ(0, ASN1_STRING_cmp(tok.get(), KVRL_CRMF_MSG_get0_regCtrl_authenticator(full.get())));
    EXPECT_NE(nullptr, KVRL_CRMF_MSG_get0_regCtrl_pkiPublicationInfo(full.get()));
    EXPECT_NE(nullptr, KVRL_CRMF_MSG_get0_regCtrl_protocolEncrKey(full.get()));
    EXPECT_NE(nullptr, KVRL_CRMF_MSG_get0_regInfo_certReq(full.get()));
    // A null message reads as having no such info, and the getter returns null.
    EXPECT_EQ(nullptr, KVRL_CRMF_MSG_get0_regInfo_certReq(nullptr));

    // The list gets a duplicate, since full remains with its Msg and is encoded as a separate row.
    KOVREL_SK *msgs = single(KVRL_CRMF_MSG_dup(full.get()));
    // One value to encode, together with the item that describes it. The value pointer is
    // borrowed, so its owner must outlive the loop. Where typed stays null, the type has no
    // exported codec and only the item route is checked.
    struct Row {
        const char *name;
        const void *value;
        const ASN1_ITEM *it;
        Bytes (*typed)(const void *) = nullptr;  // the type's own codec, where exported
    };
    // Some rows point into larger values: the attribute row is the first control of full, which is
    // the regToken because it was set first, and the validity row lies inside full's template.
    // They need no freeing of their own.
    const Row rows[] = {
        {"PRIVATEKEYINFO", pki.get(), KVRL_CRMF_PRIVATEKEYINFO_it()},
        {"ENCKEYWITHID_IDENTIFIER", ekid->identifier, KVRL_CRMF_ENCKEYWITHID_IDENTIFIER_it()},
        {"ENCKEYWITHID", ekid.get(), KVRL_CRMF_ENCKEYWITHID_it()},
        {"CERTID", cid.get(), KVRL_CRMF_CERTID_it(), TYPED(CERTID)},
        {"ENCRYPTEDVALUE", ev.get(), KVRL_CRMF_ENCRYPTEDVALUE_it(), TYPED(ENCRYPTEDVALUE)},
        {"ENCRYPTEDKEY", ek.get(), KVRL_CRMF_ENCRYPTEDKEY_it(), TYPED(ENCRYPTEDKEY)},
        {"SINGLEPUBINFO", spi, KVRL_CRMF_SINGLEPUBINFO_it(), TYPED(SINGLEPUBINFO)},
        {"PKIPUBLICATIONINFO", pi.get(), KVRL_CRMF_PKIPUBLICATIONINFO_it(), TYPED(PKIPUBLICATIONINFO)},
        {"PKMACVALUE", ski->authInfo->value.publicKeyMAC, KVRL_CRMF_PKMACVALUE_it()},
        {"POPOPRIVKEY thisMessage", thisMessage.get(), KVRL_CRMF_POPOPRIVKEY_it()},
        {"POPOPRIVKEY agreeMAC", agree.get(), KVRL_CRMF_POPOPRIVKEY_it()},
        {"PBMPARAMETER", pbm.get(), KVRL_CRMF_PBMPARAMETER_it(), TYPED(PBMPARAMETER)},
        {"AUTHINFO sender", sender.get(), KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO_it()},
        {"POPOSIGNINGKEYINPUT", ski.get(), KVRL_CRMF_POPOSIGNINGKEYINPUT_it()},
        {"POPOSIGNINGKEY", full->popo->value.signature, KVRL_CRMF_POPOSIGNINGKEY_it()},
        {"POPO signature", full->popo, KVRL_CRMF_POPO_it()},
        {"POPO keyAgreement", keyagree.get(), KVRL_CRMF_POPO_it()},
        {"ATTRIBUTETYPEANDVALUE", KOVREL_sk_get(full->certReq->controls, 0), KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it()},
        {"OPTIONALVALIDITY", full->certReq->certTemplate->validity, KVRL_CRMF_OPTIONALVALIDITY_it()},
        {"CERTTEMPLATE", full->certReq->certTemplate, KVRL_CRMF_CERTTEMPLATE_it(), TYPED(CERTTEMPLATE)},
        {"CERTREQUEST", full->certReq, KVRL_CRMF_CERTREQUEST_it()},
        {"MSG", full.get(), KVRL_CRMF_MSG_it(), TYPED(MSG)},
        {"MSGS", msgs, KVRL_CRMF_MSGS_it(), TYPED(MSGS)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes der = der_item(r.value, r.it);
        // An encoding that failed comes back empty, and two empty results would compare equal, so
        // this check must come before the comparison.
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(der, reencode(der, r.it));
        if (r.typed != nullptr) {
            // The typed codec must give the same bytes as the item, which ties the exported i2d
            // and d2i functions to the table-driven route.
            EXPECT_EQ(der, r.typed(r.value));
        }
        std::string text;
        // Whatever Botan said is added to the failure message, so a refused encoding can be
        // diagnosed from the log.
        EXPECT_TRUE(botan_reads(der, &text)) << text;
    }
    KVRL_CRMF_MSGS_free(msgs);
}

// Copies are deep (a change to the copy leaves the original as it was), and
// attributes pushed onto a request land in its controls or its regInfo,
// after those already there; a refused push changes nothing.
TEST_F(Crmf, CopiesAndPushedAttributes) {
    Key key = load_key("p256");
    ASSERT_TRUE(key);
    Msg m = request_for(key.get());
    ASSERT_TRUE(m);
    kvrl::Owned<ASN1_STRING, ASN1_STRING_free> tok(ASN1_UTF8STRING_new());
    ASN1_STRING_set1_data(tok.get(), "first", 5);
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regCtrl_regToken(m.get(), tok.get()));

    // Borrowed from m, so it shows the original's state after the copy has been changed.
    const auto *tmpl = KVRL_CRMF_MSG_get0_tmpl(m.get());
    kvrl::Owned<KVRL_CRMF_CERTTEMPLATE, KVRL_CRMF_CERTTEMPLATE_free> tcopy(KVRL_CRMF_CERTTEMPLATE_dup(tmpl));
    ASSERT_TRUE(tcopy);
    EXPECT_EQ(der_item(tmpl, KVRL_CRMF_CERTTEMPLATE_it()), der_item(tcopy.get(), KVRL_CRMF_CERTTEMPLATE_it()));
    Name other = name_of("someone else");
    // Replaces the subject in the copy. If the copy shared its name object with the original, the
    // next check would read "someone else" from tmpl.
    ASSERT_EQ(1, KVRL_CRMF_CERTTEMPLATE_fill(tcopy.get(), nullptr, other.get(), nullptr, nullptr));
    EXPECT_EQ(0, X509_NAME_compare(name_of("crmf test").get(), KVRL_CRMF_CERTTEMPLATE_get0_subject(tmpl)));

    Name issuer = name_of("issuer");
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
    ASN1_INTEGER_set(serial.get(), 77);
    kvrl::Owned<KVRL_CRMF_CERTID, KVRL_CRMF_CERTID_free> cid(KVRL_CRMF_CERTID_gen(issuer.get(), serial.get()));
    kvrl::Owned<KVRL_CRMF_CERTID, KVRL_CRMF_CERTID_free> ccopy(KVRL_CRMF_CERTID_dup(cid.get()));
    ASSERT_TRUE(ccopy);
    EXPECT_EQ(der_item(cid.get(), KVRL_CRMF_CERTID_it()), der_item(ccopy.get(), KVRL_CRMF_CERTID_it()));
    // The copy goes to 78 while the original must still read 77, which shows that the serial
    // number is not shared.
    ASN1_INTEGER_set(ccopy->serialNumber, 78);
    EXPECT_EQ(77, ASN1_INTEGER_get(KVRL_CRMF_CERTID_get0_serialNumber(cid.get())));
    // A fresh CertId has both fields, empty: it does not encode until filled.
    kvrl::Owned<KVRL_CRMF_CERTID, KVRL_CRMF_CERTID_free> fresh(KVRL_CRMF_CERTID_new());
    ASSERT_TRUE(fresh);
    EXPECT_NE(nullptr, fresh->serialNumber);
    // The issuer getter answers null while no name has been set, although the record itself is
    // complete enough to be freed normally.
    EXPECT_EQ(nullptr, KVRL_CRMF_CERTID_get0_issuer(fresh.get()));

    // The regToken control copied, changed, and pushed as a second control;
    // another copy pushed as registration info.
    const auto *ctrl = static_cast<const KVRL_CRMF_ATTRIBUTETYPEANDVALUE *>(KOVREL_sk_get(m->certReq->controls, 0));
    KVRL_CRMF_ATTRIBUTETYPEANDVALUE *second = KVRL_CRMF_ATTRIBUTETYPEANDVALUE_dup(ctrl);
    ASSERT_NE(second, nullptr);
    // Compared before the change below, while the two must still be identical.
    EXPECT_EQ(der_item(ctrl, KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it()),
              der_item(second, KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it()));
    ASN1_STRING_set1_data(second->value.regToken, "second", 6);
    // A successful push0 hands the attribute to the message, so second is not freed here. The
    // pointer comparison below confirms that the object itself was stored and not a copy of it.
    ASSERT_EQ(1, KVRL_CRMF_MSG_push0_regCtrl(m.get(), second));
    ASSERT_EQ(2, KOVREL_sk_count(m->certReq->controls));
    EXPECT_EQ(second, KOVREL_sk_get(m->certReq->controls, 1));
    // Both controls are now regTokens, and the getter returns the earlier one. The value still
    // being "first" also shows that the duplicate had a string of its own.
    EXPECT_EQ(0, ASN1_STRING_cmp(tok.get(), KVRL_CRMF_MSG_get0_regCtrl_regToken(m.get())));  // the first still
    // Pushing a control does not touch the registration info. That list is made when the first
    // attribute is pushed to it, on the next line.
    EXPECT_EQ(nullptr, m->regInfo);
    ASSERT_EQ(1, KVRL_CRMF_MSG_push0_regInfo(m.get(), KVRL_CRMF_ATTRIBUTETYPEANDVALUE_dup(ctrl)));
    EXPECT_EQ(1, KOVREL_sk_count(m->regInfo));

    KVRL_CRMF_ATTRIBUTETYPEANDVALUE *spare = KVRL_CRMF_ATTRIBUTETYPEANDVALUE_dup(ctrl);
    // A refused push leaves the attribute with the caller, which is why spare is freed by hand
    // below.
    EXPECT_EQ(0, KVRL_CRMF_MSG_push0_regCtrl(nullptr, spare));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
    EXPECT_EQ(0, KVRL_CRMF_MSG_push0_regInfo(m.get(), nullptr));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
    EXPECT_EQ(0, KVRL_CRMF_MSG_push0_regCtrl(m.get(), nullptr));
    // The third refusal is checked by its return value alone, so its error is dropped here.
    ERR_clear_all();
    KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free(spare);
    // The counts are still 2 controls and 1 registration info, as they were before the three
    // refused pushes.
    EXPECT_EQ(2, KOVREL_sk_count(m->certReq->controls));
    EXPECT_EQ(1, KOVREL_sk_count(m->regInfo));

    // The request with both lists survives its own codec.
    EXPECT_FALSE(TYPED(MSG)(m.get()).empty());

    // PBM parameters filled by hand encode as the builder's.
    kvrl::Owned<KVRL_CRMF_PBMPARAMETER, KVRL_CRMF_PBMPARAMETER_free> made(
        KVRL_CRMF_pbmp_new(nullptr, 16, NID_SHA256, 1024, NID_HMAC_SHA1));
    ASSERT_TRUE(made);
    kvrl::Owned<KVRL_CRMF_PBMPARAMETER, KVRL_CRMF_PBMPARAMETER_free> hand(KVRL_CRMF_PBMPARAMETER_new());
    ASSERT_TRUE(hand);
    // The salt has to be taken from the built record, because the builder chose it and the two
    // encodings could not match with a different one.
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(hand->salt, made->salt->data, made->salt->length));
    // V_ASN1_UNDEF leaves the parameters out, as the builder does. An explicit NULL would add two
    // bytes to the algorithm and the encodings would differ.
    X509_ALGOR_set0(hand->owf, OBJ_nid2obj(NID_SHA256), V_ASN1_UNDEF, nullptr);
    ASN1_INTEGER_set(hand->iterationCount, 1024);
    X509_ALGOR_set0(hand->mac, OBJ_nid2obj(NID_HMAC_SHA1), V_ASN1_UNDEF, nullptr);
    EXPECT_EQ(der_item(made.get(), KVRL_CRMF_PBMPARAMETER_it()), der_item(hand.get(), KVRL_CRMF_PBMPARAMETER_it()));
}

// Each record's typed codec on the encodings of values built as the
// request above builds them and on encodings written by hand from the
// ASN.1 module.
TEST_F(Crmf, TypedCodecs) {
    using kvrl_test::Codec;
    using kvrl_test::codec_bytes;
    using kvrl_test::codec_row;
    Key key = load_key("p256");
    ASSERT_TRUE(key);
    Msg full = request_for(key.get());
    ASSERT_TRUE(full);
    Name issuer = name_of("issuer");
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
    ASN1_INTEGER_set(serial.get(), 0x1234);
    kvrl::Owned<KVRL_CRMF_CERTID, KVRL_CRMF_CERTID_free> cid(KVRL_CRMF_CERTID_gen(issuer.get(), serial.get()));
    ASSERT_TRUE(cid);
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regCtrl_oldCertID(full.get(), cid.get()));
    kvrl::Owned<KVRL_CRMF_PKIPUBLICATIONINFO, KVRL_CRMF_PKIPUBLICATIONINFO_free> pi(KVRL_CRMF_PKIPUBLICATIONINFO_new());
    ASSERT_EQ(1, KVRL_CRMF_MSG_set_PKIPublicationInfo_action(pi.get(), 1));
    // As in the round-trip test, uri, loc and spi each pass to the next holder and end up in pi,
    // so spi is borrowed from pi when its row is built.
    KVRL_CRMF_SINGLEPUBINFO *spi = KVRL_CRMF_SINGLEPUBINFO_new();
    GENERAL_NAME *loc = GENERAL_NAME_new();
    ASN1_IA5STRING *uri = ASN1_IA5STRING_new();
    ASN1_STRING_set1_data(uri, "ldap://x", 8);
    GENERAL_NAME_set0_value(loc, GEN_URI, uri);
    ASSERT_EQ(1, KVRL_CRMF_MSG_set0_SinglePubInfo(spi, 3, loc));
    ASSERT_EQ(1, KVRL_CRMF_MSG_PKIPublicationInfo_push0_SinglePubInfo(pi.get(), spi));
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regCtrl_pkiPublicationInfo(full.get(), pi.get()));
    // Signed after both controls are in place, since the signature covers the request as it stands
    // now.
    ASSERT_EQ(
        1, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, full.get(), key.get(), EVP_sha256(), nullptr, nullptr));
    kvrl::Owned<KVRL_CRMF_ENCRYPTEDKEY, KVRL_CRMF_ENCRYPTEDKEY_free> ek(KVRL_CRMF_ENCRYPTEDKEY_new());
    ek->type = KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE;
    // Only symmAlg and encValue are filled this time, so this encoding leaves out the other
    // optional components and differs from the full one in the round-trip test.
    ek->value.encryptedValue = KVRL_CRMF_ENCRYPTEDVALUE_new();
    ek->value.encryptedValue->symmAlg = X509_ALGOR_new();
    X509_ALGOR_set0(ek->value.encryptedValue->symmAlg, OBJ_nid2obj(NID_AES_128_CBC), V_ASN1_UNDEF, nullptr);
    set_bits(ek->value.encryptedValue->encValue, "value", 5);
    kvrl::Owned<KVRL_CRMF_PBMPARAMETER, KVRL_CRMF_PBMPARAMETER_free> pbm(
        KVRL_CRMF_pbmp_new(nullptr, 16, NID_SHA256, 1024, NID_HMAC_SHA1));
    ASSERT_TRUE(pbm);

    // Each Codec gathers the four functions of one type (decode, encode, new and free), so that
    // the same row check can run on every type in the table.
    const Codec<KVRL_CRMF_CERTID> certid{d2i_KVRL_CRMF_CERTID, i2d_KVRL_CRMF_CERTID, KVRL_CRMF_CERTID_new,
                                         KVRL_CRMF_CERTID_free};
    const Codec<KVRL_CRMF_CERTTEMPLATE> tmpl{d2i_KVRL_CRMF_CERTTEMPLATE, i2d_KVRL_CRMF_CERTTEMPLATE,
                                             KVRL_CRMF_CERTTEMPLATE_new, KVRL_CRMF_CERTTEMPLATE_free};
    const Codec<KVRL_CRMF_ENCRYPTEDKEY> enckey{d2i_KVRL_CRMF_ENCRYPTEDKEY, i2d_KVRL_CRMF_ENCRYPTEDKEY,
                                               KVRL_CRMF_ENCRYPTEDKEY_new, KVRL_CRMF_ENCRYPTEDKEY_free};
    const Codec<KVRL_CRMF_MSG> msg{d2i_KVRL_CRMF_MSG, i2d_KVRL_CRMF_MSG, KVRL_CRMF_MSG_new, KVRL_CRMF_MSG_free};
    const Codec<KVRL_CRMF_PBMPARAMETER> pbmp{d2i_KVRL_CRMF_PBMPARAMETER, i2d_KVRL_CRMF_PBMPARAMETER,
                                             KVRL_CRMF_PBMPARAMETER_new, KVRL_CRMF_PBMPARAMETER_free};
    const Codec<KVRL_CRMF_PKIPUBLICATIONINFO> pubinfo{
        d2i_KVRL_CRMF_PKIPUBLICATIONINFO, i2d_KVRL_CRMF_PKIPUBLICATIONINFO, KVRL_CRMF_PKIPUBLICATIONINFO_new,
        KVRL_CRMF_PKIPUBLICATIONINFO_free};
    // This local name hides the file's helper single() for the rest of the test, so the helper
    // cannot be called below this line.
    const Codec<KVRL_CRMF_SINGLEPUBINFO> single{d2i_KVRL_CRMF_SINGLEPUBINFO, i2d_KVRL_CRMF_SINGLEPUBINFO,
                                                KVRL_CRMF_SINGLEPUBINFO_new, KVRL_CRMF_SINGLEPUBINFO_free};

    // The hand-written rows count out by their length bytes. In the message, the inner SEQUENCE
    // holds 3 bytes of id and 2 of template, giving 05, and the outer one holds those 7 plus the
    // 2-byte proof, giving 09. In the PBM record the parts take 6, 13, 4 and 12 bytes, which add
    // up to 35, or hex 23.
    const std::vector<kvrl_test::CodecRow> rows = {
        codec_row("certid", kvrl_test::der_of(cid.get(), i2d_KVRL_CRMF_CERTID), certid),
        codec_row("template", kvrl_test::der_of(KVRL_CRMF_MSG_get0_tmpl(full.get()), i2d_KVRL_CRMF_CERTTEMPLATE), tmpl),
        codec_row("encrypted value", kvrl_test::der_of(ek.get(), i2d_KVRL_CRMF_ENCRYPTEDKEY), enckey),
        codec_row("message", kvrl_test::der_of(full.get(), i2d_KVRL_CRMF_MSG), msg),
        codec_row("pbm parameter", kvrl_test::der_of(pbm.get(), i2d_KVRL_CRMF_PBMPARAMETER), pbmp),
        codec_row("publication info", kvrl_test::der_of(pi.get(), i2d_KVRL_CRMF_PKIPUBLICATIONINFO), pubinfo),
        codec_row("single publication", kvrl_test::der_of(spi, i2d_KVRL_CRMF_SINGLEPUBINFO), single),
        // issuer a uniformResourceIdentifier [6] "a.b.c", serial 5.
        codec_row("certid by hand", codec_bytes("300a8605612e622e63020105"), certid),
        codec_row("template empty", codec_bytes("3000"), tmpl),
        // serialNumber [1] IMPLICIT INTEGER 5.
        codec_row("template serial", codec_bytes("3003810105"), tmpl),
        // An EncryptedValue with nothing but an empty encValue.
        codec_row("encrypted value by hand", codec_bytes("3003030100"), enckey),
        // certReqId 7, an empty template, raVerified.
        codec_row("message by hand",
                  codec_bytes("300930050201073000"
                              "8000"),
                  msg),
        // salt 01020304, SHA-256, 1024 iterations, HMAC-SHA1.
        codec_row("pbm parameter by hand",
                  codec_bytes("3023"
                              "040401020304"
                              "300b0609608648016503040201"
                              "02020400"
                              "300a06082b06010505080102"),
                  pbmp),
        codec_row("publication dontPublish", codec_bytes("3003020100"), pubinfo),
        // pleasePublish with one SinglePubInfo: ldap (3) at the URI "a.b.c".
        codec_row("publication one info",
                  codec_bytes("3011020101"
                              "300c"
                              "300a020103"
                              "8605612e622e63"),
                  pubinfo),
        codec_row("single ldap",
                  codec_bytes("300a020103"
                              "8605612e622e63"),
                  single),
    };
    for (const kvrl_test::CodecRow &r : rows) {
        SCOPED_TRACE(r.name);
        // der_of gives back nothing when encoding fails, so a value that could not be built stops
        // here instead of reaching the check as empty input.
        ASSERT_FALSE(r.der.empty());
        r.check(r.der);
    }
    // The location is required of a SinglePubInfo: one without is refused
    // both ways, without harm.
    const kvrl_test::Bytes bare = codec_bytes("3003020100");
    const unsigned char *p = bare.data();
    EXPECT_EQ(nullptr, d2i_KVRL_CRMF_SINGLEPUBINFO(nullptr, &p, static_cast<long>(bare.size())));
    kvrl::Owned<KVRL_CRMF_SINGLEPUBINFO, KVRL_CRMF_SINGLEPUBINFO_free> none(KVRL_CRMF_SINGLEPUBINFO_new());
    // The setter accepts a null location, so the missing field is first noticed when the record is
    // encoded. The empty result below is that refusal.
    ASSERT_EQ(1, KVRL_CRMF_MSG_set0_SinglePubInfo(none.get(), KVRL_CRMF_PUB_METHOD_DONTCARE, nullptr));
    EXPECT_TRUE(kvrl_test::der_of(none.get(), i2d_KVRL_CRMF_SINGLEPUBINFO).empty());
    ERR_clear_all();
}

TEST_F(Crmf, AttributeValuesAreChosenByTheirType) {
    // An unknown type keeps its value as it came.
    const Bytes unknown = {0x30, 0x0B, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
    // The content adds up to 11 bytes, 0B: 5 for the object identifier and 6 for the OCTET STRING.
    // With no known type to choose a parser, the value must come back unchanged.
    EXPECT_EQ(unknown, reencode(unknown, KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it()));
    // ... and may have none.
    const Bytes bare = {0x30, 0x05, 0x06, 0x03, 0x2A, 0x03, 0x04};
    // The same identifier with nothing after it, so the content is only 5 bytes. The absent value
    // must not turn into an added NULL on the way out.
    EXPECT_EQ(bare, reencode(bare, KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it()));
    // regToken (1.3.6.1.5.5.7.5.1.1) holds a UTF8String: an OCTET STRING fails.
    const Bytes regtoken_ok = {0x30, 0x0E, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x05,
                               0x05, 0x07, 0x05, 0x01, 0x01, 0x0C, 0x01, 0x61};
    EXPECT_EQ(regtoken_ok, reencode(regtoken_ok, KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it()));
    Bytes regtoken_bad = regtoken_ok;
    // Index 13 is the tag of the value: 2 bytes of SEQUENCE header, 2 of identifier header and 9
    // of identifier come before it. Changing 0C to 04 turns the UTF8String into an OCTET STRING
    // and leaves the lengths correct, so the refusal is due to the type alone.
    regtoken_bad[13] = 0x04;
    EXPECT_TRUE(reencode(regtoken_bad, KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it()).empty());
    ERR_clear_all();
}

TEST_F(Crmf, TemplateTagsAndEmptyEncodings) {
    kvrl::Owned<KVRL_CRMF_CERTTEMPLATE, KVRL_CRMF_CERTTEMPLATE_free> t(KVRL_CRMF_CERTTEMPLATE_new());
    // With no field set the template is a bare SEQUENCE header, so nothing in it is written by
    // default.
    EXPECT_EQ((Bytes{0x30, 0x00}), der_item(t.get(), KVRL_CRMF_CERTTEMPLATE_it()));
    Name n = name_of("x");
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> sn(ASN1_INTEGER_new());
    ASN1_INTEGER_set(sn.get(), 5);
    // The same name serves as subject and issuer, so the two can be told apart only by their tags
    // and their order.
    ASSERT_EQ(1, KVRL_CRMF_CERTTEMPLATE_fill(t.get(), nullptr, n.get(), n.get(), sn.get()));
    const Bytes der = der_item(t.get(), KVRL_CRMF_CERTTEMPLATE_it());
    // serialNumber [1] IMPLICIT, issuer [3] EXPLICIT (constructed, holding a
    // SEQUENCE), subject [5] EXPLICIT.
    ASSERT_GE(der.size(), 8u);
    // The serial number takes three bytes, 81 01 05, at offsets 2 to 4, which puts the issuer's
    // tag at offset 5. These fixed offsets hold because the name is short enough for one-byte
    // lengths.
    EXPECT_EQ(0x81, der[2]);
    EXPECT_EQ(0xA3, der[5]);
    EXPECT_EQ(0x30, der[7]);
    // Skips to the field after the issuer: its tag is at 5, its length byte at 6, and its content
    // runs for that many bytes from 7. With a length of 14 the subject would start at 21.
    const Bytes subject_tail(der.begin() + 5 + 2 + der[6], der.end());
    EXPECT_EQ(0xA5, subject_tail[0]);
    // An empty CertReqMessages.
    KOVREL_SK *none = KVRL_CRMF_MSGS_new();
    EXPECT_EQ((Bytes{0x30, 0x00}), der_item(none, KVRL_CRMF_MSGS_it()));
    KVRL_CRMF_MSGS_free(none);
    const Bytes empty = {0x30, 0x00};
    const unsigned char *p = empty.data();
    KVRL_CRMF_MSGS *back = d2i_KVRL_CRMF_MSGS(nullptr, &p, 2);
    // An empty list is a valid result and must be distinguishable from a failed decode, which
    // gives null.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(0, KOVREL_sk_count(back));
    KVRL_CRMF_MSGS_free(back);
    // POPOPrivKey encryptedKey [4] is an empty NULL placeholder.
    EXPECT_EQ((Bytes{0x84, 0x00}), reencode(Bytes{0x84, 0x00}, KVRL_CRMF_POPOPRIVKEY_it()));
    // With one content byte the placeholder is no longer an empty NULL, so decoding fails and
    // reencode returns nothing.
    EXPECT_TRUE(reencode(Bytes{0x84, 0x01, 0x00}, KVRL_CRMF_POPOPRIVKEY_it()).empty());
    // keyEncipherment [2] is explicitly tagged around the POPOPrivKey.
    EXPECT_EQ((Bytes{0xA2, 0x03, 0x81, 0x01, 0x00}),
              reencode(Bytes{0xA2, 0x03, 0x81, 0x01, 0x00}, KVRL_CRMF_POPO_it()));
    ERR_clear_all();
}

// ---- Building and reading --------------------------------------------------

TEST_F(Crmf, RequestIdReadsAsInt) {
    Msg m(KVRL_CRMF_MSG_new());
    ASSERT_EQ(1, KVRL_CRMF_MSG_set_certReqId(m.get(), 0));
    // Zero is a valid id, so a failed read cannot be reported as 0 and is reported as -1 instead.
    EXPECT_EQ(0, KVRL_CRMF_MSG_get_certReqId(m.get()));
    // Writes 2147483648 straight into the field, one more than the largest 32-bit int, so the
    // getter cannot represent it.
    ASSERT_EQ(1, ASN1_INTEGER_set_int64(m->certReq->certReqId, int64_t{1} << 31));
    EXPECT_EQ(-1, KVRL_CRMF_MSG_get_certReqId(m.get()));
    expect_error({ERR_LIB_ASN1, ASN1_R_TOO_LARGE, ""});
    // A null message also gives -1. Only the queued error tells this case from an id that is too
    // large.
    EXPECT_EQ(-1, KVRL_CRMF_MSG_get_certReqId(nullptr));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
}

TEST_F(Crmf, TemplateValidityExtensionsAndGetters) {
    Key key = load_key("rsa");
    Msg m = request_for(key.get());
    KVRL_CRMF_CERTTEMPLATE *t = KVRL_CRMF_MSG_get0_tmpl(m.get());
    // Sets a start and no end. The call after it passes a null start, and the start must then be
    // gone, because each call replaces both bounds and does not merge them.
    ASSERT_EQ(1, KVRL_CRMF_MSG_set0_validity(m.get(), ASN1_TIME_set(nullptr, 1000), nullptr));
    ASSERT_EQ(1, KVRL_CRMF_MSG_set0_validity(m.get(), nullptr, ASN1_TIME_set(nullptr, 2000)));
    EXPECT_EQ(t->validity->notBefore, nullptr);
    ASSERT_NE(t->validity->notAfter, nullptr);
    // An empty list is no extensions.
    ASSERT_EQ(1, KVRL_CRMF_MSG_set0_extensions(m.get(), KOVREL_sk_create()));
    // The empty list was handed over but must not be kept, because the template would otherwise
    // encode an extensions field with nothing in it.
    EXPECT_EQ(nullptr, KVRL_CRMF_CERTTEMPLATE_get0_extensions(t));
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basicConstraints, "critical,CA:FALSE");
    ASSERT_NE(ext, nullptr);
    // With no list present, the push has to make one. The extension then belongs to the message
    // and is not freed here.
    ASSERT_EQ(1, KVRL_CRMF_MSG_push0_extension(m.get(), ext));
    EXPECT_EQ(1, KOVREL_sk_count(KVRL_CRMF_CERTTEMPLATE_get0_extensions(t)));
    EXPECT_EQ(0, X509_NAME_compare(KVRL_CRMF_CERTTEMPLATE_get0_subject(t), name_of("crmf test").get()));
    // Absent optional fields read as null, and that is no error.
    EXPECT_EQ(nullptr, KVRL_CRMF_CERTTEMPLATE_get0_issuer(t));
    EXPECT_EQ(nullptr, KVRL_CRMF_CERTTEMPLATE_get0_serialNumber(t));
    EXPECT_EQ(1, EVP_PKEY_compare_keys(X509_PUBKEY_get0(KVRL_CRMF_CERTTEMPLATE_get0_publicKey(t)), key.get()));
    // Missing template: "null argument" under both names.
    Msg bare(KVRL_CRMF_MSG_new());
    KVRL_CRMF_CERTREQUEST_free(bare->certReq);
    // Cleared because bare still frees the message when it goes out of scope and would otherwise
    // free the request a second time.
    bare->certReq = nullptr;
    EXPECT_EQ(0, KVRL_CRMF_MSG_set0_validity(bare.get(), nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
    EXPECT_EQ(0, KVRL_CRMF_MSG_push0_extension(m.get(), nullptr));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
}

TEST_F(Crmf, ControlsRegInfoAndPublicationInfo) {
    Msg m(KVRL_CRMF_MSG_new());
    kvrl::Owned<ASN1_STRING, ASN1_STRING_free> pairs(ASN1_UTF8STRING_new());
    ASN1_STRING_set1_data(pairs.get(), "a?b%", 4);
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regInfo_utf8Pairs(m.get(), pairs.get()));
    EXPECT_EQ(0, ASN1_STRING_cmp(pairs.get(), KVRL_CRMF_MSG_get0_regInfo_utf8Pairs(m.get())));
    // The pairs went to the registration info, so the controls list has not even been created.
    EXPECT_EQ(nullptr, m->certReq->controls);
    EXPECT_EQ(nullptr, KVRL_CRMF_MSG_get0_regCtrl_regToken(m.get()));
    EXPECT_EQ(0, KVRL_CRMF_MSG_set1_regCtrl_regToken(m.get(), nullptr));
    // Passing a null token fails without queueing an error, unlike the other null arguments in
    // this test. The check relies on SetUp having emptied the queue and on the calls above having
    // added nothing.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    Name issuer = name_of("old issuer");
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> sn(ASN1_INTEGER_new());
    ASN1_INTEGER_set(sn.get(), 99);
    kvrl::Owned<KVRL_CRMF_CERTID, KVRL_CRMF_CERTID_free> cid(KVRL_CRMF_CERTID_gen(issuer.get(), sn.get()));
    ASSERT_EQ(1, KVRL_CRMF_MSG_set1_regCtrl_oldCertID(m.get(), cid.get()));
    const KVRL_CRMF_CERTID *got = KVRL_CRMF_MSG_get0_regCtrl_oldCertID(m.get());
    ASSERT_NE(got, nullptr);
    // Both halves of the identifier are compared, since the control would be found by its type
    // even if its content were wrong.
    EXPECT_EQ(0, X509_NAME_compare(KVRL_CRMF_CERTID_get0_issuer(got), issuer.get()));
    EXPECT_EQ(0, ASN1_INTEGER_cmp(KVRL_CRMF_CERTID_get0_serialNumber(got), sn.get()));
    EXPECT_EQ(nullptr, KVRL_CRMF_CERTID_gen(nullptr, sn.get()));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
    // A method outside 0..3 leaves the record as it was.
    kvrl::Owned<KVRL_CRMF_SINGLEPUBINFO, KVRL_CRMF_SINGLEPUBINFO_free> spi(KVRL_CRMF_SINGLEPUBINFO_new());
    const Bytes before = der_item(spi.get(), KVRL_CRMF_SINGLEPUBINFO_it());
    // The highest method accepted is 3. The record is encoded before and after the call to show
    // that the range is checked before anything is stored.
    EXPECT_EQ(0, KVRL_CRMF_MSG_set0_SinglePubInfo(spi.get(), 4, nullptr));
    expect_error({ERR_LIB_CRMF, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT), ""});
    EXPECT_EQ(before, der_item(spi.get(), KVRL_CRMF_SINGLEPUBINFO_it()));
    kvrl::Owned<KVRL_CRMF_PKIPUBLICATIONINFO, KVRL_CRMF_PKIPUBLICATIONINFO_free> pi(KVRL_CRMF_PKIPUBLICATIONINFO_new());
    // 1 is accepted elsewhere as pleasePublish and 0 is dontPublish, so 2 is the first value past
    // the range.
    EXPECT_EQ(0, KVRL_CRMF_MSG_set_PKIPublicationInfo_action(pi.get(), 2));
    expect_error({ERR_LIB_CRMF, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT), ""});
    EXPECT_EQ(0, KVRL_CRMF_MSG_PKIPublicationInfo_push0_SinglePubInfo(pi.get(), nullptr));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
}

TEST_F(Crmf, CentralKeyGenerationAnswers) {
    Key key = load_key("p256");
    // The answer depends on whether the template's key has any bits and whether there is a proof.
    // Bits with a proof give NO, and no bits without a proof give YES. The two mixed cases are
    // inconsistent and raise an error.
    Msg with_key = request_for(key.get());
    // A key without a proof is inconsistent; with one, no central generation.
    EXPECT_EQ(KVRL_CRMF_CENTRALKEYGEN_INCONSISTENT, KVRL_CRMF_MSG_centralkeygen_requested(with_key.get(), nullptr));
    expect_error(crmf_error(CRMF_R_POPO_INCONSISTENT_CENTRAL_KEYGEN));
    ASSERT_EQ(1, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, with_key.get(), key.get(), EVP_sha256(), nullptr,
                                           nullptr));
    EXPECT_EQ(KVRL_CRMF_CENTRALKEYGEN_NO, KVRL_CRMF_MSG_centralkeygen_requested(with_key.get(), nullptr));
    // A key whose bit string is empty, and no proof: central generation.
    Msg empty(KVRL_CRMF_MSG_new());
    X509_PUBKEY *pub = X509_PUBKEY_new();
    // Null data of length 0 makes the empty bit string. The algorithm is still named, so the
    // request says which kind of key it wants generated.
    X509_PUBKEY_set0_components(pub, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr, nullptr, 0);
    // Assigned directly, which is possible because a new template has no public key to free. The
    // message owns pub from here on.
    empty->certReq->certTemplate->publicKey = pub;
    EXPECT_EQ(KVRL_CRMF_CENTRALKEYGEN_YES, KVRL_CRMF_MSG_centralkeygen_requested(empty.get(), nullptr));
    // An raVerified proof needs no key, so it can be attached to this request and produce the
    // second inconsistent case.
    ASSERT_EQ(1, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_RAVERIFIED, empty.get(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(KVRL_CRMF_CENTRALKEYGEN_INCONSISTENT, KVRL_CRMF_MSG_centralkeygen_requested(empty.get(), nullptr));
    expect_error(crmf_error(CRMF_R_POPO_INCONSISTENT_CENTRAL_KEYGEN));
    EXPECT_EQ(KVRL_CRMF_CENTRALKEYGEN_NULL_ARGUMENT, KVRL_CRMF_MSG_centralkeygen_requested(nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
    // The PKCS#10 form is read when no request is given.
    kvrl::Owned<X509_REQ, X509_REQ_free> p10(X509_REQ_new());
    ASSERT_EQ(1, X509_REQ_set_pubkey(p10.get(), key.get()));
    // The PKCS#10 request is not signed, and its key alone is enough for the answer NO.
    EXPECT_EQ(KVRL_CRMF_CENTRALKEYGEN_NO, KVRL_CRMF_MSG_centralkeygen_requested(nullptr, p10.get()));
}

// ---- Proof of possession ---------------------------------------------------

struct PopoKey {
    // Names either a fixture key or an algorithm to generate, depending on the flag below, and
    // also becomes the suffix of the test's name.
    const char *name;
    bool certtool;  // else generated here
};

// Adds the key as a parameter while keeping the fixture's SetUp, so these cases also depend on the
// fixtures being ready.
class CrmfPopo : public Crmf, public ::testing::WithParamInterface<PopoKey> {};

TEST_P(CrmfPopo, SignatureProofVerifies) {
    Key key = GetParam().certtool ? load_key(GetParam().name) : generate(GetParam().name);
    ASSERT_TRUE(key);
    Msg m = request_for(key.get());
    // The digest given is dropped for keys that sign whole messages.
    ASSERT_EQ(1,
              KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, m.get(), key.get(), EVP_sha256(), nullptr, nullptr));
    // m gives up the message, and reqs owns it from here. Freeing the list at the end frees the
    // message with it.
    KOVREL_SK *reqs = single(m.release());
    // The arguments after the list are the index of the request and whether raVerified is
    // accepted. Zero for the latter means the signature itself has to verify.
    EXPECT_EQ(1, KVRL_CRMF_MSGS_verify_popo(reqs, 0, 0, nullptr, nullptr));
    // Through the encoding: a decoded request verifies as well.
    const Bytes der = der_item(reqs, KVRL_CRMF_MSGS_it());
    const unsigned char *p = der.data();
    KVRL_CRMF_MSGS *back = d2i_KVRL_CRMF_MSGS(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(1, KVRL_CRMF_MSGS_verify_popo(back, 0, 0, nullptr, nullptr));
    // A changed template no longer verifies.
    auto *req = static_cast<KVRL_CRMF_MSG *>(KOVREL_sk_get(back, 0));
    // The id goes from 7 to 8. It lies in certReq beside the template, so the failure shows that
    // the signature covers the whole request and not just the template.
    ASSERT_EQ(1, KVRL_CRMF_MSG_set_certReqId(req, 8));
    EXPECT_EQ(0, KVRL_CRMF_MSGS_verify_popo(back, 0, 0, nullptr, nullptr));
    ERR_clear_all();
    KVRL_CRMF_MSGS_free(back);
    KVRL_CRMF_MSGS_free(reqs);
}

INSTANTIATE_TEST_SUITE_P(Keys, CrmfPopo,
                         ::testing::Values(PopoKey{"rsa", true}, PopoKey{"p256", true}, PopoKey{"ed25519", true},
                                           PopoKey{"ML-DSA-65", false}),
                         [](const auto &info) {
                             // Googletest allows only letters, digits and underscores in these
                             // names, so "ML-DSA-65" becomes "ML_DSA_65".
                             std::string n = info.param.name;
                             for (char &c : n) {
                                 c = c == '-' ? '_' : c;
                             }
                             return n;
                         });

TEST_F(Crmf, ProofKindsAndRefusals) {
    Key key = load_key("p256");
    Key other = load_key("rsa");
    // A key that does not match the template: refused, message unchanged.
    Msg m = request_for(key.get());
    // A proof is put in place first, so the refused calls below can be shown to keep it and not
    // merely to add nothing.
    ASSERT_EQ(1, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_RAVERIFIED, m.get(), nullptr, nullptr, nullptr, nullptr));
    const Bytes before = der_item(m.get(), KVRL_CRMF_MSG_it());
    EXPECT_EQ(
        0, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, m.get(), other.get(), EVP_sha256(), nullptr, nullptr));
    // The mismatch is reported by the X.509 library's key check, so the error is looked for there
    // and not under CRMF.
    EXPECT_EQ(ERR_LIB_X509, first_error_of(ERR_LIB_X509).lib);
    EXPECT_EQ(before, der_item(m.get(), KVRL_CRMF_MSG_it()));
    EXPECT_EQ(0, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, m.get(), nullptr, nullptr, nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
    // A template without a key: the key-match check refuses it with its
    // own error and no CRMF reason is added.
    Msg keyless = request_for(nullptr);
    EXPECT_EQ(0, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, keyless.get(), key.get(), EVP_sha256(), nullptr,
                                           nullptr));
    EXPECT_EQ(nullptr, keyless->popo);
    EXPECT_EQ(ERR_LIB_X509, oldest_error().lib);
    // first_error_of gives library 0 when it finds no error of the library asked for.
    EXPECT_EQ(0, first_error_of(ERR_LIB_CRMF).lib);
    // Key agreement can be encoded, as the round-trip test shows, but this call cannot create it.
    EXPECT_EQ(0, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_KEYAGREE, m.get(), key.get(), nullptr, nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_UNSUPPORTED_METHOD_FOR_CREATING_POPO));
    // Compared again after the further refusals, since those too must leave the raVerified proof
    // in place.
    EXPECT_EQ(before, der_item(m.get(), KVRL_CRMF_MSG_it()));

    // raVerified verifies only when accepted.
    KOVREL_SK *reqs = single(KVRL_CRMF_MSG_dup(m.get()));
    EXPECT_EQ(1, KVRL_CRMF_MSGS_verify_popo(reqs, 0, 1, nullptr, nullptr));
    EXPECT_EQ(0, KVRL_CRMF_MSGS_verify_popo(reqs, 0, 0, nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_POPO_RAVERIFIED_NOT_ACCEPTED));
    // The list holds one request, so index 1 is past its end. This is reported as a null argument,
    // even with raVerified accepted.
    EXPECT_EQ(0, KVRL_CRMF_MSGS_verify_popo(reqs, 1, 1, nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_NULL_ARGUMENT));
    KVRL_CRMF_MSGS_free(reqs);

    // keyEncipherment is made as subsequentMessage encrCert but not verified.
    ASSERT_EQ(1, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_KEYENC, m.get(), nullptr, nullptr, nullptr, nullptr));
    // The outer [2] is explicit and wraps 3 bytes: subsequentMessage as [1], one byte long, with
    // the value 0 for encrCert.
    EXPECT_EQ((Bytes{0xA2, 0x03, 0x81, 0x01, 0x00}), der_item(m->popo, KVRL_CRMF_POPO_it()));
    // A duplicate again, so that m can take the next kind of proof after this list is freed.
    reqs = single(KVRL_CRMF_MSG_dup(m.get()));
    // Accepting raVerified makes no difference for another kind of proof.
    EXPECT_EQ(0, KVRL_CRMF_MSGS_verify_popo(reqs, 0, 1, nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_UNSUPPORTED_POPO_METHOD));
    KVRL_CRMF_MSGS_free(reqs);

    // No proof at all.
    ASSERT_EQ(1, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_NONE, m.get(), nullptr, nullptr, nullptr, nullptr));
    // Asking for no proof removes the one that was there, rather than leaving the message as it
    // was.
    EXPECT_EQ(nullptr, m->popo);
    reqs = single(KVRL_CRMF_MSG_dup(m.get()));
    EXPECT_EQ(0, KVRL_CRMF_MSGS_verify_popo(reqs, 0, 1, nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_POPO_MISSING));
    KVRL_CRMF_MSGS_free(reqs);

    // A signature proof without poposkInput needs the template's subject.
    Msg nosubject = request_for(key.get(), false);
    // Creating the proof succeeds without a subject. The requirement is enforced when the proof is
    // verified.
    ASSERT_EQ(1, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, nosubject.get(), key.get(), EVP_sha256(), nullptr,
                                           nullptr));
    reqs = single(nosubject.release());
    EXPECT_EQ(0, KVRL_CRMF_MSGS_verify_popo(reqs, 0, 0, nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_POPO_MISSING_SUBJECT));
    // With a poposkInput of another key: inconsistent.
    auto *req = static_cast<KVRL_CRMF_MSG *>(KOVREL_sk_get(reqs, 0));
    KVRL_CRMF_POPOSIGNINGKEYINPUT *in = KVRL_CRMF_POPOSIGNINGKEYINPUT_new();
    // The template holds the P-256 key and this input the RSA key, so the two cannot agree.
    X509_PUBKEY_set(&in->publicKey, other.get());
    // The input is attached after signing and belongs to the request from here on, so it is freed
    // with the list.
    req->popo->value.signature->poposkInput = in;
    // The reason reported is the differing keys and not a bad signature, so the keys are compared
    // before the signature is checked.
    EXPECT_EQ(0, KVRL_CRMF_MSGS_verify_popo(reqs, 0, 0, nullptr, nullptr));
    expect_error(crmf_error(CRMF_R_POPO_INCONSISTENT_PUBLIC_KEY));
    KVRL_CRMF_MSGS_free(reqs);
}

// ---- Password-based MAC parameters ---------------------------------------

TEST_F(Crmf, PbmParameterBounds) {
    kvrl::Owned<KVRL_CRMF_PBMPARAMETER, KVRL_CRMF_PBMPARAMETER_free> p(
        KVRL_CRMF_pbmp_new(nullptr, 16, NID_SHA256, 100000, NID_HMAC_SHA1));
    ASSERT_TRUE(p);
    // 100000 is the largest count accepted, and the built record must hold exactly the values
    // asked for.
    EXPECT_EQ(16, p->salt->length);
    EXPECT_EQ(100000, ASN1_INTEGER_get(p->iterationCount));
    EXPECT_EQ(NID_SHA256, OBJ_obj2nid(p->owf->algorithm));
    EXPECT_EQ(NID_HMAC_SHA1, OBJ_obj2nid(p->mac->algorithm));
    EXPECT_EQ(nullptr, KVRL_CRMF_pbmp_new(nullptr, 16, NID_SHA256, 99, NID_HMAC_SHA1));
    // Too few and too many iterations have separate reasons in the builder: 99 is below the lower
    // limit of 100, and 100001 is one above the upper limit.
    expect_error(crmf_error(CRMF_R_ITERATIONCOUNT_BELOW_100));
    EXPECT_EQ(nullptr, KVRL_CRMF_pbmp_new(nullptr, 16, NID_SHA256, 100001, NID_HMAC_SHA1));
    expect_error(crmf_error(CRMF_R_BAD_PBM_ITERATIONCOUNT));
    // A count beyond the signed range is too large as well.
    EXPECT_EQ(nullptr, KVRL_CRMF_pbmp_new(nullptr, 16, NID_SHA256, SIZE_MAX, NID_HMAC_SHA1));
    expect_error(crmf_error(CRMF_R_BAD_PBM_ITERATIONCOUNT));

    // A record decoded from a peer with count 50 is refused.
    const unsigned char msg[] = "m";
    // Starts out null so that the check at the end can show that neither refused call handed back
    // a buffer.
    unsigned char *out = nullptr;
    size_t outlen = 0;
    // Written into the record directly, since the builder would not make one with so low a count.
    ASN1_INTEGER_set(p->iterationCount, 50);
    EXPECT_EQ(0, KVRL_CRMF_pbm_new(nullptr, nullptr, p.get(), msg, 1, msg, 1, &out, &outlen));
    // A low count found when the parameters are used gives the general count reason, not the
    // below-100 reason the builder gives.
    expect_error(crmf_error(CRMF_R_BAD_PBM_ITERATIONCOUNT));
    // A digest OID as MAC is no PRF: refused, the OID named.
    ASN1_INTEGER_set(p->iterationCount, 100);
    // The count was raised to 100 first, so that the call gets past the count check and fails on
    // the MAC algorithm.
    X509_ALGOR_set0(p->mac, OBJ_nid2obj(NID_SHA256), V_ASN1_UNDEF, nullptr);
    EXPECT_EQ(0, KVRL_CRMF_pbm_new(nullptr, nullptr, p.get(), msg, 1, msg, 1, &out, &outlen));
    // Read directly instead of through expect_error, because the error's data, the name of the
    // algorithm, is checked as well.
    const Raised r = first_error_of(ERR_LIB_CRMF);
    EXPECT_EQ(CRMF_R_UNSUPPORTED_ALGORITHM, r.reason);
    EXPECT_EQ("sha256", r.data);
    EXPECT_EQ(nullptr, out);
}

}  // namespace
