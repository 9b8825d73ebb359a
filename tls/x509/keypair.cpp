#include "tls/x509/keypair.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform/limits.h"
#include "tls/crypto/init.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/crypto/signer.h"
#include "tls/x509/decode_cache.h"
#include "tls/x509/pem.h"
#include "tls/x509/private_key_der.h"

namespace tls {
namespace {

bool isPrivateKeyType(const std::string& type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// PKCS #8 EncryptedPrivateKeyInfo, or a legacy RFC 1421 encrypted block.
bool isEncrypted(const PemBlock& block) {
  if (block.type == "ENCRYPTED PRIVATE KEY") return true;
  for (const auto& [name, value] : block.headers) {
    if (name == "Proc-Type" && value.find("ENCRYPTED") != std::string::npos) return true;
  }
  return false;
}

std::string typeList(const std::vector<std::string>& types) {
  std::string out;
  for (const auto& t : types) out += (out.empty() ? "\"" : ", \"") + t + "\"";
  return out;
}

// One DER structure into a key; `structure` and `keyType` narrow the decoder so
// that nothing but the named form is accepted. No passphrase callback is set, so
// an encrypted key never decodes.
EvpPkeyPtr decodeKey(const Bytes& der, const char* structure, const char* keyType) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keyType,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* data = der.data();
  size_t len = der.size();
  bool ok = OSSL_DECODER_from_data(dctx, &data, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(dctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();  // trying the next form is not a failure worth a stale reason
    return nullptr;
  }
  return EvpPkeyPtr(pkey, EVP_PKEY_free);
}

// Never destroyed: a task may still sign with a key while the process ends.
DecodeCache<EVP_PKEY>& keyCache() {
  static auto* cache = new DecodeCache<EVP_PKEY>(platform::kMaxDecodedKeys);
  return *cache;
}

// PKCS #1 RSA, PKCS #8 or SEC 1 EC, whatever the block's label says. The form the
// label names is read first, directly; the generic decoder, tried form by form,
// takes what that misses. The three structures differ in their second field, so
// no DER decodes as more than one.
EvpPkeyPtr parsePrivateKey(const Bytes& der, const std::string& label) {
  startSigner();  // a client key signs there; its start overlaps the decoding and connecting
  if (EvpPkeyPtr cached = keyCache().find(der)) return cached;
  std::lock_guard<std::mutex> decoding(keyCache().decoding());
  if (EvpPkeyPtr cached = keyCache().find(der)) return cached;
  if (EvpPkeyPtr direct = decodePrivateKeyDirect(der, label)) return keyCache().keep(der, direct);
  struct Form {
    const char* structure;
    const char* keyType;
  };
  constexpr Form kForms[] = {
      {"type-specific", "RSA"}, {"PrivateKeyInfo", nullptr}, {"type-specific", "EC"}};
  size_t first = label == "PRIVATE KEY" ? 1 : label == "EC PRIVATE KEY" ? 2 : 0;
  EvpPkeyPtr key = decodeKey(der, kForms[first].structure, kForms[first].keyType);
  for (size_t i = 0; i < std::size(kForms) && !key; ++i) {
    if (i != first) key = decodeKey(der, kForms[i].structure, kForms[i].keyType);
  }
  return key ? keyCache().keep(der, key) : nullptr;
}

Error keyPairError(const std::string& text) { return Error("tls: " + text); }

// The CERTIFICATE blocks of `certPem`, in order, into the chain.
Error readCertificates(ByteView certPem, CertificateChain& chain) {
  std::vector<std::string> skipped;
  for (auto& block : pemDecodeAll(certPem)) {
    if (block.type == "CERTIFICATE") {
      chain.certificates.push_back(std::move(block.contents));
    } else {
      skipped.push_back(block.type);
    }
  }
  if (!chain.certificates.empty()) return Error();
  if (skipped.empty()) return keyPairError("no PEM data found in the client certificate input");
  if (skipped.size() == 1 && isPrivateKeyType(skipped.front()))
    return keyPairError(
        "the client certificate input holds a private key and no "
        "certificate: the certificate and key inputs look switched");
  return keyPairError("no \"CERTIFICATE\" block in the client certificate input (found " +
                      typeList(skipped) + ")");
}

// The first private key block of `keyPem`, unencrypted, into the chain.
Error readPrivateKey(ByteView keyPem, CertificateChain& chain) {
  auto keyBlocks = pemDecodeAll(keyPem);
  const PemBlock* keyBlock = nullptr;
  std::vector<std::string> skipped;
  for (const auto& block : keyBlocks) {
    if (isPrivateKeyType(block.type)) {
      keyBlock = &block;
      break;
    }
    skipped.push_back(block.type);
  }
  if (keyBlock == nullptr) {
    if (skipped.empty()) return keyPairError("no PEM data found in the client key input");
    if (skipped.size() == 1 && skipped.front() == "CERTIFICATE")
      return keyPairError(
          "the client key input holds a certificate where the private key "
          "was expected: the certificate and key inputs look switched");
    return keyPairError("no private key block in the client key input (found " + typeList(skipped) +
                        ")");
  }
  if (isEncrypted(*keyBlock))
    return keyPairError("the client private key (\"" + keyBlock->type +
                        "\") is encrypted, and encrypted keys are not supported: give the "
                        "key unencrypted");
  chain.privateKey = parsePrivateKey(keyBlock->contents, keyBlock->type);
  if (!chain.privateKey)
    return keyPairError("the client private key (\"" + keyBlock->type +
                        "\") does not parse as a PKCS #1 RSA, PKCS #8 or SEC 1 EC key");
  return Error();
}

// Why the key is not the leaf's: when a later certificate of the input holds the
// key's public half, the input is out of order, and that is the cause.
Error keyMismatch(const CertificateChain& chain, const std::string& text) {
  for (size_t i = 1; i < chain.certificates.size(); ++i) {
    auto cert = parseCertificate(chain.certificates[i]);
    if (cert.err) continue;
    EVP_PKEY* pub = X509_get0_pubkey(cert.value.get());
    if (pub == nullptr || EVP_PKEY_eq(pub, chain.privateKey.get()) != 1) continue;
    // The certificate that holds the key issued the first: the order is right, the
    // key is the CA's.
    if (X509_check_issued(cert.value.get(), chain.leaf.get()) == X509_V_OK)
      return keyPairError(
          "the client private key is that of certificate " + std::to_string(i + 1) + " of the " +
          std::to_string(chain.certificates.size()) + " in the client certificate input, \"" +
          nameText(X509_get_subject_name(cert.value.get()), platform::kMaxQuotedNameBytes) +
          "\", the CA that issued the first, \"" +
          nameText(X509_get_subject_name(chain.leaf.get()), platform::kMaxQuotedNameBytes) +
          "\": the order is right, but the key is the CA's; give the leaf's own private key");
    return keyPairError(
        "the client private key belongs to certificate " + std::to_string(i + 1) + " of the " +
        std::to_string(chain.certificates.size()) + " in the client certificate input, \"" +
        nameText(X509_get_subject_name(cert.value.get()), platform::kMaxQuotedNameBytes) +
        "\", not to the first, \"" +
        nameText(X509_get_subject_name(chain.leaf.get()), platform::kMaxQuotedNameBytes) +
        "\": the leaf certificate must come first, followed by its intermediates");
  }
  return keyPairError(text);
}

// The leaf parsed into the chain, and the key checked to be the leaf's own.
Error matchKeyToLeaf(CertificateChain& chain) {
  auto leaf = parseCertificate(chain.certificates.front());
  if (leaf.err)
    return keyPairError("the first client certificate does not parse: " + leaf.err.message());
  chain.leaf = leaf.value;
  EVP_PKEY* pub = X509_get0_pubkey(chain.leaf.get());
  // The key types of the one table (tls/crypto/signature_schemes.cpp).
  const KeyTypeInfo* certKind = pub ? keyTypeInfo(keyType(pub)) : nullptr;
  const KeyTypeInfo* keyKind = keyTypeInfo(keyType(chain.privateKey.get()));
  if (!certKind)
    return keyPairError("the client certificate's public key algorithm is not supported (" +
                        keyTypeList() + " are)");
  if (!keyKind)
    return keyPairError("the client private key's algorithm is not supported (" + keyTypeList() +
                        " are)");
  if (certKind != keyKind)
    return keyMismatch(chain, std::string("the client private key is of another kind than the "
                                          "certificate's public key: the certificate holds ") +
                                  certKind->name + ", the key is " + keyKind->name);
  if (EVP_PKEY_eq(pub, chain.privateKey.get()) != 1)
    return keyMismatch(chain,
                       "the client private key does not belong to the client certificate "
                       "(its public key differs from the certificate's)");
  return Error();
}

}  // namespace

Result<std::shared_ptr<const CertificateChain>> loadKeyPair(ByteView certPem, ByteView keyPem) {
  initCrypto();
  auto chain = std::make_shared<CertificateChain>();
  if (Error err = readCertificates(certPem, *chain)) return {nullptr, err};
  if (Error err = readPrivateKey(keyPem, *chain)) return {nullptr, err};
  if (Error err = matchKeyToLeaf(*chain)) return {nullptr, err};
  return {chain, {}};
}

}  // namespace tls
