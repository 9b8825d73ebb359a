// Step 7 of the TLS 1.3 client: the client's Certificate and CertificateVerify
// (RFC 8446 4.4.2, 4.4.3) in answer to a CertificateRequest.
#include <cstdio>

#include "tls/crypto/signature_schemes.h"
#include "tls/handshake/client_auth.h"
#include "tls/handshake/tls13/client.h"

namespace tls {

Error Tls13ClientHandshake::sendClientCertificate() {
  if (!certRequest_) return Error();
  const CertificateRequest13& req = *certRequest_;
  const trace::Observer& trace = ctx_.trace;
  trace.sendClientCertStart();
  trace.serverCACount(req.certificateAuthorities.size());
  for (const Bytes& name : req.certificateAuthorities) trace.serverCA(name);

  ClientCertRecord& record = ctx_.clientCert;
  CertificateRequestInfo& info = record.request;
  info.acceptableCAs = req.certificateAuthorities;
  info.signatureSchemes = req.signatureAlgorithms;
  info.version = kVersionTls13;
  auto chosen = getClientCertificate(ctx_.config, info, &ctx_.trace, &record.refusals);
  if (chosen.err) return chosen.err;
  record.sent = chosen.value ? chosen.value : emptyCertificate();
  record.byCallback = static_cast<bool>(ctx_.config.getClientCertificate);
  const CertificateChain& chain = *record.sent;

  static const std::vector<Bytes> noScts;
  ByteView ocsp = req.ocspStapling ? ByteView(chain.ocspStaple) : ByteView();
  const std::vector<Bytes>& scts = req.sct ? chain.signedCertificateTimestamps : noScts;
  auto built = buildCertificate13(req.context, chain.certificates, ocsp, scts);
  if (built.err) return sendAlertAndFail(ctx_, kInternalError, unbuildable(built.err));
  const Bytes& certMsg = built.value;
  ctx_.transcript.add(certMsg);
  // A record that cannot be written is reported without an alert: none could go out.
  if (Error err = ctx_.records.writeRecord(kHandshake, certMsg)) return err.withoutAlert();
  record.answered = true;
  if (chain.certificates.empty()) return Error();

  auto scheme = selectSignatureScheme(kVersionTls13, chain, req.signatureAlgorithms);
  if (scheme.err) {
    ctx_.records.sendAlert(kFatal, kHandshakeFailure);
    trace.selectSignatureSchemeFailure(scheme.err);
    return scheme.err;
  }
  const SchemeInfo* sinfo = schemeInfo(scheme.value);
  if (!sinfo || !chain.privateKey) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "tls: no signature algorithm for scheme 0x%04x", scheme.value);
    return sendAlertAndFail(ctx_, kInternalError, Error::withAlert(buf, kInternalError));
  }
  Bytes content = certificateVerifyContent(false, ctx_.transcript.sum());
  auto sig = signWithScheme(chain.privateKey.get(), scheme.value, content);
  if (sig.err) {
    ctx_.records.sendAlert(kFatal, kInternalError);
    trace.signHandshakeFailure(sig.err);
    return Error::wrap("tls: failed to sign handshake: " + sig.err.message(), sig.err);
  }
  auto cv = buildCertificateVerify(scheme.value, sig.value);
  if (cv.err) return sendAlertAndFail(ctx_, kInternalError, unbuildable(cv.err));
  const Bytes& cvMsg = cv.value;
  ctx_.transcript.add(cvMsg);
  if (Error err = ctx_.records.writeRecord(kHandshake, cvMsg)) {
    err = err.withoutAlert();
    trace.certificateVerifyWriteFailure(err);
    return err;
  }
  return Error();
}

}  // namespace tls
