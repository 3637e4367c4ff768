// Bouncy Castle as the independent side of the CMS SignedData tests, run
// with Java's source launcher:
//   java -cp <bcprov:bcpkix:bcutil> CmsSignedPeer.java sign <key> <cert> <content> <out>
//     signs <content> with the PKCS#8 PEM key and its PEM certificate into a
//     DER SignedData with the content inside and without signed attributes
//     (the signature is over the content itself, RFC 5652 section 5.4);
//   java -cp <...> CmsSignedPeer.java verify <ca> <in> <content-out>
//     verifies every signer of the DER SignedData <in> against the PEM CA
//     <ca>, prints "signer <subject> ok, signed attributes: <yes|no>" for
//     each, writes the embedded content to <content-out> and exits 0, or
//     prints the failure and exits 1.
// Keys and certificates are read from their PEM text with java.util.Base64,
// so that only Bouncy Castle's ASN.1, certificate and CMS classes are used.

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.PrivateKey;
import java.security.Security;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import java.util.Collection;

import org.bouncycastle.asn1.pkcs.PrivateKeyInfo;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.cms.SignerInformation;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaContentVerifierProviderBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;
import org.bouncycastle.util.Store;

public class CmsSignedPeer {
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

    static X509CertificateHolder readCert(String file) throws Exception {
        return new X509CertificateHolder(pemBody(file));
    }

    static int sign(String key, String cert, String content, String out) throws Exception {
        PrivateKey pk = readKey(key);
        X509CertificateHolder holder = readCert(cert);
        JcaSignerInfoGeneratorBuilder sib =
            new JcaSignerInfoGeneratorBuilder(new JcaDigestCalculatorProviderBuilder().setProvider("BC").build());
        sib.setDirectSignature(true);
        CMSSignedDataGenerator gen = new CMSSignedDataGenerator();
        gen.addSignerInfoGenerator(
            sib.build(new JcaContentSignerBuilder(pk.getAlgorithm()).setProvider("BC").build(pk), holder));
        gen.addCertificate(holder);
        byte[] data = Files.readAllBytes(Paths.get(content));
        CMSSignedData sd = gen.generate(new CMSProcessableByteArray(data), true);
        Files.write(Paths.get(out), sd.getEncoded("DER"));
        return 0;
    }

    @SuppressWarnings("unchecked")
    static int verify(String ca, String in, String contentOut) throws Exception {
        X509CertificateHolder anchor = readCert(ca);
        CMSSignedData sd = new CMSSignedData(Files.readAllBytes(Paths.get(in)));
        Store<X509CertificateHolder> certs = sd.getCertificates();
        Collection<SignerInformation> signers = sd.getSignerInfos().getSigners();
        if (signers.isEmpty()) {
            System.out.println("no signers");
            return 1;
        }
        for (SignerInformation si : signers) {
            Collection<X509CertificateHolder> found = certs.getMatches(si.getSID());
            if (found.isEmpty()) {
                System.out.println("signer certificate not found");
                return 1;
            }
            X509CertificateHolder c = found.iterator().next();
            if (!c.getIssuer().equals(anchor.getSubject()) ||
                !c.isSignatureValid(new JcaContentVerifierProviderBuilder().setProvider("BC").build(anchor))) {
                System.out.println("signer " + c.getSubject() + " not issued by the CA");
                return 1;
            }
            if (!si.verify(new JcaSimpleSignerInfoVerifierBuilder().setProvider("BC").build(c))) {
                System.out.println("signer " + c.getSubject() + " bad signature");
                return 1;
            }
            System.out.println("signer " + c.getSubject() + " ok, signed attributes: " +
                               (si.getSignedAttributes() != null ? "yes" : "no"));
        }
        Files.write(Paths.get(contentOut), (byte[]) sd.getSignedContent().getContent());
        return 0;
    }

    public static void main(String[] args) throws Exception {
        Security.addProvider(new BouncyCastleProvider());
        int rc;
        try {
            if (args.length == 5 && args[0].equals("sign")) {
                rc = sign(args[1], args[2], args[3], args[4]);
            } else if (args.length == 4 && args[0].equals("verify")) {
                rc = verify(args[1], args[2], args[3]);
            } else {
                System.out.println("usage: sign <key> <cert> <content> <out> | verify <ca> <in> <content-out>");
                rc = 2;
            }
        } catch (Exception e) {
            System.out.println("failed: " + e);
            rc = 1;
        }
        System.exit(rc);
    }
}
