// The TLS 1.3 verdict on the client certificate as a decision alone: what arrives
// after the client's close_notify, in every order a server can produce it, and
// the time, against the answer. No sockets (tls13_server_faults_test.cpp has the
// same orders on a real one).
#include "tls/handshake/tls13/verdict.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tls::TlsVerdict;
using Signal = TlsVerdict::Signal;
using Answer = TlsVerdict::Answer;
using namespace std::chrono_literals;

// A step is one call of take(): a signal, the moment it comes and whether another record has begun
// behind it.
struct Step {
  Signal signal;
  std::chrono::milliseconds at;  // since the wait began
  bool recordBegun = false;      // a record has begun to arrive behind this one
};

// The steps run in order against one TlsVerdict, so an early one can settle the answer for those
// after it: close_notify at 1ms and then an alert at 2ms stays accepted.
struct Case {
  const char* name;
  std::vector<Step> steps;
  Answer answer;  // after the last step
};

// The rows share a wait of 3000ms and a limit of 10000ms. A waitOver at 2000ms leaves notYet and
// one at 3000ms accepts; with a record begun, 3000ms is still notYet and 10000ms is unfinished.
// Time counts for data too: at 1ms it decides nothing, at 3000ms it accepts.
TEST(TlsVerdict, DecidesFromEverySignal) {
  const Case cases[] = {
      {"alert", {{Signal::alert, 5ms}}, Answer::refused},
      {"close_notify", {{Signal::closeNotify, 5ms}}, Answer::accepted},
      {"end of the connection", {{Signal::endOfStream, 5ms}}, Answer::accepted},
      {"reset", {{Signal::reset, 5ms}}, Answer::accepted},
      {"alert, then a reset", {{Signal::alert, 5ms}, {Signal::reset, 6ms}}, Answer::refused},
      {"ticket alone", {{Signal::ticket, 5ms}}, Answer::notYet},
      {"ticket, then the alert", {{Signal::ticket, 5ms}, {Signal::alert, 300ms}}, Answer::refused},
      {"ticket, then close_notify",
       {{Signal::ticket, 5ms}, {Signal::closeNotify, 6ms}},
       Answer::accepted},
      {"ticket, then the wait is over",
       {{Signal::ticket, 5ms}, {Signal::waitOver, 3000ms}},
       Answer::accepted},
      {"0.5-RTT data, then the alert",
       {{Signal::applicationData, 1ms}, {Signal::alert, 50ms}},
       Answer::refused},
      {"data alone", {{Signal::applicationData, 1ms}}, Answer::notYet},
      {"KeyUpdate, then the alert",
       {{Signal::keyUpdate, 1ms}, {Signal::alert, 100ms}},
       Answer::refused},
      {"part of a message, then the alert",
       {{Signal::partOfMessage, 1ms}, {Signal::alert, 100ms}},
       Answer::refused},
      {"the alert after a slow check, within the wait", {{Signal::alert, 1600ms}}, Answer::refused},
      {"silence for the wait", {{Signal::waitOver, 3000ms}}, Answer::accepted},
      {"a deadline that fired early decides nothing", {{Signal::waitOver, 2000ms}}, Answer::notYet},
      {"data until the wait is over", {{Signal::applicationData, 3000ms}}, Answer::accepted},
      {"a record begun when the wait is over is read on",
       {{Signal::waitOver, 3000ms, true}},
       Answer::notYet},
      {"... and decides when it is whole",
       {{Signal::waitOver, 3000ms, true}, {Signal::alert, 6000ms}},
       Answer::refused},
      {"... or is unfinished at the limit",
       {{Signal::waitOver, 3000ms, true}, {Signal::waitOver, 10000ms, true}},
       Answer::unfinished},
      {"a protocol fault", {{Signal::ticket, 1ms}, {Signal::fault, 2ms}}, Answer::failed},
      {"settled: close_notify, then an alert",
       {{Signal::closeNotify, 1ms}, {Signal::alert, 2ms}},
       Answer::accepted},
      {"settled: the alert, then close_notify",
       {{Signal::alert, 1ms}, {Signal::closeNotify, 2ms}},
       Answer::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Times count from a fixed point and no clock is read, so a row that ends at 10000ms does not
    // take ten seconds to run.
    auto start = TlsVerdict::Clock::time_point{} + 1h;
    TlsVerdict v(start, 3000ms, 10000ms);
    Answer got = Answer::notYet;
    // After the loop this holds the last step's answer; the answers on the way there are not
    // compared.
    for (const auto& s : c.steps) got = v.take(s.signal, s.recordBegun, start + s.at);
    EXPECT_EQ(got, c.answer);
    // The stored answer has to agree with what the last take() returned.
    EXPECT_EQ(v.answer(), c.answer);
  }
}

TEST(TlsVerdict, ReadDeadlineIsTheWaitOrForABegunRecordTheLimit) {
  auto start = TlsVerdict::Clock::time_point{} + 1h;
  TlsVerdict v(start, 3000ms, 10000ms);
  // With no record begun, reading stops when the wait ends; a begun record moves the deadline out
  // to the limit, so that its rest can still arrive.
  EXPECT_EQ(v.readUntil(false), start + 3000ms);
  EXPECT_EQ(v.readUntil(true), start + 10000ms);
  // A limit shorter than the wait is the wait.
  TlsVerdict w(start, 3000ms, 1000ms);
  // The limit of 1000ms would fall before the end of the 3000ms wait, so the later of the two
  // holds.
  EXPECT_EQ(w.readUntil(true), start + 3000ms);
}

}  // namespace
