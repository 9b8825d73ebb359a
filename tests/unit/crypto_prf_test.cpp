// The TLS 1.0-1.2 PRF: the published SHA-256 vector, and P_hash computed
// independently by Python's hmac module for the other hashes and lengths.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/test_vectors.h"
#include "tls/crypto/prf.h"

namespace {

using platform::Bytes;
using testvectors::hex;
using testvectors::unhex;

// Checks tls::prf against a published vector and against a second implementation run as a Python
// child process. pythonPrf writes the script to a temporary file, passes the inputs on the command
// line, mostly as hex, and returns the hex it prints. The table test compares both results over
// several versions, hashes and lengths. TLS 1.2 works with the hash it is given, while the older
// versions combine MD5 and SHA-1 and get a null hash here.
TEST(Prf, PublishedTls12Sha256Vector) {
  // The TLS 1.2 PRF vector circulated on the IETF TLS working group's list.
  auto out = tls::prf(0x0303, EVP_sha256(), unhex("9bbe436ba940f017b17652849a71db35"), "test label",
                      unhex("a0ba9f936cda311827a6f796ffd5198c"), 100);
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(hex(out.value),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a4"
            "6b4e14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d1"
            "22ee42c5a72e5a5110fff70187347b66");
}

// RFC 5246 5 (P_hash) and RFC 2246 5 (P_MD5 XOR P_SHA-1 over the halves of the
// secret, the middle byte shared when the length is odd), in Python.
const char* kPythonPrf = R"PY(
import hashlib, hmac, sys
def p_hash(name, secret, seed, n):
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, name).digest()
        out += hmac.new(secret, a + seed, name).digest()
    return out[:n]
version, md, secret, label, seed, n = sys.argv[1:]
secret, seed, n = bytes.fromhex(secret), label.encode() + bytes.fromhex(seed), int(n)
if version == "tls10":
    half = (len(secret) + 1) // 2
    a, b = p_hash("md5", secret[:half], seed, n), p_hash("sha1", secret[-half:], seed, n)
    print(bytes(x ^ y for x, y in zip(a, b)).hex())
else:
    print(p_hash(md, secret, seed, n).hex())
)PY";

// Returns the hex output without its line ending, or an empty string if nothing was printed.
// Secret and seed must not be empty: an empty argument would vanish from the shell command and the
// script's unpacking of six values would fail. The label is quoted because it contains a space, so
// it must not contain a single quote.
std::string pythonPrf(const std::string& version, const std::string& md, const Bytes& secret,
                      const std::string& label, const Bytes& seed, size_t n) {
  std::string script = ::testing::TempDir() + "/mtls_prf_check.py";
  if (FILE* f = fopen(script.c_str(), "w")) {
    fputs(kPythonPrf, f);
    fclose(f);
  }
  // The time limit ends a hung interpreter, which would otherwise block the read loop below for
  // good.
  std::string cmd = "timeout 20 /usr/bin/python3 " + script + " " + version + " " + md + " " +
                    hex(secret) + " '" + label + "' " + hex(seed) + " " + std::to_string(n);
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct PrfCase {
  uint16_t version;
  // Null selects the MD5 and SHA-1 construction and is passed on to tls::prf as a null hash.
  const EVP_MD* (*md)();
  const char* pyVersion;
  // The dash keeps the argument count at six; the script does not read it for tls10.
  const char* pyMd;
  size_t secretLen;
  size_t outLen;
};

TEST(Prf, AgreesWithPythonHmac) {
  const PrfCase cases[] = {
      {0x0303, EVP_sha256, "tls12", "sha256", 48, 104},  // a key block
      {0x0303, EVP_sha384, "tls12", "sha384", 48, 148},
      {0x0303, EVP_sha384, "tls12", "sha384", 48, 12},  // verify_data
      {0x0302, nullptr, "tls10", "-", 48, 104},         // TLS 1.1: MD5 XOR SHA-1
      {0x0301, nullptr, "tls10", "-", 48, 12},
      {0x0301, nullptr, "tls10", "-", 47, 72},  // odd secret: one shared byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pyVersion) + " " + c.pyMd + " out " + std::to_string(c.outLen));
    Bytes secret(c.secretLen);
    // Neighbouring bytes differ, so a wrong split of the secret shows. With 47 bytes each half is
    // 24 long: bytes 0 to 22 plus 23, and 23 plus 24 to 46, sharing byte 23.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 13 + 1);
    Bytes seed = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto ours =
        tls::prf(c.version, c.md ? c.md() : nullptr, secret, "key expansion", seed, c.outLen);
    ASSERT_FALSE(ours.err) << ours.err.message();
    std::string theirs = pythonPrf(c.pyVersion, c.pyMd, secret, "key expansion", seed, c.outLen);
    // Two hex digits per byte, so 104 bytes need 208 characters. A missing interpreter fails here
    // and not as a puzzling mismatch.
    ASSERT_EQ(theirs.size(), 2 * c.outLen) << "python3 did not answer";
    EXPECT_EQ(hex(ours.value), theirs);
  }
}

TEST(Prf, Tls12WithoutHashIsAnError) {
  EXPECT_TRUE(tls::prf(0x0303, nullptr, Bytes(48, 1), "master secret", Bytes(64, 2), 48).err);
}

}  // namespace
