#pragma once
// PEM block decoding (RFC 7468 textual encoding, with RFC 1421 style headers).
// Hand-written because our acceptance rules are stricter than libcrypto's PEM
// readers: the label is taken as written and headers are reported, not obeyed.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "tls/x509/certificate.h"

namespace tls {

struct PemBlock {
  std::string type;                                          // the label after "BEGIN "
  std::vector<std::pair<std::string, std::string>> headers;  // "Name: value" lines, in order
  Bytes contents;                                            // the decoded DER
};

// Decodes the first well-formed block of `input` and advances `input` past it.
// Text outside blocks is ignored and a malformed block is skipped; returns
// nothing (and leaves `input` empty) once no further block exists.
std::optional<PemBlock> pemDecode(ByteView& input);

// Every well-formed block of `input`, in order.
std::vector<PemBlock> pemDecodeAll(ByteView input);

// Adds to `pool` every block whose type is exactly "CERTIFICATE", that has no
// headers and whose contents parse as X.509; every other block is skipped.
// Returns how many blocks counted (a certificate already present still counts).
size_t appendCertsFromPem(CertPool& pool, ByteView input);

}  // namespace tls
