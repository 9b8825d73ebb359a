/*
 * Turns trace callbacks into strings of three shapes, "name", "name value" and "name: message",
 * and appends them to one list in the order the calls arrive. The observer's methods are const, so
 * the list and its mutex are mutable, and a caller may record from one thread while a test reads
 * from another. Queries take a copy of the list through events() and then work without the lock.
 * The text is a contract with the tests, which compare it literally: changing the wording or
 * spacing here breaks their expected sequences.
 */
#pragma once
// A trace observer for tests: every trace-point call becomes one readable event
// string, so a test can compare the whole sequence with what it expects.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tls_trace/trace_points.h"

namespace testsupport {

class TraceRecorder : public trace::Observer {
 public:
  // Two lowercase digits a byte, high half first, with no separator: the bytes 0x0a 0xff give
  // "0aff". It is static so that a test can encode its expected values in the same way.
  static std::string hex(platform::ByteView b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (uint8_t c : b) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }

  // Returns a copy. The mutex isn't recursive, so a method that already holds mu_ must not call
  // this.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Events whose text starts with `prefix`.
  std::vector<std::string> eventsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  // The events with the message part (after ": ") cut off, for sequence comparisons.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Without ": " find returns npos and substr keeps the whole event. "chainUnsupported: reason"
    // becomes "chainUnsupported", while "serverCACount 2" stays as it is.
    for (const auto& e : events()) out.push_back(e.substr(0, e.find(": ")));
    return out;
  }
  // Matches the whole event, value and message included; a bare name finds just those events that
  // carry nothing else.
  bool has(const std::string& event) const {
    for (const auto& e : events())
      if (e == event) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }
  // Each event ends in a newline, the last one too; an empty list gives an empty string.
  std::string joined() const {
    std::string out;
    for (const auto& e : events()) out += e + "\n";
    return out;
  }

  void helloBuilt(std::string_view serverName) const override {
    add("helloBuilt " + std::string(serverName));
  }
  void versionAccepted(uint16_t version) const override {
    char buf[16];
    // Zero-padded to four lowercase digits: 0x0303 is recorded as "0303".
    snprintf(buf, sizeof buf, "%04x", version);
    add(std::string("versionAccepted ") + buf);
  }
  void tls13Entry() const override { add("tls13Entry"); }
  void stepStart(trace::Tls13Step step) const override {
    // The step is written as its enum number, so reordering the enum changes the recorded text.
    add("stepStart " + std::to_string(static_cast<int>(step)));
  }
  void stepFailure(trace::Tls13Step step, const platform::Error& err) const override {
    add("stepFailure " + std::to_string(static_cast<int>(step)) + ": " + err.message());
  }
  void certificateRequestReceived(platform::ByteView message) const override {
    add("certificateRequestReceived " + hex(message));
  }
  void clientFinishedWriteFailure(const platform::Error& err) const override {
    add("clientFinishedWriteFailure: " + err.message());
  }
  void sendClientCertStart() const override { add("sendClientCertStart"); }
  void serverCACount(size_t count) const override { add("serverCACount " + std::to_string(count)); }
  void serverCA(platform::ByteView name) const override { add("serverCA " + hex(name)); }
  void selectSignatureSchemeFailure(const platform::Error& err) const override {
    add("selectSignatureSchemeFailure: " + err.message());
  }
  void signHandshakeFailure(const platform::Error& err) const override {
    add("signHandshakeFailure: " + err.message());
  }
  void certificateVerifyWriteFailure(const platform::Error& err) const override {
    add("certificateVerifyWriteFailure: " + err.message());
  }
  void clientCertificateChains(size_t count) const override {
    add("clientCertificateChains " + std::to_string(count));
  }
  void chainUnsupported(const platform::Error& err) const override {
    add("chainUnsupported: " + err.message());
  }
  void chainChosen() const override { add("chainChosen"); }
  void noAcceptableCAs() const override { add("noAcceptableCAs"); }
  void checkingCertIssuer(platform::ByteView rawIssuer) const override {
    add("checkingCertIssuer " + hex(rawIssuer));
  }
  void acceptableCA(platform::ByteView name) const override { add("acceptableCA " + hex(name)); }
  void tls12FirstMessageRead() const override { add("tls12FirstMessageRead"); }
  void tls12ServerCertificates(size_t count) const override {
    add("tls12ServerCertificates " + std::to_string(count));
  }

 private:
  void add(std::string e) const {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> events_;
};

}  // namespace testsupport
