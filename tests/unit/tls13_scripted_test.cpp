// The handshake against scripted servers that do what real servers will not:
// the trace-point sequence and the alert on the wire for each failure, and the
// ClientHello field by field.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "platform/limits.h"
#include "platform/transport.h"
#include "tests/unit/support/peer_process.h"
#include "tests/unit/support/scripted_peer.h"
#include "tests/unit/support/trace_recorder.h"
#include "tls/conn.h"
#include "tls/crypto/ecdh.h"
#include "tls/messages/hello.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"
#include "tls/wire/codec.h"

namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using testsupport::TraceRecorder;

using testsupport::readRecordFrom;
using testsupport::ScriptedPeer;
using testsupport::sendAll;
Bytes drain(int fd, std::chrono::milliseconds wait = 2000ms) {
  return testsupport::drainRecords(fd, wait);
}

Bytes sessionIdOf(const Bytes& helloRecord) {
  // record header 5, handshake header 4, version 2, random 32, then the id.
  size_t at = 5 + 4 + 2 + 32;
  // at is 43, the offset of the length byte, so a 32-byte id occupies offsets 44 to 75. Nothing is
  // bounds-checked: the record must hold a complete hello up to the end of its session id.
  return Bytes(helloRecord.begin() + at + 1, helloRecord.begin() + at + 1 + helloRecord[at]);
}

// A HelloRetryRequest has the same message type as a ServerHello and is told apart by this random.
// serverHello() uses the same test to decide the shape of the key share.
const Bytes kHrrRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                          0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                          0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// The defaults describe a ServerHello that the client accepts, so each test changes just the field
// it is about and any failure can be put down to that field.
struct HelloSpec {
  uint16_t legacyVersion = 0x0303;
  Bytes random = Bytes(32, 0x11);
  // When false, 32 zero bytes go out in place of the client's id: the right length with the wrong
  // content.
  bool echoSessionId = true;
  uint16_t suite = 0x1301;
  uint16_t supportedVersion = 0x0304;  // 0: no extension
  uint16_t keyShareGroup = 23;         // 0: none; HRR: the group asked for
  Bytes keyShare;                      // empty: a fresh valid point
  Bytes cookie;
  // Leaves out the whole block with its length field, as hellos older than extensions do. Setting
  // the fields above to 0 still sends an empty block.
  bool noExtensions = false;
  // Bodies are sent as given, with just the type and the outer length added, so malformed or
  // forbidden extensions can be written too.
  std::vector<std::pair<uint16_t, Bytes>> more;  // further extensions, after the others
};

// A ServerHello (or HelloRetryRequest, when profile.random is the HRR value) record.
Bytes serverHello(const HelloSpec& s, const Bytes& clientHelloRecord) {
  // Nothing but the random decides this, so a test gets a HelloRetryRequest by setting that one
  // field.
  bool hrr = s.random == kHrrRandom;
  tls::Writer w;
  w.u8(tls::kServerHello);
  {
    // The 3-byte length covers what is written while msg is in scope. The surrounding braces end
    // that scope before take() collects the bytes; the inner Prefixed objects work the same way
    // for their 2-byte lengths.
    tls::Prefixed msg(w, 3);
    w.u16(s.legacyVersion);
    w.bytes(s.random);
    w.vec8(s.echoSessionId ? sessionIdOf(clientHelloRecord) : Bytes(32, 0));
    w.u16(s.suite);
    w.u8(0);
    if (!s.noExtensions) {
      tls::Prefixed exts(w, 2);
      if (s.supportedVersion) {
        w.u16(tls::kExtSupportedVersions);
        tls::Prefixed e(w, 2);
        w.u16(s.supportedVersion);
      }
      if (s.keyShareGroup) {
        w.u16(tls::kExtKeyShare);
        tls::Prefixed e(w, 2);
        w.u16(s.keyShareGroup);
        // A HelloRetryRequest names just the group it wants, while a ServerHello adds its public
        // point.
        if (!hrr) {
          Bytes point = s.keyShare;
          // The private half is dropped at once. The point passes the client's checks, but no
          // script can derive the handshake keys and send encrypted records after it.
          if (point.empty()) point = tls::EcdhKey::generate(s.keyShareGroup).value->publicKey();
          w.vec16(point);
        }
      }
      if (!s.cookie.empty()) {
        w.u16(tls::kExtCookie);
        tls::Prefixed e(w, 2);
        // The cookie has a length of its own inside the extension's length, so an n-byte cookie
        // adds n + 6 bytes to the block: type, extension length, cookie length, cookie.
        w.vec16(s.cookie);
      }
      for (const auto& [type, body] : s.more) {
        w.u16(type);
        w.vec16(body);
      }
    }
  }
  // Handshake records of at most 16384 bytes: a long cookie spans several.
  Bytes body = w.take(), rec;
  // Example: with a 65500-byte cookie and no key share the message is 65588 bytes, which gives
  // four records of 16384 bytes and a fifth of 52.
  for (size_t off = 0; off < body.size(); off += 16384) {
    size_t n = std::min<size_t>(16384, body.size() - off);
    // The record header: content type, version 0x0303 and the length of this piece, high byte
    // first.
    rec.insert(rec.end(), {tls::kHandshake, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)});
    rec.insert(rec.end(), body.begin() + off, body.begin() + off + n);
  }
  return rec;
}

// The CA pool stays empty because no script here gets as far as sending a certificate. rec may be
// null, which runs the handshake without an observer.
std::shared_ptr<tls::Config> scriptConfig(const TraceRecorder* rec) {
  auto config = std::make_shared<tls::Config>(tls::defaultConfig());
  config->rootCAs = std::make_shared<tls::CertPool>();
  config->serverName = "127.0.0.1";
  config->observer = rec;
  return config;
}

// Runs one handshake against the script and returns its error. The connection is closed before the
// join, so a script still reading from the client sees the end of the stream and does not have to
// sit out its wait.
platform::Error handshakeAgainst(ScriptedPeer& peer, std::shared_ptr<tls::Config> config) {
  int fd = testsupport::connectLoopback(peer.port());
  auto conn = tls::Conn::client(fd, config);
  conn->setDeadline(tls::Conn::Clock::now() + 10s);
  platform::Error err = conn->handshake();
  (void)conn->close();
  // Scripts write into variables of the test from the peer's thread. Joining here means those are
  // complete and can be read without a race once this function returns.
  peer.join();
  return err;
}

// An unencrypted fatal alert as a whole record: type, version, length 2, level 2, description. The
// version is 0x0301 in the cases that fail before a version is accepted and 0x0303 afterwards.
Bytes plainAlert(uint16_t version, uint8_t description) {
  return {tls::kAlert, uint8_t(version >> 8), uint8_t(version), 0, 2, 2, description};
}

// A search rather than a comparison, because other records, such as the dummy ChangeCipherSpec,
// may stand before the alert.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The trace of a handshake that has settled on TLS 1.3 but has not begun step 1. Cases that end
// here were refused by the checks on the hello as a whole.
const std::vector<std::string> kUpToEntry = {"helloBuilt ", "versionAccepted 0304", "tls13Entry"};
// Takes its first argument by value, so the shared constant is copied and stays unchanged.
std::vector<std::string> upTo(std::vector<std::string> v, std::vector<std::string> more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// One row of the failure table: what the server does, which trace lines must result, which alert
// must be on the wire and what the error must mention.
struct FailureCase {
  std::string name;
  // Runs on the peer's thread with the client's first hello record. A script that wants its alert
  // checked has to store what it reads afterwards in received.
  std::function<void(int fd, const Bytes& hello, Bytes& received)> script;
  std::vector<std::string> events;  // names(): messages cut off
  Bytes alertOnWire;                // empty: not checked
  std::string errorHas;
};

class ScriptedFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ScriptedFailure, TracesAndAlertsAsTheTablesSay) {
  const FailureCase& c = GetParam();
  // Declared before the peer because the script writes to it by reference. It is read after
  // handshakeAgainst has joined that thread.
  Bytes received;
  ScriptedPeer peer([&](int fd, const Bytes& hello) { c.script(fd, hello, received); });
  TraceRecorder rec;
  platform::Error err = handshakeAgainst(peer, scriptConfig(&rec));
  ASSERT_TRUE(err);
  EXPECT_EQ(rec.names(), c.events) << rec.joined() << err.message();
  // The step error line carries the very error the handshake returns.
  auto failures = rec.eventsStartingWith("stepFailure");
  // Failures before step 1 leave no stepFailure line, and then there is nothing to compare.
  if (!failures.empty()) {
    // Cuts the step's name off the full line. "stepFailure 1" has 13 characters and the ": " after
    // it two more, so the message starts at offset 15.
    EXPECT_EQ(failures.back().substr(rec.names().back().size() + 2), err.message());
  }
  if (!c.alertOnWire.empty()) {
    EXPECT_TRUE(contains(received, c.alertOnWire)) << err.message();
  }
  EXPECT_NE(err.message().find(c.errorHas), std::string::npos) << err.message();
}

// Makes a script that answers with one hello and then collects what the client sends. The profile
// is captured by value, since the script runs long after the expression that built it is gone.
auto sendHello(HelloSpec profile) {
  return [profile](int fd, const Bytes& hello, Bytes& received) {
    sendAll(fd, serverHello(profile, hello));
    received = drain(fd);
  };
}

// A hello that selects TLS 1.2: without supported_versions the legacy version counts. The tail
// must be 8 bytes long, as it is copied to the last 8 bytes of the random, where TLS 1.3 puts its
// downgrade marker; a longer one would run past the end.
HelloSpec withRandomTail(Bytes tail) {
  HelloSpec s;
  s.legacyVersion = 0x0303;
  s.supportedVersion = 0;
  s.keyShareGroup = 0;
  s.suite = 0xc02f;
  std::copy(tail.begin(), tail.end(), s.random.end() - 8);
  return s;
}

// The expected trace shows how far each case gets. With helloBuilt alone, the reply was refused
// before a version was accepted and a checked alert has version 0x0301. The entries ending at
// kUpToEntry fail on the hello as a whole, and the rest name the step that refuses it.
INSTANTIATE_TEST_SUITE_P(Tls13, ScriptedFailure,
                         testing::Values(FailureCase{"ClosesAfterServerHello",
                                                     [](int fd, const Bytes& hello, Bytes&) {
                                                       // The hello is valid and the script returns right
                                                       // after it, so steps 1 to 3 pass and the client
                                                       // meets the end of the stream in step 4, where it
                                                       // waits for the next message.
                                                       sendAll(fd, serverHello(HelloSpec{}, hello));
                                                     },
                                                     upTo(kUpToEntry, {"stepStart 1", "stepStart 2",
                                                                       "stepStart 3", "stepStart 4",
                                                                       "stepFailure 4"}),
                                                     {},
                                                     "EOF"},
                                         FailureCase{"AnswersSsl30",
                                                     sendHello([] {
                                                       HelloSpec s;
                                                       s.legacyVersion = 0x0300;
                                                       // With no extension block there is no
                                                       // supported_versions, so the legacy field alone
                                                       // names the version.
                                                       s.noExtensions = true;
                                                       s.suite = 0x002f;
                                                       return s;
                                                     }()),
                                                     {"helloBuilt "},
                                                     plainAlert(0x0301, tls::kProtocolVersion),
                                                     "SSL 3.0"},
                                         FailureCase{
                                             "DowngradeMarkerInTls12Random",
                                             sendHello(withRandomTail({0x44, 0x4f, 0x57, 0x4e, 0x47,
                                                                       0x52, 0x44, 0x01})),
                                             {"helloBuilt ", "versionAccepted 0303"},
                                             plainAlert(0x0303, tls::kIllegalParameter),
                                             "downgrade"},
                                         FailureCase{"SessionIdNotEchoed", sendHello([] {
                                                       HelloSpec s;
                                                       // Sends zeros where the client's session id should
                                                       // come back. TLS 1.3 requires the exact echo even
                                                       // though the id has no other use there.
                                                       s.echoSessionId = false;
                                                       return s;
                                                     }()),
                                                     kUpToEntry,
                                                     plainAlert(0x0303, tls::kIllegalParameter),
                                                     "legacy_session_id"},
                                         FailureCase{"SuiteNotOffered", sendHello([] {
                                                       HelloSpec s;
                                                       // A TLS 1.2 suite in a hello whose
                                                       // supported_versions selects TLS 1.3, so it cannot
                                                       // be chosen here.
                                                       s.suite = 0xc02f;
                                                       return s;
                                                     }()),
                                                     kUpToEntry,
                                                     plainAlert(0x0303, tls::kIllegalParameter),
                                                     "cipher suite"},
                                         FailureCase{
                                             "KeyShareForAnotherGroup", sendHello([] {
                                               HelloSpec s;
                                               // The client sent a share for group 23. serverHello
                                               // generates a proper point for group 24, so the
                                               // group is the one thing wrong with this share.
                                               s.keyShareGroup = 24;
                                               return s;
                                             }()),
                                             upTo(kUpToEntry, {"stepStart 1", "stepFailure 1"}),
                                             plainAlert(0x0303, tls::kIllegalParameter),
                                             "group 24"},
                                         FailureCase{
                                             "CookieInServerHello", sendHello([] {
                                               HelloSpec s;
                                               // A cookie belongs in a HelloRetryRequest. The
                                               // client has not offered one at this point, hence
                                               // unsupported_extension.
                                               s.cookie = {1, 2, 3};
                                               return s;
                                             }()),
                                             upTo(kUpToEntry, {"stepStart 1", "stepFailure 1"}),
                                             plainAlert(0x0303, tls::kUnsupportedExtension),
                                             "cookie"},
                                         // RFC 8446 4.2: an extension the client did not offer is
                                         // unsupported_extension (the HelloRetryRequest's cookie
                                         // excepted); one it offered that the message may not carry
                                         // is illegal_parameter.
                                         FailureCase{"UnofferedExtensionInServerHello",
                                                     sendHello([] {
                                                       HelloSpec s;
                                                       // An empty early_data extension. It is refused
                                                       // before step 1, so the trace ends at the entry.
                                                       s.more = {{tls::kExtEarlyData, {}}};
                                                       return s;
                                                     }()),
                                                     kUpToEntry,
                                                     plainAlert(0x0303, tls::kUnsupportedExtension),
                                                     "tls: the server's ServerHello carries "
                                                     "extension early_data (0x002a), which "
                                                     "the client did not offer"},
                                         FailureCase{
                                             "OfferedEcPointFormatsInServerHello", sendHello([] {
                                               HelloSpec s;
                                               // The body is a well-formed list holding the
                                               // uncompressed format, and the client did offer this
                                               // extension. What is refused is its place in a TLS
                                               // 1.3 ServerHello, so the alert is
                                               // illegal_parameter.
                                               s.more = {{tls::kExtEcPointFormats, {1, 0}}};
                                               return s;
                                             }()),
                                             kUpToEntry, plainAlert(0x0303, tls::kIllegalParameter),
                                             "ec_point_formats (0x000b), which TLS 1.3 does not "
                                             "allow there"},
                                         FailureCase{
                                             "PreSharedKeyNeverOffered", sendHello([] {
                                               HelloSpec s;
                                               // Unlike the unoffered early_data above, this one
                                               // passes the general extension check and is refused
                                               // by step 1, so the trace goes two lines further.
                                               s.more = {{tls::kExtPreSharedKey, {0, 0}}};
                                               return s;
                                             }()),
                                             upTo(kUpToEntry, {"stepStart 1", "stepFailure 1"}),
                                             plainAlert(0x0303, tls::kUnsupportedExtension),
                                             "pre_shared_key (0x0029), which the client did not "
                                             "offer"},
                                         FailureCase{"UnofferedExtensionInHelloRetryRequest",
                                                     sendHello([] {
                                                       HelloSpec s;
                                                       s.random = kHrrRandom;
                                                       s.keyShareGroup = 24;
                                                       s.cookie = {7};  // allowed unasked
                                                       // The cookie beside it is accepted, so the error
                                                       // must name this extension and not the cookie.
                                                       s.more = {{15, {1}}};
                                                       return s;
                                                     }()),
                                                     kUpToEntry,
                                                     plainAlert(0x0303, tls::kUnsupportedExtension),
                                                     "tls: the server's HelloRetryRequest carries "
                                                     "extension heartbeat (0x000f), "
                                                     "which the client did not offer"},
                                         // The second ClientHello offers the cookie back, but a
                                         // ServerHello may not carry one.
                                         FailureCase{
                                             "CookieInServerHelloAfterRetry",
                                             [](int fd, const Bytes& hello, Bytes& received) {
                                               HelloSpec hrr;
                                               hrr.random = kHrrRandom;
                                               // No group is named, so the cookie is the one thing
                                               // this request asks the client to change.
                                               hrr.keyShareGroup = 0;
                                               hrr.cookie = {7};
                                               sendAll(fd, serverHello(hrr, hello));
                                               // The client sends its dummy ChangeCipherSpec ahead
                                               // of the second hello. It has to be read first, or
                                               // it would be taken for the hello.
                                               Bytes ccs = readRecordFrom(fd);
                                               Bytes second = readRecordFrom(fd);
                                               // An empty record means the client gave up instead
                                               // of answering. The script stops, and the checks on
                                               // the trace report it.
                                               if (second.empty()) return;
                                               HelloSpec sh;
                                               sh.cookie = {7};
                                               // Built from the second hello, whose session id it
                                               // must echo. The client has now sent a cookie
                                               // itself, so the alert is illegal_parameter and not
                                               // unsupported_extension as in CookieInServerHello.
                                               sendAll(fd, serverHello(sh, second));
                                               received = drain(fd);
                                             },
                                             upTo(kUpToEntry, {"stepStart 1", "stepFailure 1"}),
                                             plainAlert(0x0303, tls::kIllegalParameter),
                                             "ServerHello carries extension cookie (0x002c), which "
                                             "TLS 1.3 does not allow "
                                             "there"},
                                         FailureCase{
                                             "KeyShareNotOnTheCurve", sendHello([] {
                                               HelloSpec s;
                                               // 65 bytes is the right length for P-256 and 0x04
                                               // the right first byte for an uncompressed point, so
                                               // the share looks well-formed. The coordinates do
                                               // not satisfy the curve equation, which comes to
                                               // light when the key is used in step 3.
                                               s.keyShare = Bytes(65, 0x04);
                                               return s;
                                             }()),
                                             upTo(kUpToEntry, {"stepStart 1", "stepStart 2",
                                                               "stepStart 3", "stepFailure 3"}),
                                             // queued records go out with the alert: the dummy CCS,
                                             // then the alert
                                             Bytes{20, 3, 3, 0, 1, 1, 21, 3, 3, 0, 2, 2,
                                                   tls::kIllegalParameter},
                                             "key share"},
                                         FailureCase{
                                             "SecondHelloRetryRequest",
                                             [](int fd, const Bytes& hello, Bytes& received) {
                                               HelloSpec hrr;
                                               hrr.random = kHrrRandom;
                                               hrr.keyShareGroup = 24;
                                               sendAll(fd, serverHello(hrr, hello));
                                               Bytes ccs = readRecordFrom(fd);
                                               Bytes second = readRecordFrom(fd);
                                               if (second.empty()) return;
                                               // The second request is not a mere repeat, as it
                                               // brings a cookie the first one lacked. It must
                                               // still be refused, because one handshake allows a
                                               // single HelloRetryRequest.
                                               hrr.cookie = {9};
                                               sendAll(fd, serverHello(hrr, second));
                                               // The records the client sent after its first hello
                                               // are kept, except the second hello itself, so the
                                               // alert can be found among them.
                                               received = ccs;
                                               Bytes rest = drain(fd);
                                               received.insert(received.end(), rest.begin(),
                                                               rest.end());
                                             },
                                             // Refused by step 1, whose check it is.
                                             upTo(kUpToEntry, {"stepStart 1", "stepFailure 1"}),
                                             plainAlert(0x0303, tls::kUnexpectedMessage),
                                             "second HelloRetryRequest"},
                                         // RFC 8446 4.2.2 allows the cookie, but echoed it
                                         // overflows the second ClientHello's 16-bit extension
                                         // block: the exchange fails, no step runs.
                                         FailureCase{"HelloRetryCookieTooLongToEcho",
                                                     [](int fd, const Bytes& hello,
                                                        Bytes& received) {
                                                       HelloSpec hrr;
                                                       hrr.random = kHrrRandom;
                                                       hrr.keyShareGroup = 0;
                                                       // This fits into the HelloRetryRequest's own block
                                                       // but not into the reply. Echoed, the cookie takes
                                                       // 65506 bytes and leaves 29 of the 65535, while the
                                                       // key share extension alone needs 75.
                                                       hrr.cookie = Bytes(65500, 0xc0);
                                                       sendAll(fd, serverHello(hrr, hello));
                                                       received = drain(fd);
                                                     },
                                                     kUpToEntry,
                                                     // the dummy ChangeCipherSpec, then the alert
                                                     Bytes{20, 3, 3, 0,
                                                           1, 1, 21, 3, 3, 0, 2, 2, tls::kIllegalParameter},
                                                     "tls: the server's HelloRetryRequest carries "
                                                     "a cookie of 65500 bytes, too "
                                                     "long to echo in the second ClientHello: the "
                                                     "ClientHello's extension block "
                                                     "would take "},
                                         // The limits on what a server may make the client hold or
                                         // skip.
                                         FailureCase{"HandshakeMessageOverTheLimit",
                                                     [](int fd, const Bytes&, Bytes& received) {
                                                       // One byte over the limit: 262145 is 0x040001, so
                                                       // the three length bytes sent below are 4, 0 and 1.
                                                       size_t n =
                                                           platform::kMaxHandshakeMessage + 1;
                                                       // Just the 4-byte message header goes out. The
                                                       // client has to refuse on the announced length,
                                                       // without waiting for a body or setting memory aside
                                                       // for it.
                                                       sendAll(
                                                           fd,
                                                           Bytes{22, 3, 3, 0, 4, tls::kServerHello,
                                                                 uint8_t(n >> 16), uint8_t(n >> 8),
                                                                 uint8_t(n)});
                                                       received = drain(fd);
                                                     },
                                                     {"helloBuilt "},
                                                     plainAlert(0x0301, tls::kUnexpectedMessage),
                                                     "handshake message of 262145 bytes, more than "
                                                     "this client accepts"},
                                         FailureCase{"WarningAlertsWithoutEnd",
                                                     [](int fd, const Bytes&, Bytes& received) {
                                                       // The <= sends one alert more than the client
                                                       // tolerates. Level 1 makes each a warning, which it
                                                       // skips until the count runs over.
                                                       for (int i = 0;
                                                            i <= platform::kMaxIgnoredRecordsInARow;
                                                            ++i)
                                                         sendAll(fd, Bytes{21, 3, 3, 0, 2, 1,
                                                                           tls::kUserCanceled});
                                                       received = drain(fd);
                                                     },
                                                     {"helloBuilt "},
                                                     plainAlert(0x0301, tls::kUnexpectedMessage),
                                                     "too many empty or warning records in a row"},
                                         FailureCase{"FirstMessageNotServerHello",
                                                     [](int fd, const Bytes&, Bytes& received) {
                                                       // A Certificate message with an empty body: the
                                                       // framing is valid, so the message type alone is
                                                       // what the client can object to.
                                                       sendAll(fd,
                                                               Bytes{22, 3, 3, 0, 4,
                                                                     tls::kCertificate, 0, 0, 0});
                                                       received = drain(fd);
                                                     },
                                                     {"helloBuilt "},
                                                     plainAlert(0x0301, tls::kUnexpectedMessage),
                                                     "expected a ServerHello"},
                                         FailureCase{"NotTlsAtAll",
                                                     [](int fd, const Bytes&, Bytes&) {
                                                       // Plain text where a record header is expected. No
                                                       // alert is checked; the error has to suggest that
                                                       // the port may not speak TLS.
                                                       sendAll(
                                                           fd,
                                                           platform::toBytes(
                                                               "HTTP/1.1 400 Bad Request\r\n\r\n"));
                                                     },
                                                     {"helloBuilt "},
                                                     {},
                                                     "may not speak TLS"}),
                         [](const auto& info) { return info.param.name; });

// close() from a second thread must wake a handshake that is blocked in a read. No deadline is
// set, so a timeout cannot end it instead.
TEST(Tls13Scripted, ServerThatNeverAnswersFailsAtOnceWhenClosedFromAnotherThread) {
  std::atomic<bool> release{false};
  ScriptedPeer peer([&](int, const Bytes&) {
    // Keeps the connection open and silent for up to about two seconds. The bound lets the peer's
    // thread end even if release is never set.
    for (int i = 0; i < 200 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
  });
  TraceRecorder rec;
  int fd = testsupport::connectLoopback(peer.port());
  auto conn = tls::Conn::client(fd, scriptConfig(&rec));
  platform::Error err;
  // err is captured by reference and written by this thread, so it must not be read before the
  // join below.
  std::thread hs([conn, &err] { err = conn->handshake(); });  // the thread keeps conn alive
  // Gives the handshake time to send its hello and block while waiting for the reply.
  std::this_thread::sleep_for(300ms);
  auto closedAt = std::chrono::steady_clock::now();
  (void)conn->close();
  hs.join();
  // One second is well below the two for which the server stays silent, so the handshake ended
  // because of close() and not because the peer hung up.
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 1s);
  release = true;
  peer.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(rec.names(), std::vector<std::string>{"helloBuilt "});
}

TEST(Tls13Scripted, ReadDeadlineEndsASilentHandshake) {
  // The server holds the connection open for much longer than the client's 200 ms, so the deadline
  // is what ends the handshake.
  ScriptedPeer peer([](int fd, const Bytes&) { drain(fd, 3000ms); });
  int fd = testsupport::connectLoopback(peer.port());
  auto conn = tls::Conn::client(fd, scriptConfig(nullptr));
  conn->setDeadline(tls::Conn::Clock::now() + 200ms);
  platform::Error err = conn->handshake();
  ASSERT_TRUE(err);
  // Tells a timeout from the end-of-stream error that a closing server would cause.
  EXPECT_TRUE(tls::isTimeout(err)) << err.message();
  (void)conn->close();  // sends nothing: the handshake did not complete
  peer.join();
}

// --- the ClientHello, field by field ---

std::map<uint16_t, Bytes> extensionsOf(const Bytes& rec) {
  // Skips the fixed part of the hello, 43 bytes, and starts at the session id's length byte. The
  // input must be a well-formed hello in a single record, since the results of the reads are not
  // checked.
  tls::Reader r(platform::ByteView(rec).subspan(5 + 4 + 2 + 32));
  tls::Reader sid, suites, comp, exts;
  // The fields have no tags, so they have to be read in wire order even though just the last one
  // is used.
  r.prefixed8(sid);
  r.prefixed16(suites);
  r.prefixed8(comp);
  r.prefixed16(exts);
  std::map<uint16_t, Bytes> out;
  while (!exts.empty()) {
    uint16_t type;
    Bytes body;
    exts.u16(type);
    exts.vec16(body);
    // A type that occurs twice would keep its last body, so the map's size is the number of
    // different types.
    out[type] = body;
  }
  return out;
}

// The script does nothing, so the handshake is bound to fail and its error is ignored. What
// matters is the first record, which the peer has kept.
Bytes captureHello(std::shared_ptr<tls::Config> config) {
  ScriptedPeer peer([](int, const Bytes&) {});
  int fd = testsupport::connectLoopback(peer.port());
  auto conn = tls::Conn::client(fd, config);
  conn->setDeadline(tls::Conn::Clock::now() + 5s);
  (void)conn->handshake();
  (void)conn->close();
  return peer.hello();
}

// Deterministic "random": each call fills its buffer from a counter.
std::function<platform::Error(std::span<uint8_t>)> countingRandom() {
  // Shared, so that copies of the returned function go on counting from one place. The counter is
  // a single byte and returns to 0 after 255.
  auto next = std::make_shared<uint8_t>(0);
  return [next](std::span<uint8_t> out) {
    for (auto& b : out) b = (*next)++;
    return platform::Error();
  };
}

// Encodes a list as TLS does, with the length in bytes and not in entries. u16s({23, 24, 25}, 2)
// gives 0, 6, 0, 23, 0, 24, 0, 25. A one-byte length has room for at most 127 values.
Bytes u16s(std::initializer_list<uint16_t> v, int lengthBytes) {
  Bytes out;
  size_t n = v.size() * 2;
  if (lengthBytes == 2) out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  for (uint16_t x : v) {
    out.push_back(uint8_t(x >> 8));
    out.push_back(uint8_t(x));
  }
  return out;
}

// Compares the hello with fixed bytes, using a predictable random source so that the random and
// the session id can be checked as well.
TEST(ClientHello, CarriesExactlyTheFieldsOfTheTable) {
  TraceRecorder rec;
  auto config = scriptConfig(&rec);
  // The final dot marks a fully qualified name and must be gone from both the server_name
  // extension and the trace line.
  config->serverName = "localhost.";
  config->random = countingRandom();
  config->cipherSuites = tls::defaultCipherSuites(true);
  config->tls13CipherSuites = tls::defaultTls13CipherSuites(true);
  Bytes rec0 = captureHello(config);
  // Guards the fixed offsets used below.
  ASSERT_GT(rec0.size(), 100u);
  EXPECT_EQ(Bytes(rec0.begin(), rec0.begin() + 3), (Bytes{22, 3, 1}));  // record version 0x0301
  EXPECT_EQ(rec0[5], tls::kClientHello);
  // The version inside the hello stays at 0x0303 for TLS 1.3; the real offer is in
  // supported_versions.
  EXPECT_EQ(Bytes(rec0.begin() + 9, rec0.begin() + 11), (Bytes{3, 3}));
  Bytes random(rec0.begin() + 11, rec0.begin() + 43);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(random[i], i);
  EXPECT_EQ(rec0[43], 32);
  Bytes sid = sessionIdOf(rec0);
  // The counter goes on from where the random stopped at 31, so this also fixes the order in which
  // the two are drawn.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sid[i], 32 + i);

  // The last 33 bytes are the session id with its length byte, which leaves the reader at the
  // cipher suites, offset 76.
  tls::Reader r(platform::ByteView(rec0).subspan(5 + 4 + 2 + 32 + 33));
  tls::Reader suites;
  Bytes comp;
  ASSERT_TRUE(r.prefixed16(suites));
  std::vector<uint16_t> offered;
  // u16 returns false once the list is used up, which ends the loop.
  for (uint16_t s; suites.u16(s);) offered.push_back(s);
  // Order counts as well as content, since the list states the client's preference. The TLS 1.3
  // suites stand after the older ones.
  std::vector<uint16_t> want = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc009,
                                0xc013, 0xc00a, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035,
                                0xc012, 0x000a, 0x1301, 0x1302, 0x1303};
  EXPECT_EQ(offered, want);
  ASSERT_TRUE(r.vec8(comp));
  EXPECT_EQ(comp, Bytes{0});

  auto ext = extensionsOf(rec0);
  // 12 is the length of the name list: one type byte, two length bytes and the 9 letters of
  // "localhost". The third byte, 0, is the type for a host name.
  Bytes sni = {0, 12, 0, 0, 9};
  for (char ch : std::string("localhost")) sni.push_back(uint8_t(ch));
  EXPECT_EQ(ext[tls::kExtServerName], sni);
  // Status type 1 is OCSP, followed by two empty lists with 16-bit lengths, for responder ids and
  // request extensions.
  EXPECT_EQ(ext[tls::kExtStatusRequest], (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(ext[tls::kExtSupportedGroups], u16s({23, 24, 25}, 2));
  EXPECT_EQ(ext[tls::kExtEcPointFormats], (Bytes{1, 0}));
  EXPECT_EQ(ext[tls::kExtSignatureAlgorithms],
            u16s({0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0503, 0x0603,
                  0x0201, 0x0203},
                 2));
  // The single byte is the zero length of an empty renegotiated_connection, as a first handshake
  // sends it.
  EXPECT_EQ(ext[tls::kExtRenegotiationInfo], Bytes{0});
  // Presence is checked with count first, because operator[] would create a missing entry and the
  // test for an empty body would then pass.
  ASSERT_TRUE(ext.count(tls::kExtSct));
  EXPECT_TRUE(ext[tls::kExtSct].empty());
  EXPECT_EQ(ext[tls::kExtSupportedVersions], u16s({0x0304, 0x0303, 0x0302, 0x0301}, 1));
  const Bytes& ks = ext[tls::kExtKeyShare];
  // 71 bytes: the list's length, the group and the key's length at two bytes each, then the
  // 65-byte P-256 point. The list length in the next check is 69, as it does not count itself.
  ASSERT_EQ(ks.size(), 2u + 2 + 2 + 65);
  EXPECT_EQ(Bytes(ks.begin(), ks.begin() + 6), (Bytes{0, 69, 0, 23, 0, 65}));
  EXPECT_EQ(ks[6], 4);  // uncompressed point
  // count() instead of operator[] here as well, since a lookup that inserted entries would spoil
  // the size check below.
  for (uint16_t absent :
       {tls::kExtSessionTicket, tls::kExtPreSharedKey, tls::kExtPskKeyExchangeModes,
        tls::kExtEarlyData, tls::kExtAlpn, tls::kExtCookie})
    EXPECT_FALSE(ext.count(absent)) << absent;
  // The nine extensions checked one by one above, so an additional one fails the test even if
  // nobody thought to list it as absent.
  EXPECT_EQ(ext.size(), 9u);
  EXPECT_EQ(rec.names().front(), "helloBuilt localhost");
}

// Address literals, with or without brackets or a zone, must not appear in server_name. A DNS name
// is sent without its trailing dots, however many there are.
TEST(ClientHello, ServerNameRuleForAddressLiterals) {
  struct Case {
    std::string configured, sent;
  } cases[] = {{"127.0.0.1", ""},
               {"[::1]", ""},
               {"::1", ""},
               {"fe80::1%eth0", ""},
               {"example.test..", "example.test"}};
  for (const auto& c : cases) {
    TraceRecorder rec;
    auto config = scriptConfig(&rec);
    config->serverName = c.configured;
    auto ext = extensionsOf(captureHello(config));
    // An address has to leave the extension out altogether; an empty one would still be counted.
    EXPECT_EQ(ext.count(tls::kExtServerName), c.sent.empty() ? 0u : 1u) << c.configured;
    EXPECT_EQ(rec.names().front(), "helloBuilt " + c.sent) << c.configured;
  }
}

// Both names are refused while the hello is being built. The trace line comes after a successful
// build, so the recorder must stay empty and the server must not receive a byte.
TEST(ClientHello, AHelloThatCannotBeBuiltSendsNothingAndTracesNothing) {
  struct Case {
    std::string serverName, error;
  } cases[] = {
      {"",  // what an endpoint address like ":11994" gives
       "tls: no server name to check the server's certificate against: the address names "
       "no host (give host:port, e.g. 127.0.0.1:11994)"},
      {std::string(70000, 'a'),
       "tls: the ClientHello cannot be built: the host name in server_name would take 70000 "
       "bytes, more than its 16-bit length field allows (65535)"},
  };
  for (const Case& c : cases) {
    TraceRecorder rec;
    auto config = scriptConfig(&rec);
    config->serverName = c.serverName;
    // The connection is made by hand because captureHello throws the handshake's error away, and
    // the exact message is checked here.
    ScriptedPeer peer([](int, const Bytes&) {});
    int fd = testsupport::connectLoopback(peer.port());
    auto conn = tls::Conn::client(fd, config);
    conn->setDeadline(tls::Conn::Clock::now() + 5s);
    platform::Error err = conn->handshake();
    (void)conn->close();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(rec.names().empty()) << rec.joined();
    EXPECT_TRUE(peer.hello().empty());
  }
}

// RFC 8446 4.1.2: the second ClientHello is the first with the cookie added and,
// when the server asked for another group, a key share in that group.
TEST(ClientHello, SecondHelloEchoesALongCookieExactly) {
  Bytes cookie(4096);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats. A shifted or
  // shortened echo would not compare equal.
  for (size_t i = 0; i < cookie.size(); ++i) cookie[i] = uint8_t(i * 7);
  // Group 0 sends a request with the cookie alone, so the key share must stay as it was. Group 24
  // also asks for a new share.
  for (uint16_t group : {0, 24}) {
    Bytes second;
    ScriptedPeer peer([&](int fd, const Bytes& hello) {
      HelloSpec hrr;
      hrr.random = kHrrRandom;
      hrr.keyShareGroup = group;
      hrr.cookie = cookie;
      sendAll(fd, serverHello(hrr, hello));
      Bytes ccs = readRecordFrom(fd);
      // This is the second hello, after the ChangeCipherSpec before it has been taken off the
      // stream. The variable is written on the peer's thread, which handshakeAgainst joins before
      // the checks read it.
      second = readRecordFrom(fd);
    });
    TraceRecorder rec;
    // An error is expected: the script ends without answering the second hello.
    ASSERT_TRUE(handshakeAgainst(peer, scriptConfig(&rec)));
    const Bytes& first = peer.hello();
    // Shows that the cookie can have fitted in and that the offsets below exist.
    ASSERT_GT(second.size(), cookie.size()) << group;
    EXPECT_EQ(second[5], tls::kClientHello);
    EXPECT_EQ(Bytes(second.begin() + 11, second.begin() + 43),
              Bytes(first.begin() + 11, first.begin() + 43));  // the same random
    EXPECT_EQ(sessionIdOf(second), sessionIdOf(first));
    auto before = extensionsOf(first), after = extensionsOf(second);
    // The extension's body is the cookie with its own 2-byte length, here 16 and 0 for 4096.
    Bytes echoed = {uint8_t(cookie.size() >> 8), uint8_t(cookie.size())};
    echoed.insert(echoed.end(), cookie.begin(), cookie.end());
    EXPECT_EQ(after[tls::kExtCookie], echoed) << group;
    after.erase(tls::kExtCookie);
    // A reference into the map, so its checks have to come before the entry is erased below.
    const Bytes& share = after[tls::kExtKeyShare];
    if (group == 0) {
      EXPECT_EQ(share, before[tls::kExtKeyShare]);
    } else {
      ASSERT_GE(share.size(), 6u);
      // An uncompressed P-384 point is 1 + 48 + 48 = 97 bytes, and with group and length the entry
      // is 101. As 101 is also the whole list's length, the new share has replaced the old one and
      // does not stand beside it.
      EXPECT_EQ(Bytes(share.begin(), share.begin() + 6), (Bytes{0, 101, 0, 24, 0, 97}));
    }
    after.erase(tls::kExtKeyShare);
    before.erase(tls::kExtKeyShare);
    // With the two permitted changes taken out, the remaining extensions must match in type and
    // content.
    EXPECT_EQ(after, before) << group;
  }
}

// Observing must not alter what goes on the wire. Each config gets a counter of its own, so both
// hellos start from the same random bytes.
TEST(ClientHello, SameBytesWithAndWithoutAnObserver) {
  TraceRecorder rec;
  auto a = scriptConfig(&rec);
  a->random = countingRandom();
  auto b = scriptConfig(nullptr);
  b->random = countingRandom();
  Bytes ha = captureHello(a), hb = captureHello(b);
  ASSERT_EQ(ha.size(), hb.size());
  // Zeroes the public point, the one part that the counting source does not make repeatable. The
  // marker is the group, 23, and the point's length, 65, which stand right before it.
  auto mask = [](Bytes& h) {
    const Bytes marker = {0, 23, 0, 65};
    auto it = std::search(h.begin(), h.end(), marker.begin(), marker.end());
    // ASSERT works here because the lambda returns nothing. It leaves the lambda and not the test,
    // but the failure is recorded.
    ASSERT_NE(it, h.end());
    std::fill(it + 4, it + 4 + 65, 0);
  };
  mask(ha);
  mask(hb);
  EXPECT_EQ(ha, hb);
  // Shows that the recorder really was active in the first run, without which the comparison would
  // prove nothing.
  EXPECT_FALSE(rec.events().empty());
}

}  // namespace
