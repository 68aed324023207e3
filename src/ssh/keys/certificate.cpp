// Parsing of OpenSSH certificates: every field of PROTOCOL.certkeys, each length checked by the
// wire reader, the embedded key read by the same field readers as a plain key.
#include "ssh/keys/certificate.h"

#include <algorithm>

#include "ssh/keys/field_reader.h"
#include "ssh/keys/key_types.h"

namespace talvex::ssh::detail {

namespace {

// Pairs each certificate type name with the plain key type whose fields follow the nonce in the
// blob.
struct CertType {
  std::string_view certType;
  std::string_view keyType;
};

// Searched linearly in parseCertificate; a type absent from this table is refused as unsupported
// before any key field is read.
constexpr CertType kCertTypes[] = {
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa"},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521"},
    {"ssh-dss-cert-v01@openssh.com", "ssh-dss"},
    {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com"},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"},
};

// The packed field is a run of strings with nothing between them; one malformed entry fails the
// whole list, and an empty field gives an empty list.
base::Result<std::vector<std::string>> parsePrincipals(ByteView packed) {
  Reader in(packed);
  std::vector<std::string> principals;
  while (!in.atEnd()) {
    auto principal = in.text();
    if (!principal) return std::unexpected(inContext("malformed certificate principals", principal.error()));
    principals.emplace_back(*principal);
  }
  return principals;
}

// A sequence of (string name, string data). Names must not repeat: two values for one critical
// option would leave its meaning to whoever reads it first.
base::Result<std::vector<CertificateOption>> parseOptions(ByteView packed, std::string_view what) {
  Reader in(packed);
  // The FieldReader keeps its first failure and later reads return empty values, so the loop stops
  // on ok() and the single check below reports it.
  FieldReader fields(in);
  std::vector<CertificateOption> options;
  while (fields.ok() && !in.atEnd()) {
    std::string_view name = fields.text();
    ByteView data = fields.string();
    // Leaving before the duplicate test keeps a truncated name and data pair out of the list.
    if (!fields.ok()) break;
    auto same = [&](const CertificateOption& option) { return option.name == name; };
    // A linear scan for each new name; for names a, b, a the third entry fails with "a" appears
    // twice.
    if (std::any_of(options.begin(), options.end(), same)) {
      fields.fail(fmt::format("{:?} appears twice", name));
      break;
    }
    options.push_back({std::string(name), Bytes(data.begin(), data.end())});
  }
  if (auto ok = fields.check(fmt::format("certificate {}", what)); !ok) return std::unexpected(ok.error());
  return options;
}

// Signatures by security keys carry flags and a counter after the signature, so parseSignature
// must be told to expect them.
bool isSecurityKeyType(std::string_view type) { return type == kSkEd25519 || type == kSkEcdsa; }

}  // namespace

base::Result<PublicKeyPtr> parseCertificate(ByteView blob) {
  Reader in(blob);
  FieldReader fields(in);
  std::string_view type = fields.text();
  ByteView nonce = fields.string();
  // Checked at once so that an unreadable type never reaches the table lookup.
  if (auto ok = fields.check("certificate"); !ok) return std::unexpected(ok.error());
  auto known = std::find_if(std::begin(kCertTypes), std::end(kCertTypes),
                            [&](const CertType& entry) { return entry.certType == type; });
  if (known == std::end(kCertTypes)) return base::failf("ssh: unsupported key type {:?}", type);

  // Reads the embedded key's fields from the same reader, leaving it at the serial number.
  auto key = parseKeyFields(known->keyType, in);
  if (!key) return std::unexpected(inContext("malformed certificate", key.error()));

  // Certificate's constructor is private to this friend, so make_shared cannot build it and plain
  // new is used.
  std::shared_ptr<Certificate> cert(new Certificate());
  cert->serial_ = fields.u64();
  const uint32_t kind = fields.u32();
  cert->keyId_ = fields.text();
  ByteView principals = fields.string();
  cert->validAfter_ = fields.u64();
  cert->validBefore_ = fields.u64();
  ByteView criticalOptions = fields.string();
  ByteView extensions = fields.string();
  fields.string();  // reserved: ignored, as the format asks
  ByteView signatureKey = fields.string();
  // Taken after the signature key and before the signature: with a 500-byte blob and 80 bytes left
  // at this point, the authority signed the first 420.
  const size_t signedLength = blob.size() - in.remaining();
  ByteView signature = fields.string();
  fields.expectEnd();
  // Tested only while the fields are good, so an earlier read error is the one reported.
  if (fields.ok() && kind != uint32_t(CertificateKind::User) && kind != uint32_t(CertificateKind::Host)) {
    fields.fail(fmt::format("unknown certificate type {}", kind));
  }
  if (auto ok = fields.check("certificate"); !ok) return std::unexpected(ok.error());

  // The nested lists are parsed only after the outer layout has proved sound.
  auto principalList = parsePrincipals(principals);
  if (!principalList) return std::unexpected(principalList.error());
  auto criticalList = parseOptions(criticalOptions, "critical options");
  if (!criticalList) return std::unexpected(criticalList.error());
  auto extensionList = parseOptions(extensions, "extensions");
  if (!extensionList) return std::unexpected(extensionList.error());

  // Refused before parsing it: a chain of nested certificates would otherwise recurse as deep as
  // a hostile blob likes.
  if (auto authorityType = Reader(signatureKey).text(); authorityType && authorityType->ends_with(kCertSuffix)) {
    return base::fail("ssh: certificate signed by a certificate");
  }
  // A certificate as authority was refused above, so this parse cannot recurse into
  // parseCertificate again.
  auto authority = parsePublicKey(signatureKey);
  if (!authority) return std::unexpected(inContext("certificate signature key", authority.error()));
  // Only the shape of the authority's signature is checked; see certificate.h.
  auto signatureParts = parseSignature(signature, isSecurityKeyType((*authority)->type()));
  if (!signatureParts) return std::unexpected(inContext("certificate signature", signatureParts.error()));

  // Nothing is stored until every part has parsed, so a failure simply drops the empty
  // Certificate.
  cert->type_ = type;
  cert->blob_.assign(blob.begin(), blob.end());
  cert->nonce_.assign(nonce.begin(), nonce.end());
  cert->key_ = std::move(*key);
  cert->kind_ = CertificateKind(kind);
  cert->principals_ = std::move(*principalList);
  cert->criticalOptions_ = std::move(*criticalList);
  cert->extensions_ = std::move(*extensionList);
  cert->signatureKey_ = std::move(*authority);
  cert->signature_.assign(signature.begin(), signature.end());
  cert->signedLength_ = signedLength;
  return PublicKeyPtr(std::move(cert));
}

}  // namespace talvex::ssh::detail
