// Bouncy Castle as the independent time-stamp authority of the tests, run
// with Java's source launcher:
//   java -cp <bcprov:bcpkix:bcutil> TsPeer.java stamp <key> <cert> <data> <req> <resp> <token>
//     makes an RFC 3161 request for the SHA-256 imprint of <data> (with a
//     nonce and the signer certificate asked for) and answers it as a TSA
//     with the PKCS#8 PEM key and its PEM certificate (policy
//     1.3.6.1.4.1.99999.1, an ESSCertIDv2 with SHA-256); writes the DER of
//     the request, the response and the token, and exits 0, or prints the
//     failure and exits 1.
// Keys and certificates are read from their PEM text with java.util.Base64,
// so that only Bouncy Castle's ASN.1, certificate, CMS and TSP classes are
// used.

import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.Security;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import java.util.Collections;
import java.util.Date;

import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.nist.NISTObjectIdentifiers;
import org.bouncycastle.asn1.pkcs.PrivateKeyInfo;
import org.bouncycastle.asn1.x509.AlgorithmIdentifier;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.jcajce.JcaCertStore;
import org.bouncycastle.cms.SignerInfoGenerator;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoGeneratorBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.operator.DigestCalculator;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;
import org.bouncycastle.tsp.TSPAlgorithms;
import org.bouncycastle.tsp.TimeStampRequest;
import org.bouncycastle.tsp.TimeStampRequestGenerator;
import org.bouncycastle.tsp.TimeStampResponse;
import org.bouncycastle.tsp.TimeStampResponseGenerator;
import org.bouncycastle.tsp.TimeStampTokenGenerator;

public class TsPeer {
    // The DER of the first PEM block of a file.
    static byte[] pemBody(String file) throws Exception {
        String text = new String(Files.readAllBytes(Paths.get(file)), StandardCharsets.US_ASCII);
        int begin = text.indexOf("-----BEGIN ");
        int start = text.indexOf('\n', begin);
        int end = text.indexOf("-----END ", start);
        if (begin < 0 || start < 0 || end < 0) {
            throw new IllegalArgumentException("no PEM block in " + file);
        }
        return Base64.getMimeDecoder().decode(text.substring(start + 1, end));
    }

    static PrivateKey readKey(String file) throws Exception {
        byte[] der = pemBody(file);
        String alg = PrivateKeyInfo.getInstance(der).getPrivateKeyAlgorithm().getAlgorithm().getId();
        return KeyFactory.getInstance(alg, "BC").generatePrivate(new PKCS8EncodedKeySpec(der));
    }

    static void stamp(String keyFile, String certFile, String dataFile, String reqOut, String respOut,
                      String tokenOut) throws Exception {
        PrivateKey key = readKey(keyFile);
        X509CertificateHolder cert = new X509CertificateHolder(pemBody(certFile));
        byte[] digest = MessageDigest.getInstance("SHA-256").digest(Files.readAllBytes(Paths.get(dataFile)));

        TimeStampRequestGenerator reqGen = new TimeStampRequestGenerator();
        reqGen.setCertReq(true);
        TimeStampRequest req = reqGen.generate(TSPAlgorithms.SHA256, digest, BigInteger.valueOf(0x5EED5EEDL));

        SignerInfoGenerator signer =
            new JcaSimpleSignerInfoGeneratorBuilder().setProvider("BC").build(key.getAlgorithm(), key, cert);
        DigestCalculator essDigest = new JcaDigestCalculatorProviderBuilder().setProvider("BC").build().get(
            new AlgorithmIdentifier(NISTObjectIdentifiers.id_sha256));
        TimeStampTokenGenerator tokenGen =
            new TimeStampTokenGenerator(signer, essDigest, new ASN1ObjectIdentifier("1.3.6.1.4.1.99999.1"));
        tokenGen.addCertificates(new JcaCertStore(Collections.singletonList(cert)));
        TimeStampResponseGenerator respGen = new TimeStampResponseGenerator(tokenGen, TSPAlgorithms.ALLOWED);
        TimeStampResponse resp = respGen.generate(req, BigInteger.valueOf(0x1D), new Date());
        if (resp.getTimeStampToken() == null) {
            throw new IllegalStateException("no token: " + resp.getStatusString());
        }
        resp.validate(req);
        Files.write(Paths.get(reqOut), req.getEncoded());
        Files.write(Paths.get(respOut), resp.getEncoded());
        Files.write(Paths.get(tokenOut), resp.getTimeStampToken().getEncoded());
    }

    public static void main(String[] args) {
        Security.addProvider(new BouncyCastleProvider());
        try {
            if (args.length == 7 && args[0].equals("stamp")) {
                stamp(args[1], args[2], args[3], args[4], args[5], args[6]);
                System.exit(0);
            }
            System.out.println("usage: TsPeer stamp <key> <cert> <data> <req> <resp> <token>");
        } catch (Exception e) {
            System.out.println("failed: " + e);
        }
        System.exit(1);
    }
}
