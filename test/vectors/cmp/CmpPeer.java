// A CMP client made of Bouncy Castle's CMP and CRMF classes, the independent
// peer of the CMP protocol tests: against the server at 127.0.0.1:<port> it
// runs an ir (with a signature proof of possession), checks the ip's
// protection, confirms the certificate with certConf, checks the pkiconf,
// then revokes the certificate with rr and checks the rp.  Prints one line
// per step; exits 0 when every step passed.
//
// Usage: CmpPeer <port> <secret> [<dir>].  Without <dir> every message is
// MAC-protected with the secret.  With <dir> (the CMP test fixtures) the
// requests are signed with the p256 key, carrying its certificate in
// extraCerts, and every response must be signed by the srv certificate,
// which ca must have issued; keys are read as PKCS#8 DER (p256.p8) and
// certificates as DER (p256.der, srv.der, ca.der).
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.math.BigInteger;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.SecureRandom;
import java.security.Security;
import java.security.spec.ECGenParameterSpec;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Date;

import org.bouncycastle.asn1.ASN1Integer;
import org.bouncycastle.asn1.cmp.CertRepMessage;
import org.bouncycastle.asn1.cmp.CertResponse;
import org.bouncycastle.asn1.cmp.PKIBody;
import org.bouncycastle.asn1.cmp.PKIMessage;
import org.bouncycastle.asn1.cmp.RevDetails;
import org.bouncycastle.asn1.cmp.RevRepContent;
import org.bouncycastle.asn1.cmp.RevReqContent;
import org.bouncycastle.asn1.crmf.CertReqMessages;
import org.bouncycastle.asn1.crmf.CertTemplateBuilder;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.GeneralName;
import org.bouncycastle.asn1.x509.SubjectPublicKeyInfo;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.cmp.CertificateConfirmationContent;
import org.bouncycastle.cert.cmp.CertificateConfirmationContentBuilder;
import org.bouncycastle.cert.cmp.GeneralPKIMessage;
import org.bouncycastle.cert.cmp.ProtectedPKIMessage;
import org.bouncycastle.cert.cmp.ProtectedPKIMessageBuilder;
import org.bouncycastle.cert.crmf.CertificateRequestMessage;
import org.bouncycastle.cert.crmf.CertificateRequestMessageBuilder;
import org.bouncycastle.cert.crmf.PKMACBuilder;
import org.bouncycastle.cert.crmf.jcajce.JcePKMACValuesCalculator;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.asn1.pkcs.PrivateKeyInfo;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.ContentVerifierProvider;
import org.bouncycastle.operator.jcajce.JcaContentVerifierProviderBuilder;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;

public class CmpPeer {
    static byte[] post(String url, byte[] body) throws Exception {
        HttpURLConnection c = (HttpURLConnection) new URL(url).openConnection();
        c.setDoOutput(true);
        c.setRequestMethod("POST");
        c.setRequestProperty("Content-Type", "application/pkixcmp");
        c.setConnectTimeout(10000);
        c.setReadTimeout(20000);
        try (OutputStream o = c.getOutputStream()) {
            o.write(body);
        }
        if (c.getResponseCode() != 200 || !"application/pkixcmp".equals(c.getContentType())) {
            throw new Exception("HTTP " + c.getResponseCode() + " " + c.getContentType());
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        try (InputStream in = c.getInputStream()) {
            in.transferTo(out);
        }
        return out.toByteArray();
    }

    static PKMACBuilder mac() {
        return new PKMACBuilder(new JcePKMACValuesCalculator().setProvider("BC"));
    }

    // Signature mode: our signing key and certificate, the server's
    // certificate and its issuer.
    static java.security.PrivateKey signKey;
    static X509CertificateHolder signCert, srvCert, caCert;

    // A PKCS#8 PrivateKeyInfo in DER, by the algorithm it names.
    static java.security.PrivateKey readKey(String file) throws Exception {
        byte[] der = Files.readAllBytes(Paths.get(file));
        String alg = PrivateKeyInfo.getInstance(der).getPrivateKeyAlgorithm().getAlgorithm().getId();
        return KeyFactory.getInstance(alg, "BC").generatePrivate(new PKCS8EncodedKeySpec(der));
    }

    static X509CertificateHolder readCert(String file) throws Exception {
        return new X509CertificateHolder(Files.readAllBytes(Paths.get(file)));
    }

    static ContentVerifierProvider verifierOf(X509CertificateHolder c) throws Exception {
        return new JcaContentVerifierProviderBuilder().setProvider("BC").build(c);
    }

    static ProtectedPKIMessage protect(ProtectedPKIMessageBuilder b, char[] secret) throws Exception {
        if (signKey == null) {
            return b.setSenderKID("bc-ref".getBytes("UTF-8")).build(mac().build(secret));
        }
        b.addCMPCertificate(signCert);
        return b.build(new JcaContentSignerBuilder("SHA256withECDSA").setProvider("BC").build(signKey));
    }

    static void checkProtection(ProtectedPKIMessage rsp, char[] secret) throws Exception {
        if (signKey == null) {
            if (!rsp.hasPasswordBasedMacProtection() || !rsp.verify(mac(), secret)) {
                throw new Exception("response MAC does not verify");
            }
            return;
        }
        if (rsp.hasPasswordBasedMacProtection()) {
            throw new Exception("response is MAC-protected, a signature was expected");
        }
        X509CertificateHolder[] extra = rsp.getCertificates();
        if (extra.length == 0 || !extra[0].equals(srvCert)) {
            throw new Exception("response does not carry the server's certificate first");
        }
        if (!srvCert.isSignatureValid(verifierOf(caCert))) {
            throw new Exception("server certificate not issued by the CA");
        }
        if (!rsp.verify(verifierOf(srvCert))) {
            throw new Exception("response signature does not verify");
        }
    }

    static ProtectedPKIMessage exchange(String url, ProtectedPKIMessage req, char[] secret, int want) throws Exception {
        ProtectedPKIMessage rsp = new ProtectedPKIMessage(new GeneralPKIMessage(post(url, req.toASN1Structure().getEncoded())));
        checkProtection(rsp, secret);
        if (rsp.getBody().getType() != want) {
            throw new Exception("response body " + rsp.getBody().getType() + ", expected " + want);
        }
        if (!rsp.getHeader().getTransactionID().equals(req.getHeader().getTransactionID())) {
            throw new Exception("transactionID changed");
        }
        if (!rsp.getHeader().getRecipNonce().equals(req.getHeader().getSenderNonce())) {
            throw new Exception("recipNonce does not answer the senderNonce");
        }
        return rsp;
    }

    static byte[] random(int n) {
        byte[] b = new byte[n];
        new SecureRandom().nextBytes(b);
        return b;
    }

    public static void main(String[] args) throws Exception {
        Security.addProvider(new BouncyCastleProvider());
        String url = "http://127.0.0.1:" + args[0] + "/pkix/";
        char[] secret = args[1].toCharArray();
        GeneralName sender = new GeneralName(new X500Name("CN=bc client"));
        if (args.length > 2) {
            signKey = readKey(args[2] + "/p256.p8");
            signCert = readCert(args[2] + "/p256.der");
            srvCert = readCert(args[2] + "/srv.der");
            caCert = readCert(args[2] + "/ca.der");
            sender = new GeneralName(signCert.getSubject());
            System.out.println("signing as " + signCert.getSubject());
        }
        GeneralName recipient = new GeneralName(new X500Name("CN=Kovrel CMP Server"));
        byte[] tid = random(16);

        KeyPairGenerator g = KeyPairGenerator.getInstance("EC", "BC");
        g.initialize(new ECGenParameterSpec("P-256"));
        KeyPair kp = g.generateKeyPair();
        ContentSigner popSigner = new JcaContentSignerBuilder("SHA256withECDSA").setProvider("BC").build(kp.getPrivate());
        CertificateRequestMessage crm = new CertificateRequestMessageBuilder(BigInteger.ZERO)
                                            .setPublicKey(SubjectPublicKeyInfo.getInstance(kp.getPublic().getEncoded()))
                                            .setSubject(new X500Name("CN=bc client"))
                                            .setProofOfPossessionSigningKeySigner(popSigner)
                                            .build();
        byte[] nonce1 = random(16);
        ProtectedPKIMessage ir = protect(new ProtectedPKIMessageBuilder(sender, recipient)
                                     .setTransactionID(tid)
                                     .setSenderNonce(nonce1)
                                     .setMessageTime(new Date())
                                     .setBody(new PKIBody(PKIBody.TYPE_INIT_REQ, new CertReqMessages(crm.toASN1Structure()))), secret);
        ProtectedPKIMessage ip = exchange(url, ir, secret, PKIBody.TYPE_INIT_REP);
        CertResponse cr = CertRepMessage.getInstance(ip.getBody().getContent()).getResponse()[0];
        if (cr.getStatus().getStatus().intValue() != 0) {
            throw new Exception("ip status " + cr.getStatus().getStatus());
        }
        X509CertificateHolder cert =
            new X509CertificateHolder(cr.getCertifiedKeyPair().getCertOrEncCert().getCertificate().getX509v3PKCert());
        if (!cert.getSubjectPublicKeyInfo().equals(SubjectPublicKeyInfo.getInstance(kp.getPublic().getEncoded()))) {
            throw new Exception("issued certificate carries another key");
        }
        System.out.println("ip " + cert.getSubject());

        CertificateConfirmationContent conf =
            new CertificateConfirmationContentBuilder()
                .addAcceptedCertificate(cert, BigInteger.ZERO)
                .build(new JcaDigestCalculatorProviderBuilder().setProvider("BC").build());
        ProtectedPKIMessage certConf = protect(new ProtectedPKIMessageBuilder(sender, recipient)
                                           .setTransactionID(tid)
                                           .setSenderNonce(random(16))
                                           .setRecipNonce(ip.getHeader().getSenderNonce().getOctets())
                                           .setMessageTime(new Date())
                                           .setBody(new PKIBody(PKIBody.TYPE_CERT_CONFIRM, conf.toASN1Structure())), secret);
        exchange(url, certConf, secret, PKIBody.TYPE_CONFIRM);
        System.out.println("pkiconf");

        CertTemplateBuilder tb = new CertTemplateBuilder();
        tb.setIssuer(cert.getIssuer());
        tb.setSerialNumber(new ASN1Integer(cert.getSerialNumber()));
        ProtectedPKIMessage rr = protect(new ProtectedPKIMessageBuilder(sender, recipient)
                                     .setTransactionID(random(16))
                                     .setSenderNonce(random(16))
                                     .setMessageTime(new Date())
                                     .setBody(new PKIBody(PKIBody.TYPE_REVOCATION_REQ,
                                                          new RevReqContent(new RevDetails(tb.build())))), secret);
        ProtectedPKIMessage rp = exchange(url, rr, secret, PKIBody.TYPE_REVOCATION_REP);
        RevRepContent rrc = RevRepContent.getInstance(rp.getBody().getContent());
        if (rrc.getStatus()[0].getStatus().intValue() != 0) {
            throw new Exception("rp status " + rrc.getStatus()[0].getStatus());
        }
        System.out.println("rp " + cert.getSerialNumber());
    }
}
