// Step 7 of the TLS 1.3 client: the client's Certificate and CertificateVerify
// (RFC 8446 4.4.2, 4.4.3) in answer to a CertificateRequest.

#include "tls/crypto/signature_schemes.h"
#include "tls/handshake/client_auth.h"
#include "tls/handshake/tls13/steps.h"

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
  const SelectedCertificate& selected = chosen.value;
  record.sent = selected.shared();
  record.byCallback = static_cast<bool>(ctx_.config.getClientCertificate);
  const CertificateChain& chain = selected.chain();

  static const std::vector<Bytes> noScts;
  ByteView ocsp = req.ocspStapling ? ByteView(chain.ocspStaple) : ByteView();
  const std::vector<Bytes>& scts = req.sct ? chain.signedCertificateTimestamps : noScts;
  auto built = buildCertificate13(req.context, chain.certificates, ocsp, scts);
  if (built.err) return unbuildable(built.err);
  const Bytes& certMsg = built.value;
  ctx_.transcript.add(certMsg);
  // A record that cannot be written is reported without an alert: none could go out.
  if (Error err = ctx_.records.writeRecord(kHandshake, certMsg)) return err.withoutAlert();
  record.answered = true;
  if (chain.certificates.empty()) return Error();

  auto scheme = selectSignatureScheme(kVersionTls13, chain, req.signatureAlgorithms);
  if (scheme.err) {
    // This step's own lines follow the alert (alert, line, error), so the alert goes
    // out here; the driver's sendAlertFor then finds it sent.
    Error err = scheme.err.withAlertCode(kHandshakeFailure);
    sendAlertFor(ctx_.records, err);
    trace.selectSignatureSchemeFailure(scheme.err);
    return err;
  }
  const SchemeInfo* sinfo = schemeInfo(scheme.value);
  if (!sinfo || !chain.privateKey) {
    return Error::withAlert("tls: no signature algorithm for scheme " + hex16(scheme.value),
                            kInternalError);
  }
  Bytes content = certificateVerifyContent(false, ctx_.transcript.sum());
  auto sig = signWithSelected(selected, kVersionTls13, scheme.value, content);
  if (sig.err) {
    Error err = Error::wrap("tls: failed to sign handshake: " + sig.err.message(), sig.err)
                    .withAlertCode(kInternalError);
    sendAlertFor(ctx_.records, err);  // alert, line, error, as above
    trace.signHandshakeFailure(sig.err);
    return err;
  }
  auto cv = buildCertificateVerify(scheme.value, sig.value);
  if (cv.err) return unbuildable(cv.err);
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
