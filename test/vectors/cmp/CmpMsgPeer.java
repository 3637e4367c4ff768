// Bouncy Castle as an independent reader and writer of CRMF and CMP
// messages, for the message tests (no transport).
//
//   CmpMsgPeer read <secret> <file>...
//     Each file is a DER PKIMessage or, when its name ends in "-crmsgs.der",
//     a DER CertReqMessages.  For a message: the body is decoded by its
//     type, the whole message re-encoded in DER must equal the file, a
//     password-based MAC must verify with the secret (and fail with the
//     secret changed), and the requests of an ir, cr or kur body must carry
//     signature proofs that verify under their templates' keys.  For a
//     request list: every request's signature proof must verify.  Prints
//     "<file> ok <details>" per file, or "<file> FAIL <why>"; exits 0 when
//     every file is ok.
//
//   CmpMsgPeer write <secret> <dir>
//     Writes <dir>/bc-crmsgs.der (one request, id 5, subject "CN=bc
//     request", a P-256 key and its signature proof), <dir>/bc-ir.der (an
//     ir of that request protected by the password-based MAC over the
//     secret) and <dir>/bc-spki.der (the request's public key).
import java.math.BigInteger;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.Security;
import java.security.spec.ECGenParameterSpec;
import java.util.Arrays;
import java.util.Date;

import org.bouncycastle.asn1.ASN1Encoding;
import org.bouncycastle.asn1.cmp.PKIBody;
import org.bouncycastle.asn1.cmp.PKIMessage;
import org.bouncycastle.asn1.crmf.CertReqMessages;
import org.bouncycastle.asn1.crmf.CertReqMsg;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.GeneralName;
import org.bouncycastle.asn1.x509.SubjectPublicKeyInfo;
import org.bouncycastle.cert.cmp.GeneralPKIMessage;
import org.bouncycastle.cert.cmp.ProtectedPKIMessage;
import org.bouncycastle.cert.cmp.ProtectedPKIMessageBuilder;
import org.bouncycastle.cert.crmf.CertificateRequestMessage;
import org.bouncycastle.cert.crmf.CertificateRequestMessageBuilder;
import org.bouncycastle.cert.crmf.PKMACBuilder;
import org.bouncycastle.cert.crmf.jcajce.JcePKMACValuesCalculator;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaContentVerifierProviderBuilder;

public class CmpMsgPeer {
    static PKMACBuilder mac() {
        return new PKMACBuilder(new JcePKMACValuesCalculator().setProvider("BC"));
    }

    // Every request's signature proof, verified under its template's key.
    static String checkPops(CertReqMsg[] reqs) throws Exception {
        StringBuilder out = new StringBuilder();
        for (CertReqMsg r : reqs) {
            CertificateRequestMessage m = new CertificateRequestMessage(r);
            if (m.getProofOfPossessionType() != CertificateRequestMessage.popSigningKey) {
                throw new Exception("request " + r.getCertReq().getCertReqId().getValue() + " has no signature proof");
            }
            SubjectPublicKeyInfo spki = m.getCertTemplate().getPublicKey();
            if (!m.isValidSigningKeyPOP(new JcaContentVerifierProviderBuilder().setProvider("BC").build(spki))) {
                throw new Exception("request " + r.getCertReq().getCertReqId().getValue() + ": proof does not verify");
            }
            out.append(" pop=").append(r.getCertReq().getCertReqId().getValue());
        }
        return out.toString();
    }

    static String readOne(String file, char[] secret) throws Exception {
        byte[] der = Files.readAllBytes(Paths.get(file));
        if (file.endsWith("-crmsgs.der")) {
            CertReqMessages reqs = CertReqMessages.getInstance(der);
            if (!Arrays.equals(der, reqs.getEncoded(ASN1Encoding.DER))) {
                throw new Exception("re-encoding differs");
            }
            return "requests=" + reqs.toCertReqMsgArray().length + checkPops(reqs.toCertReqMsgArray());
        }
        PKIMessage msg = PKIMessage.getInstance(der);
        PKIBody body = msg.getBody();
        int type = body.getType();
        // The body's content by its type (the decoder of that type runs).
        Object content = body.getContent();
        if (content == null) {
            throw new Exception("no content");
        }
        if (!Arrays.equals(der, msg.getEncoded(ASN1Encoding.DER))) {
            throw new Exception("re-encoding differs");
        }
        StringBuilder out = new StringBuilder("body=" + type);
        ProtectedPKIMessage pm = new ProtectedPKIMessage(new GeneralPKIMessage(msg));
        if (pm.hasPasswordBasedMacProtection()) {
            if (!pm.verify(mac(), secret)) {
                throw new Exception("MAC does not verify");
            }
            char[] wrong = Arrays.copyOf(secret, secret.length);
            wrong[0] ^= 1;
            if (pm.verify(mac(), wrong)) {
                throw new Exception("MAC verifies under another secret");
            }
            out.append(" mac=ok");
        }
        if (type == PKIBody.TYPE_INIT_REQ || type == PKIBody.TYPE_CERT_REQ || type == PKIBody.TYPE_KEY_UPDATE_REQ) {
            out.append(checkPops(CertReqMessages.getInstance(content).toCertReqMsgArray()));
        }
        return out.toString();
    }

    public static void main(String[] args) throws Exception {
        Security.addProvider(new BouncyCastleProvider());
        char[] secret = args[1].toCharArray();
        if (args[0].equals("read")) {
            boolean all = true;
            for (int i = 2; i < args.length; ++i) {
                try {
                    System.out.println(args[i] + " ok " + readOne(args[i], secret));
                } catch (Exception e) {
                    all = false;
                    System.out.println(args[i] + " FAIL " + e);
                }
            }
            System.exit(all ? 0 : 1);
        }
        String dir = args[2];
        KeyPairGenerator g = KeyPairGenerator.getInstance("EC", "BC");
        g.initialize(new ECGenParameterSpec("P-256"));
        KeyPair kp = g.generateKeyPair();
        ContentSigner popSigner = new JcaContentSignerBuilder("SHA256withECDSA").setProvider("BC").build(kp.getPrivate());
        SubjectPublicKeyInfo spki = SubjectPublicKeyInfo.getInstance(kp.getPublic().getEncoded());
        CertificateRequestMessage crm = new CertificateRequestMessageBuilder(BigInteger.valueOf(5))
                                            .setPublicKey(spki)
                                            .setSubject(new X500Name("CN=bc request"))
                                            .setProofOfPossessionSigningKeySigner(popSigner)
                                            .build();
        CertReqMessages reqs = new CertReqMessages(crm.toASN1Structure());
        Files.write(Paths.get(dir, "bc-crmsgs.der"), reqs.getEncoded(ASN1Encoding.DER));
        Files.write(Paths.get(dir, "bc-spki.der"), spki.getEncoded(ASN1Encoding.DER));
        ProtectedPKIMessage ir = new ProtectedPKIMessageBuilder(new GeneralName(new X500Name("CN=bc client")),
                                                                new GeneralName(new X500Name("CN=Kovrel CA")))
                                     .setTransactionID("bc-transaction-1".getBytes("UTF-8"))
                                     .setSenderNonce("bc-sender-nonce1".getBytes("UTF-8"))
                                     .setSenderKID("bc-ref".getBytes("UTF-8"))
                                     .setMessageTime(new Date())
                                     .setBody(new PKIBody(PKIBody.TYPE_INIT_REQ, reqs))
                                     .build(mac().build(secret));
        Files.write(Paths.get(dir, "bc-ir.der"), ir.toASN1Structure().getEncoded(ASN1Encoding.DER));
        System.out.println("written");
    }
}
