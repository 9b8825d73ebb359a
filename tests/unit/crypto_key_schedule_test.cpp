// The TLS 1.3 key schedule, transcript and Finished against RFC 8448's traces.
#include <gtest/gtest.h>

#include "support/test_vectors.h"
#include "tls/crypto/ecdh.h"
#include "tls/crypto/key_schedule.h"
#include "tls/record/transcript.h"

namespace {

using platform::Bytes;
using testvectors::cat;
using testvectors::hex;
using testvectors::VectorFile;

// Replays the RFC 8448 handshakes through the transcript hash and the key schedule, comparing each
// stage with the trace. The parameterized test covers a plain handshake and one with a
// HelloRetryRequest. Its transcript grows message by message, and the hash at each point feeds the
// next derivations, so the order of adds and sums matters. Secrets chain from early to handshake
// to master. The separate tests cover single derivations, the message_hash replacement, buffering
// before a hash is set, and the step from ECDHE keys to the handshake secret.
struct Trace {
  const char* file;
  bool helloRetry;
};

class KeyScheduleTrace : public ::testing::TestWithParam<Trace> {
 protected:
  // The transcript up to and including the ServerHello, built the way the client
  // builds it (for a HelloRetryRequest: message_hash replaces ClientHello1).
  tls::Transcript helloTranscript(const VectorFile& v) const {
    tls::Transcript t;
    if (GetParam().helloRetry) {
      t.add(v["client_hello_1"]);
      // The hash has to be set before the replacement, which hashes what has been added so far. At
      // this point that must be ClientHello1 alone, so the HelloRetryRequest goes in afterwards.
      t.setHash(EVP_sha256());
      t.replaceWithMessageHash();
      t.add(v["hello_retry_request"]);
      t.add(v["client_hello_2"]);
    } else {
      t.add(v["client_hello"]);
      t.setHash(EVP_sha256());
    }
    t.add(v["server_hello"]);
    return t;
  }
  // The vectors name a hash by the first message it covers, so the retry trace starts its names at
  // ch1 even though that message enters the transcript only as a digest.
  std::string sfHashName() const {
    return GetParam().helloRetry ? "transcript_hash_ch1_sf" : "transcript_hash_ch_sf";
  }
  std::string shHashName() const {
    return GetParam().helloRetry ? "transcript_hash_ch1_sh" : "transcript_hash_ch_sh";
  }
};

TEST_P(KeyScheduleTrace, SecretsTranscriptsAndFinished) {
  VectorFile v = testvectors::rfc8448(GetParam().file);
  ASSERT_FALSE(v.empty());
  const EVP_MD* md = EVP_sha256();

  tls::Transcript t = helloTranscript(v);
  // Kept as a separate value because t goes on growing, while both handshake traffic secrets need
  // the hash as it stood at the ServerHello.
  Bytes shHash = t.sum();
  EXPECT_EQ(hex(shHash), hex(v[shHashName()]));

  // The shared secret is taken from the trace, so a failure here points to the schedule and not to
  // the ECDH code.
  auto hs = tls::EarlySchedule(md).withHandshakeSecret(v["ecdhe_shared_secret"]);
  ASSERT_FALSE(hs.err);
  EXPECT_EQ(hex(hs.value.handshakeSecret()), hex(v["handshake_secret"]));
  auto chs = hs.value.clientHandshakeTraffic(shHash);
  auto shs = hs.value.serverHandshakeTraffic(shHash);
  ASSERT_FALSE(chs.err);
  ASSERT_FALSE(shs.err);
  EXPECT_EQ(hex(chs.value), hex(v["c_hs_traffic"]));
  EXPECT_EQ(hex(shs.value), hex(v["s_hs_traffic"]));

  // Traffic keys (RFC 8446 7.3) from the handshake secrets.
  EXPECT_EQ(hex(tls::hkdfExpandLabel(md, shs.value, "key", {}, 16).value), hex(v["s_hs_key"]));
  // The 16-byte key and 12-byte IV are the AES-128-GCM sizes. Both come from the same secret with
  // an empty context and differ by label and length.
  EXPECT_EQ(hex(tls::hkdfExpandLabel(md, shs.value, "iv", {}, 12).value), hex(v["s_hs_iv"]));
  EXPECT_EQ(hex(tls::hkdfExpandLabel(md, chs.value, "key", {}, 16).value), hex(v["c_hs_key"]));
  EXPECT_EQ(hex(tls::hkdfExpandLabel(md, chs.value, "iv", {}, 12).value), hex(v["c_hs_iv"]));

  // Server Finished over ClientHello..CertificateVerify.
  t.add(v["encrypted_extensions"]);
  t.add(v["certificate"]);
  t.add(v["certificate_verify"]);
  // A Finished message covers what precedes it, so this sum must be taken before server_finished
  // is added.
  auto sFinished = tls::finishedVerifyData(md, shs.value, t.sum());
  ASSERT_FALSE(sFinished.err);
  EXPECT_EQ(hex(sFinished.value), hex(v["s_finished_verify_data"]));

  t.add(v["server_finished"]);
  // This one hash serves the client Finished, both application traffic secrets and the exporter
  // secret. Adding client_finished before those are derived from a new sum would change them all.
  Bytes sfHash = t.sum();
  EXPECT_EQ(hex(sfHash), hex(v[sfHashName()]));
  auto cFinished = tls::finishedVerifyData(md, chs.value, sfHash);
  EXPECT_EQ(hex(cFinished.value), hex(v["c_finished_verify_data"]));

  auto ms = hs.value.withMasterSecret();
  ASSERT_FALSE(ms.err);
  EXPECT_EQ(hex(ms.value.masterSecret()), hex(v["master_secret"]));
  EXPECT_EQ(hex(ms.value.clientApplicationTraffic(sfHash).value), hex(v["c_ap_traffic_0"]));
  EXPECT_EQ(hex(ms.value.serverApplicationTraffic(sfHash).value), hex(v["s_ap_traffic_0"]));
  EXPECT_EQ(hex(tls::deriveSecret(md, ms.value.masterSecret(), "exp master", sfHash).value),
            hex(v["exporter_master_secret"]));

  // Through the client Finished: the resumption master secret, another label.
  t.add(v["client_finished"]);
  // Needs a fresh sum, since reusing sfHash would leave out the client Finished and give another
  // secret.
  EXPECT_EQ(hex(tls::deriveSecret(md, ms.value.masterSecret(), "res master", t.sum()).value),
            hex(v["resumption_master_secret"]));
}

INSTANTIATE_TEST_SUITE_P(Rfc8448, KeyScheduleTrace,
                         ::testing::Values(Trace{"simple-1rtt.txt", false},
                                           Trace{"hello-retry.txt", true}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the file
                           // names, with their dots and hyphens, cannot be used.
                           return std::string(info.param.helloRetry ? "HelloRetry" : "OneRtt");
                         });

TEST(KeySchedule, IntermediateSecretsAndLabelEncoding) {
  VectorFile v = testvectors::rfc8448("simple-1rtt.txt");
  const EVP_MD* md = EVP_sha256();
  Bytes zeros(32, 0);
  // With no PSK, both the salt and the input key are 32 zero bytes, the SHA-256 output length.
  auto early = tls::hkdfExtract(md, zeros, zeros);
  EXPECT_EQ(hex(early.value), hex(v["early_secret"]));
  // An empty salt means HashLen zeros (RFC 5869 2.2).
  EXPECT_EQ(hex(tls::hkdfExtract(md, {}, zeros).value), hex(v["early_secret"]));
  EXPECT_EQ(hex(tls::hashOf(md, {})), hex(v["empty_hash"]));
  // The step between two extracts takes the hash of an empty input as its context, not the running
  // transcript.
  auto derived = tls::deriveSecret(md, early.value, "derived", v["empty_hash"]);
  EXPECT_EQ(hex(derived.value), hex(v["derived_secret"]));
  // Resumption PSK: HKDF-Expand-Label with a non-hash context.
  EXPECT_EQ(hex(tls::hkdfExpandLabel(md, v["resumption_master_secret"], "resumption",
                                     v["ticket_nonce"], 32)
                    .value),
            hex(v["resumption_psk"]));
  // The finished key, which finishedVerifyData keeps to itself.
  EXPECT_EQ(hex(tls::hkdfExpandLabel(md, v["s_hs_traffic"], "finished", {}, 32).value),
            hex(v["s_finished_key"]));
  // A label too long for the one-byte length is refused, not truncated.
  EXPECT_TRUE(tls::hkdfExpandLabel(md, zeros, std::string(250, 'x'), {}, 32).err);
}

TEST(Transcript, MessageHashKeepsLaterMessagesAndUsesTheSuiteHash) {
  VectorFile v = testvectors::rfc8448("hello-retry.txt");
  tls::Transcript t;
  t.add(v["client_hello_1"]);
  t.setHash(EVP_sha256());
  t.replaceWithMessageHash();
  // RFC 8446 4.4.1: message_hash (254), uint24 length 32, Hash(ClientHello1).
  Bytes expected =
      cat({testvectors::unhex("fe000020"), tls::hashOf(EVP_sha256(), v["client_hello_1"])});
  EXPECT_EQ(hex(t.sum()), hex(tls::hashOf(EVP_sha256(), expected)));
  // Later messages go on after the synthetic one.
  t.add(v["hello_retry_request"]);
  // The transcript has already been summed once here, so this also shows that a sum taken after
  // the replacement leaves it open for more messages.
  EXPECT_EQ(hex(t.sum()),
            hex(tls::hashOf(EVP_sha256(), cat({expected, v["hello_retry_request"]}))));

  // With SHA-384 the synthetic message carries 48 bytes.
  tls::Transcript t384;
  t384.add(v["client_hello_1"]);
  t384.setHash(EVP_sha384());
  t384.replaceWithMessageHash();
  Bytes expected384 =
      cat({testvectors::unhex("fe000030"), tls::hashOf(EVP_sha384(), v["client_hello_1"])});
  EXPECT_EQ(hex(t384.sum()), hex(tls::hashOf(EVP_sha384(), expected384)));
}

TEST(Transcript, HashesEverythingBufferedBeforeTheHashWasKnown) {
  VectorFile v = testvectors::rfc8448("simple-1rtt.txt");
  tls::Transcript t;
  t.add(v["client_hello"]);
  // Both messages go in before setHash, whereas helloTranscript adds the ServerHello after it. The
  // expected hash is the same either way.
  t.add(v["server_hello"]);
  EXPECT_TRUE(t.sum().empty());  // no hash chosen yet
  t.setHash(EVP_sha256());
  EXPECT_EQ(hex(t.sum()), hex(v["transcript_hash_ch_sh"]));
  // sum() does not consume: a second call gives the same value, later adds extend it.
  EXPECT_EQ(hex(t.sum()), hex(v["transcript_hash_ch_sh"]));
}

TEST(KeySchedule, HelloRetryTraceEcdheFromTheP256Keys) {
  VectorFile v = testvectors::rfc8448("hello-retry.txt");
  auto client = tls::EcdhKey::fromPrivate(23, v["client_p256_private"]);
  ASSERT_FALSE(client.err) << client.err.message();
  auto shared = client.value->sharedSecret(v["server_p256_public"]);
  ASSERT_FALSE(shared.err) << shared.err.message();
  // Feeds in the computed secret instead of the trace's own, which joins the ECDH output format to
  // the schedule's input: any change in padding or byte order would alter the result.
  auto hs = tls::EarlySchedule(EVP_sha256()).withHandshakeSecret(shared.value);
  ASSERT_FALSE(hs.err);
  EXPECT_EQ(hex(hs.value.handshakeSecret()), hex(v["handshake_secret"]));
}

}  // namespace
