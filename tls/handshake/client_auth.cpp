// Choosing the client certificate: the chain choice, the chain test against the
// server's request, and the signature-scheme selection both families share.
#include "tls/handshake/client_auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "tls/crypto/signature_schemes.h"
#include "tls/crypto/signer.h"
#include "tls/x509/certificate.h"
#include "tls_trace/trace_points.h"

namespace tls {
namespace {

constexpr uint16_t kRsaPkcs1Sha1 = 0x0201;
constexpr uint16_t kEcdsaSha1 = 0x0203;

std::string schemeList(const std::vector<uint16_t>& schemes) {
  std::string out;
  for (uint16_t s : schemes) {
    if (!out.empty()) out += ", ";
    out += schemeName(s);
  }
  return out;
}

}  // namespace

// Every call shares one static object, so the pointer is never null and two empty choices compare
// equal by pointer.
std::shared_ptr<const CertificateChain> emptyCertificate() {
  static const auto empty = std::make_shared<const CertificateChain>();
  return empty;
}

Result<uint16_t> selectSignatureScheme(uint16_t version, const CertificateChain& chain,
                                       const std::vector<uint16_t>& peerSchemes) {
  if (!chain.privateKey)
    return {0, Error("the client certificate has no private key to sign with")};
  const EVP_PKEY* key = chain.privateKey.get();

  std::vector<uint16_t> offered = peerSchemes;
  // RFC 5246 7.4.1.4.1: no list means SHA-1 with the key's algorithm.
  if (offered.empty() && version == kVersionTls12) offered = {kRsaPkcs1Sha1, kEcdsaSha1};

  const auto& narrowing = chain.supportedSignatureAlgorithms;
  for (uint16_t scheme : offered) {
    if (!narrowing.empty() &&
        std::find(narrowing.begin(), narrowing.end(), scheme) == narrowing.end())
      continue;
    // Before TLS 1.2 a scheme of the fixed list only stands for the key's kind: RSA
    // signs MD5+SHA-1 and ECDSA SHA-1 whichever one matched (RFC 4346 7.4.8).
    if (keyFitsScheme(key, scheme, version)) return {scheme, Error()};
  }

  std::string keyText = describeKey(key);
  if (offered.empty() && version < kVersionTls12)
    return {0, Error(fmt::format("the server's certificate request accepts neither {} "
                                 "certificates, so the client key ({}) cannot be used",
                                 certTypesText("nor"), keyText))};
  if (offered.empty())
    return {0, Error(fmt::format("the server accepts no signature scheme, so the client key ({}) "
                                 "cannot sign for it",
                                 keyText))};
  if (version < kVersionTls12) {
    // The list stands for certificate types here; name those, not schemes nobody sent.
    Bytes types;
    for (uint16_t scheme : offered) {
      const SchemeInfo* info = schemeInfo(scheme);
      if (info) types.push_back(schemeCertType(*info));
    }
    return {0, Error(fmt::format("the server's certificate request accepts only {} certificates "
                                 "before TLS 1.2, and the client key is {}",
                                 certTypesText(types), keyText))};
  }
  std::string msg =
      fmt::format("the client key ({}) can sign none of the schemes the server accepts: {}",
                  keyText, schemeList(offered));
  if (!narrowing.empty())
    msg += fmt::format(" (the client certificate is limited to: {})", schemeList(narrowing));
  return {0, Error(msg)};
}

// An empty Error means the chain fits. The signature check comes first, so a chain that fails both
// tests is reported for its key and the CA names are not looked at.
Error SupportsCertificate(const CertificateRequestInfo& info, const CertificateChain& chain,
                          const trace::Observer* trace) {
  auto selected = selectSignatureScheme(info.version, chain, info.signatureSchemes);
  if (selected.err) return selected.err;

  // A request without CA names sets no limit on issuers, so passing the signature check is enough.
  if (info.acceptableCAs.empty()) {
    if (trace) trace->noAcceptableCAs();
    return Error();
  }

  for (size_t j = 0; j < chain.certificates.size(); ++j) {
    X509Ptr cert;
    // chain.leaf stands for certificate 0 alone and saves parsing it again; the others are parsed
    // on each call. A parse error ends the test, but it is met only when no earlier certificate
    // matched.
    if (j == 0 && chain.leaf) {
      cert = chain.leaf;
    } else {
      auto parsed = parseCertificate(chain.certificates[j]);
      if (parsed.err)
        return Error::wrap(fmt::format("failed to parse certificate #{} in the chain: {}", j,
                                       parsed.err.message()),
                           parsed.err);
      cert = parsed.value;
    }
    Bytes issuer = rawIssuer(cert.get());
    if (trace) trace->checkingCertIssuer(issuer);
    for (const Bytes& name : info.acceptableCAs) {
      if (trace) trace->acceptableCA(name);
      // Byte for byte: another encoding of the same name is not the same name.
      if (name == issuer) return Error();
    }
  }
  return Error(std::string(kNoAcceptableCA));
}

// A callback, when configured, replaces the search: its error is passed on, and
// config.certificates, `trace` and `refusals` are left untouched.
Result<SelectedCertificate> getClientCertificate(const Config& config,
                                                 const CertificateRequestInfo& info,
                                                 const trace::Observer* trace,
                                                 std::vector<Error>* refusals) {
  if (config.getClientCertificate) {
    auto chosen = config.getClientCertificate(info);
    if (chosen.err) return {{}, chosen.err};
    // A null chain from the callback means "no certificate" and becomes the shared empty one,
    // which keeps SelectedCertificate's pointer non-null.
    return {SelectedCertificate(chosen.value ? chosen.value : emptyCertificate()), Error()};
  }

  if (trace) trace->clientCertificateChains(config.certificates.size());
  for (const auto& chain : config.certificates) {
    if (!chain) continue;
    // An Error tests true when it holds a failure, so this branch is the refusal. The loop goes on
    // to the next chain, which makes the configured order the order of preference.
    if (Error err = SupportsCertificate(info, *chain, trace)) {
      if (trace) trace->chainUnsupported(err);
      if (refusals) refusals->push_back(err);
      continue;
    }
    if (trace) trace->chainChosen();
    return {SelectedCertificate(chain), Error()};
  }
  // No fitting chain is not an error: the caller gets the empty certificate and can tell by
  // empty().
  return {SelectedCertificate(), Error()};
}

// Below TLS 1.2 `scheme` is ignored, because signLegacy picks the hash from the key's kind.
Result<Bytes> signWithSelected(const SelectedCertificate& selected, uint16_t version,
                               uint16_t scheme, ByteView content) {
  // A borrowed pointer: `selected` keeps the chain, and with it the key, alive. The lambda
  // captures by reference, which holds because runOnSigner returns only after the lambda has run.
  EVP_PKEY* key = selected->privateKey.get();
  // On the one signing thread, so that libcrypto sets up the key's RSA blinding
  // once per process rather than once per handshake thread.
  return runOnSigner([&]() -> Result<Bytes> {
    if (version >= kVersionTls12) return signWithScheme(key, scheme, content);
    return signLegacy(key, content);
  });
}

}  // namespace tls
