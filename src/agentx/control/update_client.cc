/*
 * Talks to the update control plane over HTTPS for one agent: it claims updates, renews leases,
 * fetches descriptors and artifacts, and reports progress and handoffs. The factory checks the
 * settings and builds the endpoint once, and each method then validates its input before sending
 * anything. Most requests go through Call, which adds the agent's credentials, bounds the answer
 * and turns the status into an error, with PostJSON in front of it for encoded bodies. Artifacts
 * take a path of their own, since they are hashed and streamed to a writer instead of being held
 * in memory. An unanswered request is reported as unknown, because the control plane may still
 * have acted on it.
 */
#include "agentx/control/update_client.h"

#include <curl/curl.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agentx/control/curl_url.h"
#include "agentx/control/digest.h"
#include "agentx/control/errors.h"
#include "agentx/control/validate.h"
#include "agentx/release/canonical_json.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"

namespace agentx::control {
namespace {

base::Error Plain(const char* text) { return base::NewError(text); }

// Rounds down to whole milliseconds but not below 1: 1.9ms gives 1ms, and so does 500us. Plain
// rounding would turn the latter into 0, which libcurl takes to mean no timeout at all.
std::chrono::milliseconds Millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return ms.count() < 1 ? std::chrono::milliseconds(1) : ms;
}

// The PEM text when it holds at least one certificate.
base::Result<std::string> LoadCustomCA(std::string_view path) {
  // An unreadable file and a file without a certificate give the same error, so the message says
  // nothing about the path.
  auto pem = base::ReadFile(std::string(path));
  if (!pem) return base::Fail(Plain("load custom CA file"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  int certs = 0;
  // Reading stops at the first failure, which is also how the end of the text shows itself. One
  // readable certificate is therefore enough, and the text is returned whole, not just the part
  // that was counted.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++certs;
  }
  if (certs == 0) return base::Fail(Plain("load custom CA file"));
  return *pem;
}

// The pieces of a base URL that passed ParseBaseURL. The path has no trailing slash, so request
// paths, which begin with one, can be appended directly.
struct ParsedURL {
  std::string host;  // as in the URL (IPv6 in brackets)
  std::string port;  // empty when none
  std::string path;
};

base::Result<ParsedURL> ParseBaseURL(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  const base::Error invalid = Plain("invalid update control URL");
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Fail(invalid);
  }
  // curl reads "https:///h" as host "h"; the authority must be written.
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep + 3 >= text.size() || text[sep + 3] == '/') return base::Fail(invalid);
  ParsedURL p;
  p.host = UrlPart(u.get(), CURLUPART_HOST);
  p.port = UrlPart(u.get(), CURLUPART_PORT);
  p.path = UrlPart(u.get(), CURLUPART_PATH);
  // The raw text is searched for '?' and '#' as well, because a URL ending in a bare "?" has an
  // empty query part and would pass the part checks.
  if (base::ToLowerASCII(UrlPart(u.get(), CURLUPART_SCHEME)) != "https" || p.host.empty() ||
      !UrlPart(u.get(), CURLUPART_USER).empty() || !UrlPart(u.get(), CURLUPART_PASSWORD).empty() ||
      !UrlPart(u.get(), CURLUPART_QUERY).empty() || !UrlPart(u.get(), CURLUPART_FRAGMENT).empty() ||
      text.find('?') != std::string_view::npos || text.find('#') != std::string_view::npos) {
    return base::Fail(invalid);
  }
  while (!p.path.empty() && p.path.back() == '/') p.path.pop_back();
  return p;
}

// Turns "[::1]" into "::1", the form in which a TLS server name is compared with the host. Other
// hosts come back unchanged.
std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Collects an answer body up to `cap` bytes (one more marks excess); error
// statuses collect their detail instead.
class BufferSink : public AnswerSink {
 public:
  // Without want_body a success answer gets a cap of 0, so Begin declines the body. Error details
  // are collected either way.
  BufferSink(bool want_body) : want_body_(want_body) {}
  // Chooses the cap from the status before any data arrives. Redirects are declined, success may
  // fill one byte more than the allowed answer, which Call then detects, and other statuses get
  // the smaller error cap.
  bool Begin(long status, std::optional<int64_t>) override {
    status_ = status;
    if (status >= 300 && status <= 399) return false;
    if (status >= 200 && status <= 299) {
      cap_ = want_body_ ? kMaxAnswerBodyBytes + 1 : 0;
    } else {
      cap_ = kMaxErrorBodyBytes;
    }
    return cap_ > 0;
  }
  bool Data(std::string_view bytes) override {
    // Cannot underflow: body_ is cut to the room left on each call and so does not grow past cap_.
    // Returning false at the cap ends the read early instead of draining a huge answer.
    const size_t room = cap_ - body_.size();
    body_.append(bytes.substr(0, room));
    return body_.size() < cap_;
  }
  std::string body_;

 private:
  bool want_body_;
  long status_ = 0;
  size_t cap_ = 0;
};

// Passes at most `expected + 1` bytes on (one more shows excess) through a
// hashing writer; an error status collects its detail instead.
class ArtifactSink : public AnswerSink {
 public:
  // The limit is one byte above the expected size, so an oversized artifact shows itself without
  // being copied in full.
  ArtifactSink(ByteWriter& out, int64_t expected)
      : expected_(expected), limit_(expected + 1), out_(out, HashingWriter::HelperPays()) {}

  bool Begin(long status, std::optional<int64_t> content_length) override {
    // For an error status the body is wanted as detail, for a redirect it is not. ok_status_ stays
    // false in both cases, which keeps an error page out of the artifact writer.
    if (status < 200 || status > 299) return status < 300 || status > 399;  // read an error detail
    ok_status_ = true;
    // A wrong announced length is refused before a byte is written. With no length announced the
    // transfer goes ahead, and the count at the end decides.
    if (content_length && *content_length != expected_) {
      length_mismatch_ = true;
      return false;
    }
    return true;
  }
  bool Data(std::string_view bytes) override {
    if (!ok_status_) {
      const size_t room = kMaxErrorBodyBytes - detail_.size();
      detail_.append(bytes.substr(0, room));
      return detail_.size() < kMaxErrorBodyBytes;
    }
    // With 100 bytes expected the limit is 101. A 150-byte chunk is cut to 101, copied_ becomes
    // 101 and the transfer stops, to be reported later as a size mismatch. Exactly 100 bytes
    // return true, so a further byte would still be noticed.
    const int64_t room = limit_ - copied_;
    if (static_cast<int64_t>(bytes.size()) > room) bytes = bytes.substr(0, static_cast<size_t>(room));
    // A failed write stops the transfer here, and its cause is picked up through Finish.
    if (!out_.Put(bytes)) return false;
    copied_ += static_cast<int64_t>(bytes.size());
    return copied_ < limit_;
  }

  std::optional<base::Error> Finish() { return out_.Finish(); }
  std::string DigestHex() { return out_.DigestHex(); }

  int64_t copied_ = 0;
  bool length_mismatch_ = false;
  std::string detail_;

 private:
  const int64_t expected_;
  const int64_t limit_;
  bool ok_status_ = false;
  HashingWriter out_;
};

std::string CommandPath(int64_t id, std::string_view tail) {
  return "/commands/" + std::to_string(id) + std::string(tail);
}

}  // namespace

// Makes an error body fit for a one-line message: runs of whitespace become single spaces, the
// token becomes "***", and the rest is cut to a number of runes. Masking comes before cutting,
// since a cut through the token would leave a piece that no longer matches. With token "tok", "
// busy\n\n tok " becomes "busy ***".
std::string SanitizeErrorDetail(std::string_view body, std::string_view token) {
  std::string joined;
  bool in_word = false;
  for (size_t pos = 0; pos < body.size();) {
    const base::DecodedRune r = base::DecodeRune(body, pos);
    // A byte that does not decode counts as part of a word and is copied as it stands.
    if (base::IsGoSpace(r.rune) && !(r.rune == base::kRuneError && r.size == 1)) {
      in_word = false;
    } else {
      if (!in_word && !joined.empty()) joined.push_back(' ');
      in_word = true;
      joined.append(body.substr(pos, static_cast<size_t>(r.size)));
    }
    pos += static_cast<size_t>(r.size);
  }
  // An empty token has to be skipped: it would be found at each position without moving forward,
  // and the loop would not end.
  if (!token.empty()) {
    std::string masked;
    for (size_t pos = 0;;) {
      const size_t hit = joined.find(token, pos);
      if (hit == std::string::npos) {
        masked.append(joined, pos);
        break;
      }
      masked.append(joined, pos, hit - pos).append("***");
      // The search goes on behind the whole hit, so several occurrences are each masked.
      pos = hit + token.size();
    }
    joined = std::move(masked);
  }
  // Counted in runes and not bytes, so a multi-byte character is not split. The ellipsis comes on
  // top of the limit, making a cut text one rune longer than kMaxErrorDetailRunes.
  if (base::RuneCount(joined) <= kMaxErrorDetailRunes) return joined;
  std::string cut;
  size_t pos = 0;
  for (size_t i = 0; i < kMaxErrorDetailRunes; ++i) {
    const base::DecodedRune r = base::DecodeRune(joined, pos);
    base::AppendRune(cut, r.rune);
    pos += static_cast<size_t>(r.size);
  }
  return cut + "…";
}

// Builds a client or names the first setting that is wrong. Unusable limits are replaced rather
// than refused: a timeout of zero or less takes the default, and an artifact size below 1 or above
// kMaxArtifactBytes becomes kMaxArtifactBytes.
base::Result<std::shared_ptr<UpdateClient>> NewUpdateClientWithConfig(
    std::string_view base_url, std::string_view agent_id, std::string_view token, std::string_view ca_file,
    std::string_view tls_server_name, std::chrono::nanoseconds request_timeout,
    std::chrono::nanoseconds artifact_timeout, int64_t max_artifact_bytes) {
  // Comes before ParseBaseURL, which already uses curl's URL functions.
  EnsureCurlInit();
  auto url = ParseBaseURL(base_url);
  if (!url) return base::Fail(url.error());
  if (agent_id.empty() || token.empty()) return base::Fail(Plain("missing update control credential"));

  HttpEndpoint ep;
  if (!ca_file.empty()) {
    auto pem = LoadCustomCA(ca_file);
    if (!pem) return base::Fail(pem.error());
    ep.ca_pem = std::move(*pem);
  }
  // Surrounding whitespace is refused, not trimmed, so the name in use is exactly the one
  // configured.
  if (base::TrimSpace(tls_server_name) != tls_server_name) return base::Fail(Plain("invalid TLS server name"));
  const std::string url_host = StripBrackets(url->host);
  const std::string name = tls_server_name.empty() ? url_host : std::string(tls_server_name);
  const std::string port = url->port.empty() ? "443" : url->port;
  // Both sides are without brackets here, so naming the URL's own IPv6 host as the server name
  // needs no redirection.
  if (name == url_host) {
    ep.scheme_host_port = "https://" + url->host + (url->port.empty() ? "" : ":" + url->port);
  } else {
    // Verify the certificate against `name` while connecting to the URL's
    // host; the Host header keeps the URL's authority.
    const std::string name_host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    ep.scheme_host_port = "https://" + name_host + ":" + port;
    ep.connect_to = name_host + ":" + port + ":" + url->host + ":" + port;
    ep.host_header = url->host + (url->port.empty() ? "" : ":" + url->port);
  }
  ep.base_path = url->path;

  const auto req_timeout =
      request_timeout.count() > 0 ? Millis(request_timeout) : std::chrono::milliseconds(kDefaultRequestTimeout);
  const auto art_timeout =
      artifact_timeout.count() > 0 ? Millis(artifact_timeout) : std::chrono::milliseconds(kDefaultArtifactTimeout);
  const int64_t max_bytes =
      max_artifact_bytes >= 1 && max_artifact_bytes <= kMaxArtifactBytes ? max_artifact_bytes : kMaxArtifactBytes;
  return std::shared_ptr<UpdateClient>(
      new UpdateClient(std::move(ep), std::string(agent_id), std::string(token), req_timeout, art_timeout, max_bytes));
}

UpdateClient::UpdateClient(HttpEndpoint endpoint, std::string agent_id, std::string token,
                           std::chrono::milliseconds request_timeout, std::chrono::milliseconds artifact_timeout,
                           int64_t max_artifact_bytes)
    : http_(std::make_unique<HttpTransport>(std::move(endpoint))),
      agent_id_(std::move(agent_id)),
      token_(std::move(token)),
      request_timeout_(request_timeout),
      artifact_timeout_(artifact_timeout),
      max_artifact_bytes_(max_artifact_bytes) {}

// Identifies the agent on each request. Call and DownloadArtifact both start from this list and
// add their own headers.
HeaderList UpdateClient::BaseHeaders() const {
  HeaderList h;
  SetHeader(h, "X-Agent-Id", agent_id_);
  SetHeader(h, "X-Agent-Token", token_);
  return h;
}

// Turns a status into success or an error. 409, 410 and 412 become fixed errors without any
// detail, so callers can tell a conflict, an expiry and a stale lease apart by value. Other
// failures carry the cleaned body text, if there is any.
base::Status UpdateClient::StatusError(long status, const std::string& body) const {
  if (status >= 300 && status <= 399) return base::Fail(base::Errorf("redirect HTTP {}", status));
  if (status >= 200 && status <= 299) return base::Ok();
  if (status == 409) return base::Fail(ErrConflict);
  if (status == 410) return base::Fail(ErrExpired);
  if (status == 412) return base::Fail(ErrStaleLease);
  std::string_view raw = body;
  // A body shorter than the cap arrived without being cut by it, so its end needs no special care.
  if (raw.size() >= kMaxErrorBodyBytes) {
    // The read stopped at the cap and may have cut the token in two: drop a
    // tail that could be its beginning, which masking cannot recognise.
    for (size_t n = std::min(token_.size() - 1, raw.size()); n > 0; --n) {
      // Tries the longest prefix first. With token "abcd" and a body ending in "ab", "abc" does
      // not match, "ab" does, and those two bytes are removed.
      if (raw.ends_with(std::string_view(token_).substr(0, n))) {
        raw.remove_suffix(n);
        break;
      }
    }
  }
  const std::string detail = SanitizeErrorDetail(raw, token_);
  if (detail.empty()) return base::Fail(base::Errorf("HTTP {}", status));
  return base::Fail(base::Errorf("HTTP {}: {}", status, detail));
}

// Sends one request with a bounded answer. A null body sends none, and want_body says whether a
// success answer is read. accepted, if given, is set once the status is a success and stays set
// when a later step fails, which lets a caller tell a refusal from an unreadable yes.
base::Result<std::string> UpdateClient::Call(const base::Context& ctx, std::string_view method, const std::string& path,
                                             const HeaderList& extra, const std::string* body, bool want_body,
                                             bool* accepted) {
  HttpRequest req;
  req.method = std::string(method);
  req.path = path;
  req.headers = BaseHeaders();
  for (const auto& [k, v] : extra) SetHeader(req.headers, k, v);
  if (body) {
    SetHeader(req.headers, "Content-Type", "application/json");
    req.body = *body;
  }
  req.timeout = request_timeout_;
  BufferSink sink(want_body);
  HttpOutcome out = http_->Perform(ctx, req, sink);
  // No status came back, so it is open whether the request took effect. The sentinel keeps this
  // apart from a refusal.
  if (!out.answered) return base::Fail(WrapSentinel(ErrTransportUnknown, out.error->Message()));
  // The status is judged before any transfer error, so a refusal is reported as such even if its
  // body broke off.
  if (auto st = StatusError(out.status, sink.body_); !st) return base::Fail(st.error());
  if (accepted != nullptr) *accepted = true;
  // A broken transfer matters when the caller needs the body. For a report, the success status
  // already says enough.
  if (out.error && want_body) return base::Fail(*out.error);
  // The sink keeps one byte beyond the limit, and that byte is what shows here that the answer was
  // too long.
  if (sink.body_.size() > kMaxAnswerBodyBytes) return base::Fail(ErrBoundExceeded);
  return std::move(sink.body_);
}

// Takes the encoder's result as it is, so callers can pass Encode(...) directly. An encoding
// failure or an oversized body is returned before anything is sent, and accepted is then left
// untouched.
base::Result<std::string> UpdateClient::PostJSON(const base::Context& ctx, const std::string& path,
                                                 const HeaderList& extra, const base::Result<std::string>& body,
                                                 bool want_body, bool* accepted) {
  if (!body) return base::Fail(body.error());
  if (body->size() > kMaxRequestBodyBytes) return base::Fail(ErrBoundExceeded);
  return Call(ctx, "POST", path, extra, &*body, want_body, accepted);
}

// An empty answer leaves the record at its zero value.
template <typename T>
static base::Status DecodeAnswer(const std::string& body, T& out) {
  // Reset first, so nothing from an earlier use remains. An empty body counts as decoded, and it
  // is up to the caller's own checks to reject the zero record. RenewLease, CommitHandoff and
  // GetHandoffStatus have none after this and return it as it is.
  out = T{};
  if (body.empty()) return base::Ok();
  return Decode(body, out);
}

// The answer is validated against the request that caused it, so an acknowledgement that does not
// fit this heartbeat is an error even with a success status.
base::Result<RuntimeHeartbeatAck> UpdateClient::PostHeartbeat(const base::Context& ctx,
                                                              const RuntimeHeartbeatRequest& request) {
  if (auto st = request.Validate(); !st) return base::Fail(st.error());
  auto body = PostJSON(ctx, "/heartbeat", {}, Encode(request), true);
  if (!body) return base::Fail(body.error());
  RuntimeHeartbeatAck ack;
  if (auto st = DecodeAnswer(*body, ack); !st) return base::Fail(st.error());
  if (auto st = ack.Validate(request); !st) return base::Fail(st.error());
  return ack;
}

// Posts no body: the credentials in the headers are what is being acknowledged. The request serves
// to check the answer, which must name the same actor and token slot.
base::Result<CredentialAck> UpdateClient::AcknowledgeCredential(const base::Context& ctx,
                                                                const CredentialAckRequest& request) {
  if (auto st = request.Validate(); !st) return base::Fail(st.error());
  auto body = Call(ctx, "POST", "/enrollment/credential-ack", {}, nullptr, true);
  if (!body) return base::Fail(body.error());
  CredentialAck ack;
  if (auto st = DecodeAnswer(*body, ack); !st) return base::Fail(st.error());
  if (!ack.ok || ack.actor != request.actor || ack.token_slot != request.token_slot) {
    return base::Fail(Plain("credential ACK binding mismatch"));
  }
  return ack;
}

// Returns exactly one claim. An empty list is the ordinary case of nothing to do and has its own
// error, ErrNoClaim, so callers can tell it from a failure. More than one command is refused
// outright rather than taking the first.
base::Result<Claim> UpdateClient::ClaimUpdate(const base::Context& ctx, const ClaimRequest& request) {
  if (auto st = request.Validate(); !st) return base::Fail(st.error());
  auto body = PostJSON(ctx, "/commands/claim", {}, Encode(request), true);
  if (!body) return base::Fail(body.error());
  ClaimResponse resp;
  if (auto st = DecodeAnswer(*body, resp); !st) return base::Fail(st.error());
  if (!resp.ok) return base::Fail(Plain("claim response not OK"));
  if (resp.commands.empty()) return base::Fail(ErrNoClaim);
  if (resp.commands.size() > 1) return base::Fail(Plain("invalid claim count"));
  // Validated against this client's own agent id, so a claim made out to another agent is not
  // accepted.
  if (auto st = resp.commands[0].Validate(agent_id_); !st) return base::Fail(st.error());
  return std::move(resp.commands[0]);
}

// The lease goes out both as headers and in the body, with the key identifying this renewal. The
// answer is decoded but not compared with ref here.
base::Result<Lease> UpdateClient::RenewLease(const base::Context& ctx, const LeaseRef& ref, std::string_view key) {
  if (auto st = ValidateLeaseRenew(ref, key); !st) return base::Fail(st.error());
  HeaderList lease;
  ref.SetHeaders(lease);
  auto body = PostJSON(ctx, CommandPath(ref.command_id, "/lease/renew"), lease,
                       Encode(LeaseRenewRequest::From(ref, std::string(key))), true);
  if (!body) return base::Fail(body.error());
  Lease out;
  if (auto st = DecodeAnswer(*body, out); !st) return base::Fail(st.error());
  return out;
}

// Fetches the release descriptor for a leased command and returns it once each layer has passed:
// envelope, signature format, encoding, canonical form, digest and finally the signature under the
// policy. The cheap checks come first, and no partly checked bundle leaves this method.
base::Result<DescriptorBundle> UpdateClient::FetchDescriptor(const base::Context& ctx, const LeaseRef& ref,
                                                             const release::TrustPolicy& policy) {
  if (auto st = ref.Validate(); !st) return base::Fail(st.error());
  HeaderList lease;
  ref.SetHeaders(lease);
  auto body = Call(ctx, "GET", CommandPath(ref.command_id, "/descriptor"), lease, nullptr, true);
  if (!body) return base::Fail(body.error());
  DescriptorBundle b;
  DescriptorEnvelope& env = b.envelope;
  if (auto st = DecodeAnswer(*body, env); !st) return base::Fail(st.error());

  // Ties the envelope to the command and release of this lease, so a well-signed descriptor for
  // some other release is not accepted in its place.
  if (env.schema != kDescriptorEnvelopeSchema || env.command_id != ref.command_id || env.release_id != ref.release_id ||
      env.release_digest != ref.release_digest || !IsDigest(env.descriptor_digest)) {
    return base::Fail(Plain("descriptor envelope binding mismatch"));
  }
  const std::string& sig = env.signature_b64url;
  auto sig_raw = base::Base64Decode(sig, base::kURL, false);
  // 64 bytes are 512 bits, and at 6 bits a character that makes 86 characters with 4 bits to
  // spare. Those spare bits could differ without changing the decoded bytes, so encoding again and
  // comparing leaves one accepted spelling per signature.
  if (sig.size() != 86 || sig.find_first_of("= \t\r\n") != std::string::npos || !sig_raw || sig_raw->size() != 64 ||
      base::Base64Encode(*sig_raw, base::kURL, false) != sig) {
    return base::Fail(Plain("invalid signature"));
  }
  auto doc = base::Base64Decode(env.descriptor_b64url, base::kURL, false);
  // At most 32768 decoded bytes, not empty, and again just the one canonical base64 spelling.
  if (!doc || doc->empty() || doc->size() > 32768 ||
      base::Base64Encode(*doc, base::kURL, false) != env.descriptor_b64url) {
    return base::Fail(Plain("invalid descriptor encoding"));
  }
  auto canon = release::Canonicalize(*doc);
  // The bytes must already be in canonical form. They are not rewritten, because the digest and
  // the signature below cover them exactly as received.
  if (!canon || *canon != *doc) return base::Fail(Plain("descriptor is not canonical"));
  if (SHA256Hex(*doc) != env.descriptor_digest) return base::Fail(Plain("descriptor digest mismatch"));
  auto verified = release::VerifyReleaseDescriptor(*doc, sig, policy);
  if (!verified) return base::Fail(verified.error());
  b.descriptor_bytes = std::move(*doc);
  b.signature = sig;
  b.verified = std::move(*verified);
  return b;
}

// Streams the artifact to out while hashing it. Bytes reach out before size and digest are known,
// so after any error it may hold partial or wrong content that the caller must discard. Just a
// returned receipt vouches for what was written.
base::Result<ArtifactReceipt> UpdateClient::DownloadArtifact(const base::Context& ctx, const LeaseRef& ref,
                                                             const release::ReleaseDescriptor& descriptor,
                                                             ByteWriter& out) {
  if (auto st = ref.Validate(); !st) return base::Fail(st.error());
  const int64_t expected = descriptor.archive.size;
  // Checked before the request, so a descriptor that asks for more than this client allows costs
  // no transfer.
  if (expected < 1 || expected > max_artifact_bytes_)
    return base::Fail(WrapSentinel(ErrBoundExceeded, "artifact size"));

  HttpRequest req;
  req.method = "GET";
  req.path = CommandPath(ref.command_id, "/artifact");
  req.headers = BaseHeaders();
  ref.SetHeaders(req.headers);
  req.timeout = artifact_timeout_;
  ArtifactSink sink(out, expected);
  HttpOutcome res = http_->Perform(ctx, req, sink);
  // Called ahead of all the returns below, so the writer is finished on each path, and before
  // DigestHex is read.
  const std::optional<base::Error> write_error = sink.Finish();
  if (!res.answered) return base::Fail(WrapSentinel(ErrTransportUnknown, res.error->Message()));
  if (auto st = StatusError(res.status, sink.detail_); !st) return base::Fail(st.error());
  // This and the write error come before the transfer error: when the sink itself stopped the
  // transfer, its reason says more than the transport's.
  if (sink.length_mismatch_) return base::Fail(Plain("artifact content-length mismatch"));
  if (write_error) return base::Fail(*write_error);
  if (res.error) return base::Fail(*res.error);
  // Catches both directions. A short transfer leaves fewer bytes than expected, and an oversized
  // one stops at exactly one more.
  if (sink.copied_ != expected) return base::Fail(Plain("artifact size mismatch"));
  std::string digest = sink.DigestHex();
  if (digest != descriptor.archive.sha256) return base::Fail(Plain("artifact SHA-256 mismatch"));
  return ArtifactReceipt{ref.command_id, ref.release_id, sink.copied_, std::move(digest)};
}

// Any success status counts as delivered, and the answer body is not read. The lease headers are
// derived from the report itself, so the two cannot disagree.
base::Status UpdateClient::ReportPhase(const base::Context& ctx, const PhaseReport& report) {
  if (auto st = ValidatePhaseReport(report); !st) return st;
  HeaderList lease;
  report.ToLeaseRef().SetHeaders(lease);
  // The supervisor reports to a path of its own, and other actors share "/progress".
  const char* tail = report.actor == kActorSupervisor ? "/supervisor-progress" : "/progress";
  auto body = PostJSON(ctx, CommandPath(report.command_id, tail), lease, Encode(report), false);
  if (!body) return base::Fail(body.error());
  return base::Ok();
}

// Asks the control plane to pass the lease on. A refusal, or a request that got no answer, is
// returned unchanged, while trouble after a success status is reported as unknown.
base::Result<HandoffReceipt> UpdateClient::CommitHandoff(const base::Context& ctx, const HandoffRequest& request) {
  if (auto st = ValidateHandoffRequest(request); !st) return base::Fail(st.error());
  HeaderList lease;
  request.ToLeaseRef().SetHeaders(lease);
  bool accepted = false;
  auto body = PostJSON(ctx, CommandPath(request.command_id, "/handoff"), lease, Encode(request), true, &accepted);
  // Once the control plane has said yes, the handoff is committed there: a
  // receipt that did not arrive whole, or cannot be read, leaves its terms
  // unknown rather than the commit failed, and the caller must ask for the
  // handoff's state instead of cancelling it on its side.
  auto unknown = [](const base::Error& cause) {
    return base::Fail(WrapSentinel(ErrTransportUnknown, "handoff receipt unreadable: " + cause.Message()));
  };
  // accepted separates the two cases: a 409 leaves it false and stays a conflict, whereas a 200
  // whose body breaks off has set it and becomes unknown.
  if (!body) return accepted ? unknown(body.error()) : base::Fail(body.error());
  HandoffReceipt out;
  if (auto st = DecodeAnswer(*body, out); !st) return unknown(st.error());
  return out;
}

// Reads the handoff from the path CommitHandoff posts to, without changing anything. This is how a
// caller learns the terms after an unknown outcome.
base::Result<HandoffReceipt> UpdateClient::GetHandoffStatus(const base::Context& ctx, const HandoffRef& ref) {
  if (auto st = ref.Validate(); !st) return base::Fail(st.error());
  HeaderList h;
  ref.SetHeaders(h);
  auto body = Call(ctx, "GET", CommandPath(ref.lease.command_id, "/handoff"), h, nullptr, true);
  if (!body) return base::Fail(body.error());
  HandoffReceipt out;
  if (auto st = DecodeAnswer(*body, out); !st) return base::Fail(st.error());
  return out;
}

// Shared by both terminal reports. `which` takes part in validating the report and is also the
// last path segment, so "result" for command 7 goes to "/commands/7/result".
base::Status UpdateClient::SendTerminal(const base::Context& ctx, const TerminalReport& report,
                                        std::string_view which) {
  if (auto st = ValidateTerminalReport(report, which); !st) return st;
  HeaderList lease;
  report.ToLeaseRef().SetHeaders(lease);
  auto body = PostJSON(ctx, CommandPath(report.command_id, "/" + std::string(which)), lease, Encode(report), false);
  if (!body) return base::Fail(body.error());
  return base::Ok();
}

base::Status UpdateClient::ReportTerminal(const base::Context& ctx, const TerminalReport& report) {
  return SendTerminal(ctx, report, "result");
}

base::Status UpdateClient::ReconcileTerminal(const base::Context& ctx, const TerminalReport& report) {
  return SendTerminal(ctx, report, "reconcile");
}

}  // namespace agentx::control
