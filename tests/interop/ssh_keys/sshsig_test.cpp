// Signatures against a real peer: `ssh-keygen -Y sign` makes SSHSIG signatures (OpenSSH's
// PROTOCOL.sshsig), which our verifier must accept for the same bytes and refuse for others, and
// SSHSIG signatures made by our signers must satisfy `ssh-keygen -Y verify`.
#include "base/base64.h"
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "keygen_helpers.h"
#include "run_process.h"
#include "ssh/keys/authorized_key.h"
#include "base/base64.h"
#include "ssh/keys/private_key.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {
namespace {

using interop::KeygenSpec;
using interop::makeKey;
using interop::readFile;
using interop::runProcess;
using interop::TempDir;
using interop::writeFile;

constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----\n";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----\n";
constexpr std::string_view kNamespace = "file@talvex";

Bytes sha512(ByteView data) {
  Bytes digest(64);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha512(), nullptr);
  return digest;
}

// What an SSHSIG signature covers: "SSHSIG", namespace, reserved, hash algorithm, H(message).
Bytes signedData(std::string_view ns, std::string_view hash, ByteView message) {
  Writer w;
  w.raw("SSHSIG").string(ns).string("").string(hash).string(sha512(message));
  return w.take();
}

struct Sshsig {
  Bytes publicKey;
  std::string ns;
  std::string hash;
  Bytes signature;
};

Sshsig readArmoured(const std::string& text) {
  EXPECT_TRUE(text.starts_with(kBegin) && text.ends_with(kEnd)) << text;
  std::string body = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  std::erase(body, '\n');
  auto blob = base::base64Decode(body, false);
  EXPECT_TRUE(blob.has_value());
  Reader r(*blob);
  EXPECT_EQ(toText(*r.raw(6)), "SSHSIG");
  EXPECT_EQ(*r.u32(), 1u);
  auto copy = [](ByteView v) { return Bytes(v.begin(), v.end()); };
  Sshsig sig;
  sig.publicKey = copy(*r.string());
  sig.ns = *r.text();
  EXPECT_TRUE(r.string()->empty());  // reserved
  sig.hash = *r.text();
  sig.signature = copy(*r.string());
  EXPECT_TRUE(r.atEnd());
  return sig;
}

std::string writeArmoured(const Signer& signer, std::string_view algorithm, ByteView message) {
  auto signature = signer.sign(signedData(kNamespace, "sha512", message), algorithm);
  EXPECT_TRUE(signature.has_value());
  Writer w;
  w.raw("SSHSIG")
      .u32(1)
      .string(signer.publicKey()->blob())
      .string(kNamespace)
      .string("")
      .string("sha512")
      .string(*signature);
  std::string body = base::base64Encode(w.bytes());
  std::string text(kBegin);
  for (size_t at = 0; at < body.size(); at += 76) text += body.substr(at, 76) + "\n";
  return text + std::string(kEnd);
}

const KeygenSpec kSpecs[] = {
    {"ed25519", {"-t", "ed25519"}, "", ""},
    {"rsa", {"-t", "rsa", "-b", "2048"}, "", ""},
    {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, "", ""},
    {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, "", ""},
    {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, "", ""},
};

TEST(Sshsig, OurVerifierAcceptsSshKeygenSignatures) {
  TempDir dir;
  const std::string message = "the file that was signed\n";
  writeFile(dir.file("message"), message);
  for (const auto& spec : kSpecs) {
    SCOPED_TRACE(spec.name);
    ASSERT_EQ(makeKey(dir, spec).status, 0);
    auto signedFile = runProcess(
        {"ssh-keygen", "-Y", "sign", "-f", dir.file(spec.name), "-n", std::string(kNamespace), dir.file("message")});
    ASSERT_EQ(signedFile.status, 0) << signedFile.err;
    const Sshsig sig = readArmoured(readFile(dir.file("message.sig")));
    std::remove(dir.file("message.sig").c_str());
    EXPECT_EQ(sig.ns, kNamespace);
    ASSERT_EQ(sig.hash, "sha512");

    auto key = parsePublicKey(sig.publicKey);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    auto pub = parseAuthorizedKey(readFile(dir.file(spec.name + ".pub")));
    ASSERT_TRUE(pub.has_value());
    EXPECT_TRUE(sameKey(**key, *pub->key));

    Reader algorithm(sig.signature);
    if ((*key)->type() == "ssh-rsa") {
      EXPECT_EQ(*algorithm.text(), "rsa-sha2-512");
    }
    auto verified = pub->key->verify(signedData(kNamespace, "sha512", asBytes(message)), sig.signature);
    EXPECT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_FALSE(
        pub->key->verify(signedData(kNamespace, "sha512", asBytes("another file\n")), sig.signature).has_value());
    EXPECT_FALSE(pub->key->verify(signedData("other@talvex", "sha512", asBytes(message)), sig.signature).has_value());
  }
}

TEST(Sshsig, SshKeygenAcceptsOurSignatures) {
  TempDir dir;
  std::vector<std::pair<std::string, SignerPtr>> signers;
  auto generated = generateEd25519();
  ASSERT_TRUE(generated.has_value());
  signers.emplace_back("generated-ed25519", *generated);
  for (const auto& spec : kSpecs) {
    ASSERT_EQ(makeKey(dir, spec).status, 0);
    auto signer = parsePrivateKey(readFile(dir.file(spec.name)));
    ASSERT_TRUE(signer.has_value()) << signer.error().message();
    signers.emplace_back(spec.name, *signer);
  }
  const std::string message = "signed by talvex\n";
  for (const auto& [name, signer] : signers) {
    for (const auto& algorithm : signer->algorithms()) {
      if (algorithm == "ssh-rsa") continue;  // SSHSIG refuses SHA-1
      SCOPED_TRACE(name + " " + algorithm);
      writeFile(dir.file("allowed_signers"), "tester " + authorizedKeyText(*signer->publicKey()) + "\n");
      writeFile(dir.file("ours.sig"), writeArmoured(*signer, algorithm, asBytes(message)));
      const std::vector<std::string> verify = {"ssh-keygen",
                                               "-Y",
                                               "verify",
                                               "-f",
                                               dir.file("allowed_signers"),
                                               "-I",
                                               "tester",
                                               "-n",
                                               std::string(kNamespace),
                                               "-s",
                                               dir.file("ours.sig")};
      auto good = runProcess(verify, message);
      EXPECT_EQ(good.status, 0) << good.out << good.err;
      EXPECT_NE(good.out.find("Good"), std::string::npos) << good.out;
      auto bad = runProcess(verify, "signed by someone else\n");
      EXPECT_NE(bad.status, 0) << bad.out;
    }
  }
}

}  // namespace
}  // namespace talvex::ssh
