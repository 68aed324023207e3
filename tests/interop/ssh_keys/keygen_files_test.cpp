// Key files against the real ssh-keygen: every key it writes (each type, each container, with and
// without comment) loads here with the same public key and fingerprint it reports, passphrase-
// protected ones are refused, the OpenSSH files we write are byte for byte its layout and it reads
// them back, and its certificates parse with every field and a CA signature that verifies.
#include "base/base64.h"
#include <gtest/gtest.h>

#include <algorithm>

#include "keygen_helpers.h"
#include "run_process.h"
#include "ssh/keys/authorized_key.h"
#include "base/base64.h"
#include "ssh/keys/certificate.h"
#include "ssh/keys/private_key.h"
#include "ssh/wire/reader.h"

namespace talvex::ssh {
namespace {

using interop::fields;
using interop::KeygenSpec;
using interop::makeKey;
using interop::readFile;
using interop::runProcess;
using interop::TempDir;
using interop::writeFile;

// The decoded OpenSSH container with its two check values zeroed, for comparing files that
// differ only in those random values.
Bytes containerWithoutChecks(const std::string& text) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n", end = "-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_TRUE(text.starts_with(begin) && text.ends_with(end));
  std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
  std::erase(body, '\n');
  auto bytes = base::base64Decode(body, false);
  EXPECT_TRUE(bytes.has_value());
  Reader r(*bytes);
  (void)r.raw(15), (void)r.string(), (void)r.string(), (void)r.string(), (void)r.u32(), (void)r.string();
  auto section = r.string();
  EXPECT_TRUE(section.has_value());
  Bytes out = *bytes;
  std::fill_n(out.begin() + (section->data() - bytes->data()), 8, 0);
  return out;
}

std::vector<KeygenSpec> keygenSpecs() {
  std::vector<KeygenSpec> specs = {
      {"ed25519", {"-t", "ed25519"}, "", "alice@laptop"},
      {"ed25519-nocomment", {"-t", "ed25519"}, "", ""},
      {"rsa", {"-t", "rsa", "-b", "2048"}, "", "rsa key with spaces"},
      {"rsa-pem", {"-t", "rsa", "-b", "2048"}, "PEM", "c"},
      {"rsa-pkcs8", {"-t", "rsa", "-b", "3072"}, "PKCS8", ""},
      {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, "", "e"},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, "", ""},
      {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, "", "e"},
      {"ecdsa256-pem", {"-t", "ecdsa", "-b", "256"}, "PEM", ""},
      {"ecdsa384-pkcs8", {"-t", "ecdsa", "-b", "384"}, "PKCS8", ""},
  };
  if (interop::keygenMakesDsa()) {
    specs.push_back({"dsa", {"-t", "dsa"}, "", "old"});
    specs.push_back({"dsa-pem", {"-t", "dsa"}, "PEM", ""});
  }
  return specs;
}

TEST(SshKeygenFiles, EveryKeyItWritesLoadsWithTheSamePublicKey) {
  if (!interop::keygenMakesDsa()) std::cerr << "note: this ssh-keygen makes no DSA keys; DSA files not tried\n";
  TempDir dir;
  for (const auto& spec : keygenSpecs()) {
    SCOPED_TRACE(spec.name);
    auto made = makeKey(dir, spec);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string privateText = readFile(dir.file(spec.name));
    const std::string publicLine = readFile(dir.file(spec.name + ".pub"));

    auto file = parsePrivateKeyFile(privateText);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    if (spec.format.empty()) {
      EXPECT_EQ(file->comment, spec.comment);
    }

    auto entry = parseAuthorizedKey(publicLine);
    ASSERT_TRUE(entry.has_value()) << entry.error().message();
    EXPECT_EQ(entry->comment, spec.comment);
    EXPECT_TRUE(sameKey(*entry->key, *file->signer->publicKey()));
    const auto pubFields = fields(publicLine);
    EXPECT_EQ(authorizedKeyText(*entry->key), pubFields[0] + " " + pubFields[1]);

    auto listed = runProcess({"ssh-keygen", "-l", "-f", dir.file(spec.name + ".pub")});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(fields(listed.out).at(1), fingerprintSha256(*entry->key));

    // What we sign, the key ssh-keygen wrote the public half of verifies.
    for (const auto& algorithm : file->signer->algorithms()) {
      auto signature = file->signer->sign(asBytes("data"), algorithm);
      ASSERT_TRUE(signature.has_value());
      EXPECT_TRUE(entry->key->verify(asBytes("data"), *signature).has_value()) << algorithm;
    }

    if (spec.format.empty()) {
      // Re-encoded by us with the same comment, the file differs only in its check values.
      auto ours = encodeOpenSSHPrivateKey(*file->signer, spec.comment);
      ASSERT_TRUE(ours.has_value()) << ours.error().message();
      EXPECT_EQ(ours->size(), privateText.size());
      EXPECT_EQ(containerWithoutChecks(*ours), containerWithoutChecks(privateText));
    }
  }
}

TEST(SshKeygenFiles, PassphraseProtectedKeysAreRefused) {
  TempDir dir;
  const KeygenSpec specs[] = {
      {"ed25519", {"-t", "ed25519"}, "", "c"},
      {"rsa-pem", {"-t", "rsa", "-b", "2048"}, "PEM", ""},
      {"ecdsa-pkcs8", {"-t", "ecdsa", "-b", "256"}, "PKCS8", ""},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    auto made = makeKey(dir, spec, "correct horse");
    ASSERT_EQ(made.status, 0) << made.err;
    auto parsed = parsePrivateKey(readFile(dir.file(spec.name)));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), kPassphraseProtected);
  }
}

TEST(SshKeygenFiles, ItReadsTheKeysWeWrite) {
  TempDir dir;
  std::vector<std::pair<std::string, SignerPtr>> signers;
  auto generated = generateEd25519();
  ASSERT_TRUE(generated.has_value());
  signers.emplace_back("generated-ed25519", *generated);
  // RSA, ECDSA and DSA keys reach our encoder from PEM files.
  std::vector<KeygenSpec> pemSpecs = {{"rsa", {"-t", "rsa", "-b", "2048"}, "PEM", ""},
                                      {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, "PEM", ""},
                                      {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, "PKCS8", ""}};
  if (interop::keygenMakesDsa()) pemSpecs.push_back({"dsa", {"-t", "dsa"}, "PEM", ""});
  for (const auto& spec : pemSpecs) {
    ASSERT_EQ(makeKey(dir, spec).status, 0);
    auto signer = parsePrivateKey(readFile(dir.file(spec.name)));
    ASSERT_TRUE(signer.has_value()) << signer.error().message();
    signers.emplace_back(spec.name, *signer);
  }

  for (const auto& [name, signer] : signers) {
    SCOPED_TRACE(name);
    for (const std::string comment : {"talvex test key", ""}) {
      auto text = encodeOpenSSHPrivateKey(*signer, comment);
      ASSERT_TRUE(text.has_value()) << text.error().message();
      const std::string path = dir.file("ours-" + name);
      writeFile(path, *text, 0600);

      auto derived = runProcess({"ssh-keygen", "-y", "-f", path});
      ASSERT_EQ(derived.status, 0) << derived.err;
      std::string expected = authorizedKeyText(*signer->publicKey());
      if (!comment.empty()) expected += " " + comment;
      EXPECT_EQ(derived.out, expected + "\n");

      auto listed = runProcess({"ssh-keygen", "-l", "-f", path});
      ASSERT_EQ(listed.status, 0) << listed.err;
      EXPECT_EQ(fields(listed.out).at(1), fingerprintSha256(*signer->publicKey()));
    }
  }
}

TEST(SshKeygenCertificates, ParseWithEveryFieldAndAVerifiableAuthoritySignature) {
  TempDir dir;
  const KeygenSpec authorities[] = {{"ca-ed25519", {"-t", "ed25519"}, "", "ca"},
                                    {"ca-rsa", {"-t", "rsa", "-b", "2048"}, "", "ca"}};
  std::vector<KeygenSpec> users = {{"user-ed25519", {"-t", "ed25519"}, "", "u"},
                                   {"user-rsa", {"-t", "rsa", "-b", "2048"}, "", "u"},
                                   {"user-ecdsa", {"-t", "ecdsa", "-b", "384"}, "", "u"}};
  if (interop::keygenMakesDsa()) users.push_back({"user-dsa", {"-t", "dsa"}, "", "u"});
  for (const auto& spec : authorities) ASSERT_EQ(makeKey(dir, spec).status, 0);
  for (const auto& spec : users) ASSERT_EQ(makeKey(dir, spec).status, 0);

  for (const auto& ca : authorities) {
    auto caKey = parseAuthorizedKey(readFile(dir.file(ca.name + ".pub")));
    ASSERT_TRUE(caKey.has_value());
    for (const auto& user : users) {
      for (bool host : {false, true}) {
        SCOPED_TRACE(ca.name + " signs " + user.name + (host ? " as host" : " as user"));
        std::vector<std::string> argv = {
            "ssh-keygen", "-q",        "-s", dir.file(ca.name),       "-I", "key id " + user.name,
            "-n",         "alice,bob", "-V", "0x5e0be100:0xf4865700", "-z", "42"};
        if (host) {
          argv.push_back("-h");
        } else {
          argv.insert(argv.end(), {"-O", "force-command=uptime", "-O", "source-address=127.0.0.1/32"});
        }
        argv.push_back(dir.file(user.name + ".pub"));
        auto signedCert = runProcess(argv);
        ASSERT_EQ(signedCert.status, 0) << signedCert.err;

        const std::string line = readFile(dir.file(user.name + "-cert.pub"));
        auto entry = parseAuthorizedKey(line);
        ASSERT_TRUE(entry.has_value()) << entry.error().message() << "\n" << line;
        EXPECT_EQ(entry->comment, user.comment);
        const Certificate* cert = asCertificate(*entry->key);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(cert->type(), fields(line)[0]);
        EXPECT_TRUE(cert->type().ends_with("-cert-v01@openssh.com"));

        auto userFile = parsePrivateKey(readFile(dir.file(user.name)));
        ASSERT_TRUE(userFile.has_value());
        EXPECT_TRUE(sameKey(*cert->key(), *(*userFile)->publicKey()));
        EXPECT_EQ(cert->keyId(), "key id " + user.name);
        EXPECT_EQ(cert->principals(), (std::vector<std::string>{"alice", "bob"}));
        EXPECT_EQ(cert->serial(), 42u);
        EXPECT_EQ(cert->kind(), host ? CertificateKind::Host : CertificateKind::User);
        EXPECT_EQ(cert->validAfter(), 0x5e0be100u);
        EXPECT_EQ(cert->validBefore(), 0xf4865700u);
        std::vector<std::string> critical, extensions;
        for (const auto& option : cert->criticalOptions()) critical.push_back(option.name);
        for (const auto& option : cert->extensions()) extensions.push_back(option.name);
        if (host) {
          EXPECT_TRUE(critical.empty());
          EXPECT_TRUE(extensions.empty());
        } else {
          EXPECT_EQ(critical, (std::vector<std::string>{"force-command", "source-address"}));
          EXPECT_NE(std::find(extensions.begin(), extensions.end(), "permit-pty"), extensions.end());
        }
        EXPECT_TRUE(sameKey(*cert->signatureKey(), *caKey->key));
        // Our reading of the signed part agrees with what ssh-keygen signed.
        auto caVerified = cert->signatureKey()->verify(cert->signedBytes(), cert->signature());
        EXPECT_TRUE(caVerified.has_value()) << caVerified.error().message();

        // The certificate verifies the user key's signatures.
        auto signature = (*userFile)->sign(asBytes("m"), (*userFile)->algorithms().front());
        ASSERT_TRUE(signature.has_value());
        EXPECT_TRUE(cert->verify(asBytes("m"), *signature).has_value());
      }
    }
  }
}

}  // namespace
}  // namespace talvex::ssh
