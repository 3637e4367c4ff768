// A CMP server made of Bouncy Castle's CMP and CRMF classes, the independent
// peer our client talks to in the CMP protocol tests.  It listens on a
// kernel-chosen loopback port (printed as "port <n>" on the first line),
// checks the MAC of every request with the shared secret given, and answers
// ir with an ip holding a certificate it issues from the request's template
// (its own P-256 CA, made at start), certConf with pkiconf and rr with an
// accepting rp, each MAC-protected and answering the request's nonce and
// transactionID.  It stops after <count> requests.
//
// Usage: CmpPeerServer <secret> <count> [<dir>].  With <dir> (the CMP test
// fixtures) requests must instead be signed by a certificate that ca
// issued, carried first in extraCerts, and the answers are signed with the
// srv key, carrying its certificate; keys are read as PKCS#8 DER (srv.p8)
// and certificates as DER (srv.der, ca.der).
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.math.BigInteger;
import java.net.InetAddress;
import java.net.InetSocketAddress;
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
import java.util.concurrent.CountDownLatch;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;

import org.bouncycastle.asn1.DERNull;
import org.bouncycastle.asn1.cmp.CMPCertificate;
import org.bouncycastle.asn1.cmp.CertOrEncCert;
import org.bouncycastle.asn1.cmp.CertRepMessage;
import org.bouncycastle.asn1.cmp.CertResponse;
import org.bouncycastle.asn1.cmp.CertifiedKeyPair;
import org.bouncycastle.asn1.cmp.PKIBody;
import org.bouncycastle.asn1.cmp.PKIStatus;
import org.bouncycastle.asn1.cmp.PKIStatusInfo;
import org.bouncycastle.asn1.cmp.RevRepContentBuilder;
import org.bouncycastle.asn1.crmf.CertReqMessages;
import org.bouncycastle.asn1.crmf.CertTemplate;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.GeneralName;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.X509v3CertificateBuilder;
import org.bouncycastle.cert.cmp.GeneralPKIMessage;
import org.bouncycastle.cert.cmp.ProtectedPKIMessage;
import org.bouncycastle.cert.cmp.ProtectedPKIMessageBuilder;
import org.bouncycastle.cert.crmf.PKMACBuilder;
import org.bouncycastle.cert.crmf.jcajce.JcePKMACValuesCalculator;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.asn1.pkcs.PrivateKeyInfo;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.ContentVerifierProvider;
import org.bouncycastle.operator.jcajce.JcaContentVerifierProviderBuilder;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;

public class CmpPeerServer {
    static final X500Name NAME = new X500Name("CN=bc server");
    static char[] secret;
    static KeyPair caKey;
    static long serial = 500;

    // Signature mode: the server's key and certificate and the CA that
    // must have issued every requester's certificate.
    static java.security.PrivateKey srvKey;
    static X509CertificateHolder srvCert, caCert;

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

    static void checkProtection(ProtectedPKIMessage req) throws Exception {
        if (srvKey == null) {
            if (!req.hasPasswordBasedMacProtection() || !req.verify(mac(), secret)) {
                throw new Exception("request MAC does not verify");
            }
            return;
        }
        X509CertificateHolder[] extra = req.getCertificates();
        if (req.hasPasswordBasedMacProtection() || extra.length == 0) {
            throw new Exception("request is not signed with a certificate in extraCerts");
        }
        if (!extra[0].isSignatureValid(verifierOf(caCert))) {
            throw new Exception("requester certificate not issued by the CA");
        }
        if (!req.verify(verifierOf(extra[0]))) {
            throw new Exception("request signature does not verify");
        }
        System.out.println("signed by " + extra[0].getSubject());
    }

    static PKMACBuilder mac() {
        return new PKMACBuilder(new JcePKMACValuesCalculator().setProvider("BC"));
    }

    static byte[] random(int n) {
        byte[] b = new byte[n];
        new SecureRandom().nextBytes(b);
        return b;
    }

    static PKIBody answer(ProtectedPKIMessage req) throws Exception {
        switch (req.getBody().getType()) {
        case PKIBody.TYPE_INIT_REQ: {
            CertTemplate t = CertReqMessages.getInstance(req.getBody().getContent())
                                 .toCertReqMsgArray()[0].getCertReq().getCertTemplate();
            ContentSigner signer = new JcaContentSignerBuilder("SHA256withECDSA").setProvider("BC").build(caKey.getPrivate());
            X509CertificateHolder cert =
                new X509v3CertificateBuilder(NAME, BigInteger.valueOf(serial++), new Date(System.currentTimeMillis() - 3600000L),
                                             new Date(System.currentTimeMillis() + 86400000L * 30),
                                             t.getSubject() != null ? t.getSubject() : new X500Name("CN=unnamed"),
                                             t.getPublicKey())
                    .build(signer);
            CertResponse r = new CertResponse(
                new org.bouncycastle.asn1.ASN1Integer(0), new PKIStatusInfo(PKIStatus.granted),
                new CertifiedKeyPair(new CertOrEncCert(new CMPCertificate(cert.toASN1Structure()))), null);
            return new PKIBody(PKIBody.TYPE_INIT_REP, new CertRepMessage(null, new CertResponse[] {r}));
        }
        case PKIBody.TYPE_CERT_CONFIRM:
            return new PKIBody(PKIBody.TYPE_CONFIRM, DERNull.INSTANCE);
        case PKIBody.TYPE_REVOCATION_REQ:
            return new PKIBody(PKIBody.TYPE_REVOCATION_REP,
                               new RevRepContentBuilder().add(new PKIStatusInfo(PKIStatus.granted)).build());
        default:
            throw new Exception("unexpected request body " + req.getBody().getType());
        }
    }

    static void handle(HttpExchange ex) {
        try {
            ByteArrayOutputStream body = new ByteArrayOutputStream();
            try (InputStream in = ex.getRequestBody()) {
                in.transferTo(body);
            }
            ProtectedPKIMessage req = new ProtectedPKIMessage(new GeneralPKIMessage(body.toByteArray()));
            checkProtection(req);
            System.out.println("request " + req.getBody().getType());
            X500Name self = srvKey == null ? NAME : srvCert.getSubject();
            ProtectedPKIMessageBuilder b = new ProtectedPKIMessageBuilder(new GeneralName(self), req.getHeader().getSender())
                                               .setTransactionID(req.getHeader().getTransactionID().getOctets())
                                               .setSenderNonce(random(16))
                                               .setRecipNonce(req.getHeader().getSenderNonce().getOctets())
                                               .setMessageTime(new Date())
                                               .setBody(answer(req));
            ProtectedPKIMessage rsp;
            if (srvKey == null) {
                rsp = b.build(mac().build(secret));
            } else {
                b.addCMPCertificate(srvCert);
                rsp = b.build(new JcaContentSignerBuilder("SHA256withRSA").setProvider("BC").build(srvKey));
            }
            byte[] out = rsp.toASN1Structure().getEncoded();
            ex.getResponseHeaders().set("Content-Type", "application/pkixcmp");
            ex.sendResponseHeaders(200, out.length);
            try (OutputStream o = ex.getResponseBody()) {
                o.write(out);
            }
        } catch (Exception e) {
            System.out.println("error " + e);
            try {
                ex.sendResponseHeaders(500, -1);
            } catch (Exception ignored) {
            }
        } finally {
            done.countDown();
            ex.close();
        }
    }

    static CountDownLatch done;

    public static void main(String[] args) throws Exception {
        Security.addProvider(new BouncyCastleProvider());
        secret = args[0].toCharArray();
        done = new CountDownLatch(Integer.parseInt(args[1]));
        if (args.length > 2) {
            srvKey = readKey(args[2] + "/srv.p8");
            srvCert = readCert(args[2] + "/srv.der");
            caCert = readCert(args[2] + "/ca.der");
        }
        KeyPairGenerator g = KeyPairGenerator.getInstance("EC", "BC");
        g.initialize(new ECGenParameterSpec("P-256"));
        caKey = g.generateKeyPair();
        HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 4);
        server.createContext("/", CmpPeerServer::handle);
        server.start();
        System.out.println("port " + server.getAddress().getPort());
        System.out.flush();
        done.await(60, java.util.concurrent.TimeUnit.SECONDS);
        server.stop(0);
    }
}
