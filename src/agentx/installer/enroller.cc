/*
 * Talks to the control plane's enrolment endpoints over HTTPS through libcurl. NewHTTPEnroller
 * checks the whole configuration once and derives the URL, host, CA and proxy settings; afterwards
 * the calls only read these members. Enroll, Reconcile and Revoke each build a JSON body, pass it
 * to Exchange with the one status they accept, parse the answer strictly and compare it with the
 * configured binding before they report success. Exchange owns a fresh curl handle per call, and
 * its callbacks share an ExchangeState on its stack. Buffers that hold tokens are wiped on the way
 * out.
 */
#include "agentx/installer/enroller.h"

#include <sys/stat.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "agentx/control/curl_url.h"
#include "agentx/durable/secret.h"
#include "agentx/installer/local_errors.h"
#include "agentx/installer/native_files.h"
#include "agentx/installerconfig/installerconfig.h"
#include "agentx/release/canonical_json.h"
#include "base/json.h"
#include "base/text.h"

namespace agentx::installer {
namespace {

// Limits the request body and the answer body alike, in bytes.
constexpr size_t kMaxBody = 65536;
// 1 MiB; it also keeps the size well inside the int that BIO_new_mem_buf takes.
constexpr int64_t kMaxCAFile = 1048576;

// Works on code points, not bytes, so multi-byte characters such as U+00A0 (bytes C2 A0) are
// found. Callers check ValidUTF8 first.
bool ContainsControlOrSpace(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const base::DecodedRune r = base::DecodeRune(s, pos);
    // Covers the C0 controls, DEL with the C1 controls (0x7F to 0x9F), and white space including
    // the Unicode kinds.
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F) || base::IsGoSpace(r.rune)) return true;
    pos += static_cast<size_t>(r.size);
  }
  return false;
}

// What the two curl callbacks see of one exchange. It borrows the context and the body, so both
// must outlive curl_easy_perform.
struct ExchangeState {
  const base::Context* ctx = nullptr;
  std::string* body = nullptr;
  size_t cap = 0;
  // Set once bytes were dropped; the body is then incomplete and must not be parsed.
  bool over = false;
};

// Appends what still fits and drops the rest. With a cap of 65537 and 65530 bytes held, a chunk of
// 20 adds 7, sets over and still returns 20; a smaller return value would make curl abort the
// transfer.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  auto* ex = static_cast<ExchangeState*>(user);
  const size_t len = size * n;
  // The comparison keeps the unsigned subtraction from wrapping.
  const size_t room = ex->cap > ex->body->size() ? ex->cap - ex->body->size() : 0;
  ex->body->append(p, std::min(len, room));
  if (len > room) ex->over = true;
  return len;  // read on (and drop) so the status stays the answer's
}

// A non-zero return makes curl abort the transfer, which is how a cancelled context ends a running
// request. curl calls this periodically, so the end may come with a short delay.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<ExchangeState*>(user)->ctx->Done() ? 1 : 0;
}

// Global initialisation has to precede the first handle and run once, even when enrollers are
// built from several threads.
std::once_flag curl_once;

// The answer members a call accepts, in the order a Go struct declares them.
base::Status CheckAnswer(const nlohmann::ordered_json& doc, std::string_view type,
                         std::initializer_list<base::JSONField> fields) {
  // Both failures give the same message, so the detail from CheckMembers, which could describe the
  // answer, is not passed on.
  if (!doc.is_object()) return base::Fail(Plain("decode enrollment response"));
  if (auto st = base::CheckMembers(doc, type, fields); !st) return base::Fail(Plain("decode enrollment response"));
  return base::Ok();
}

// Overwrites the top-level strings in place through a reference; a copy would leave the parsed
// document's own token text in memory.
void WipeJSON(nlohmann::ordered_json& doc) {
  if (!doc.is_object()) return;
  for (auto& [k, v] : doc.items()) {
    if (v.is_string()) durable::WipeString(v.get_ref<std::string&>());
  }
}

}  // namespace

// Lengths count bytes. The UTF-8 check stands before the scan because the scan decodes code
// points.
bool ValidEnrollmentSecret(std::string_view s) {
  return s.size() >= 32 && s.size() <= 512 && base::ValidUTF8(s) && !ContainsControlOrSpace(s);
}

HTTPEnroller::~HTTPEnroller() { durable::WipeString(legacy_token_); }

// Checks run from the cheap to the costly: URL, binding, CA path, time-out, CA contents, TLS name.
// The first failure decides the message, and no connection is made here.
base::Result<std::shared_ptr<HTTPEnroller>> NewHTTPEnroller(const HTTPEnrollerConfig& cfg) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  const size_t sep = cfg.base_url.find("://");
  if (!u || sep == std::string::npos || sep + 3 >= cfg.base_url.size() || cfg.base_url[sep + 3] == '/' ||
      curl_url_set(u.get(), CURLUPART_URL, cfg.base_url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Fail(Plain("invalid enrollment control URL"));
  }
  std::string host = control::UrlPart(u.get(), CURLUPART_HOST);
  const std::string port = control::UrlPart(u.get(), CURLUPART_PORT);
  std::string path = control::UrlPart(u.get(), CURLUPART_PATH);
  // '?' and '#' are also searched in the raw text, since a bare trailing one leaves an empty part
  // that looks like none at all.
  if (host.empty() || !control::UrlPart(u.get(), CURLUPART_USER).empty() ||
      !control::UrlPart(u.get(), CURLUPART_PASSWORD).empty() || !control::UrlPart(u.get(), CURLUPART_QUERY).empty() ||
      !control::UrlPart(u.get(), CURLUPART_FRAGMENT).empty() || cfg.base_url.find('?') != std::string::npos ||
      cfg.base_url.find('#') != std::string::npos ||
      base::ToLowerASCII(control::UrlPart(u.get(), CURLUPART_SCHEME)) != "https") {
    return base::Fail(Plain("invalid enrollment control URL"));
  }
  if (!installerconfig::ValidIdentity(cfg.agent_id) || !installerconfig::ValidIdentity(cfg.service_id) ||
      !ValidEnrollmentSecret(cfg.legacy_token) || (cfg.os != "linux" && cfg.os != "windows") || cfg.arch != "amd64" ||
      cfg.release_id <= 0 || !durable::IsHex64(cfg.child_digest)) {
    return base::Fail(Plain("invalid enrollment binding"));
  }
  if (!cfg.ca_file.empty() && cfg.ca_file[0] != '/') return base::Fail(Plain("enrollment CA path must be absolute"));
  // Zero and negative values select 10 s before the range check, so they pass it; 500 ms and 61 s
  // do not.
  auto timeout = cfg.request_timeout.count() > 0 ? cfg.request_timeout : std::chrono::seconds(10);
  if (timeout < std::chrono::seconds(1) || timeout > std::chrono::seconds(60)) {
    return base::Fail(Plain("invalid enrollment timeout"));
  }
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<HTTPEnroller> e(new HTTPEnroller());
  if (!cfg.ca_file.empty()) {
    // The file's kind and size are checked before it is read, and the read is bounded again by the
    // same limit.
    if (!RequireNativeRegular(cfg.ca_file, kMaxCAFile)) return base::Fail(Plain("unsafe enrollment CA file"));
    auto pem = ReadNativeBounded(cfg.ca_file, kMaxCAFile);
    if (!pem) return base::Fail(Plain("load enrollment CA file"));
    int certs = 0;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    // Counts certificates merely to refuse a file without one; curl parses the text itself later.
    // Each parsed certificate is owned here and must be freed.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      ++certs;
      X509_free(x);
    }
    if (certs == 0) return base::Fail(Plain("load enrollment CA file"));
    // Moved only after the loop, because the BIO reads the buffer without copying it.
    e->ca_pem_ = std::move(*pem);
  }
  // An IPv6 host comes with its brackets, which a certificate name does not have: "[::1]" is
  // compared as "::1".
  const std::string url_host =
      host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  const std::string name = cfg.tls_server_name.empty() ? url_host : cfg.tls_server_name;
  if (name.empty() || base::TrimSpace(name) != name) return base::Fail(Plain("invalid enrollment TLS server name"));
  // The connect-to entry needs a port on both sides, so the default is written out.
  const std::string p = port.empty() ? "443" : port;
  if (name == url_host) {
    e->scheme_host_port_ = "https://" + host + (port.empty() ? "" : ":" + port);
  } else {
    // The certificate is checked against `name` while the connection goes to
    // the URL's host; the Host header keeps the URL's authority.
    const std::string name_host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    e->scheme_host_port_ = "https://" + name_host + ":" + p;
    e->connect_to_ = name_host + ":" + p + ":" + host + ":" + p;
    e->host_header_ = "Host: " + host + (port.empty() ? "" : ":" + port);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Without its trailing slashes "/api/" becomes "/api" and "/" becomes empty, so appending
  // "/enrollment" gives no double slash.
  e->base_path_ = path;
  e->agent_id_ = cfg.agent_id;
  e->service_id_ = cfg.service_id;
  e->legacy_token_ = cfg.legacy_token;
  e->os_ = cfg.os;
  e->arch_ = cfg.arch;
  e->release_id_ = cfg.release_id;
  e->child_digest_ = cfg.child_digest;
  e->timeout_ = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // Proxies come from the environment, but loopback is never proxied.
  const char* env = std::getenv("no_proxy");
  // The lower-case variable wins whenever it is set, even to an empty value.
  if (env == nullptr) env = std::getenv("NO_PROXY");
  e->no_proxy_ = std::string(env ? env : "");
  e->no_proxy_ += std::string(e->no_proxy_.empty() ? "" : ",") + "127.0.0.1,localhost,::1";
  return e;
}

// Works on local state and reads the members without changing them, so concurrent calls do not
// disturb each other. A failure before any status is a transport failure; after that the status is
// judged first, the body second.
base::Result<std::string> HTTPEnroller::Exchange(const base::Context& ctx, const char* method, std::string_view path,
                                                 std::string body, long expected) {
  Wiped request{std::move(body)};
  if (request.bytes.size() > kMaxBody) return base::Fail(Plain("encode enrollment request"));
  CURL* h = curl_easy_init();
  if (h == nullptr) return base::Fail(Plain("enrollment transport failed"));
  const std::string url = scheme_host_port_ + base_path_ + std::string(path);
  // Holds the token, hence a wiped buffer; curl_slist_append makes its own copy of each line.
  Wiped token_header{"X-Agent-Token: " + legacy_token_};
  const std::string id_header = "X-Agent-Id: " + agent_id_;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, id_header.c_str());
  headers = curl_slist_append(headers, token_header.bytes.c_str());
  // An empty value removes curl's "Expect: 100-continue", which would add a wait before larger
  // bodies are sent.
  headers = curl_slist_append(headers, "Expect:");
  if (!host_header_.empty()) headers = curl_slist_append(headers, host_header_.c_str());
  curl_slist* connect_to = connect_to_.empty() ? nullptr : curl_slist_append(nullptr, connect_to_.c_str());
  Wiped answer;
  // One byte above the limit: an answer of 65536 bytes passes, while one of 65537 is stored and
  // then fails the size test below.
  ExchangeState ex{&ctx, &answer.bytes, kMaxBody + 1, false};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect therefore ends as an unexpected status, and the token header goes to no other
  // address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name in the URL, which is the TLS name chosen
  // at construction.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Not copied by curl; the member stays unchanged until the handle is gone.
  curl_blob blob{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_NOCOPY};
  if (!ca_pem_.empty()) {
    // Only these roots: no bundle or directory besides the blob.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_.c_str());
  // Keeps curl from using signals for time-outs, which would be unsuitable with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // curl keeps just the pointer, so request must live until the transfer ends. The explicit size
  // avoids reliance on a terminator.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.bytes.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bytes.size()));
  // Replaces the verb alone; the body options still apply, which lets DELETE carry a JSON body.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // Progress is off by default, and OnProgress would not be called without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle goes first because it still refers to both lists.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  // Status 0 means no answer arrived. If a 500 arrives and the body then breaks off, the caller
  // sees "enrollment HTTP 500"; a broken 201 becomes an invalid response.
  if (rc != CURLE_OK && status == 0) return base::Fail(Plain("enrollment transport failed"));
  if (status != expected) return base::Fail(base::Errorf("enrollment HTTP {}", status));
  if (rc != CURLE_OK || answer.bytes.empty() || ex.over || answer.bytes.size() > kMaxBody) {
    return base::Fail(Plain("invalid enrollment response"));
  }
  return std::string(std::move(answer.bytes));
}

// Sends the nonce with the configured binding and returns both tokens as one JSON text. Failures
// are reported in out.error with the credential left empty.
EnrollOutcome HTTPEnroller::Enroll(const base::Context& ctx, std::string_view nonce, std::string_view child_digest) {
  EnrollOutcome out;
  // The digest argument must equal the configured one, so a call cannot enrol a different child.
  // Nothing has been sent when this fails.
  if (nonce.empty() || nonce.size() > 4096 || !base::ValidUTF8(nonce) || ContainsControlOrSpace(nonce) ||
      child_digest != child_digest_) {
    out.error = Plain("invalid enrollment request");
    return out;
  }
  base::JSONWriter w;
  w.BeginObject()
      .Field("service_id", service_id_)
      .Field("os", os_)
      .Field("arch", arch_)
      .Field("nonce", nonce)
      .Field("child_digest", child_digest)
      .Field("release_id", static_cast<long long>(release_id_))
      .EndObject();
  auto body = w.Finish();
  if (!body) {
    out.error = Plain("encode enrollment request");
    return out;
  }
  auto answer = Exchange(ctx, "POST", "/enrollment", std::move(*body), 201);
  if (!answer) {
    out.error = answer.error();
    return out;
  }
  Wiped raw{std::move(*answer)};
  auto doc = base::ParseStrict(raw.bytes);
  if (!doc || !CheckAnswer(*doc, "installer.enrollmentResponse",
                           {{"agent_id", base::JSONKind::kString},
                            {"service_id", base::JSONKind::kString},
                            {"credential_state", base::JSONKind::kString},
                            {"credential_generation", base::JSONKind::kInt},
                            {"token_slot", base::JSONKind::kString},
                            {"child_token", base::JSONKind::kString},
                            {"supervisor_token", base::JSONKind::kString},
                            {"release_id", base::JSONKind::kInt}})) {
    // The parsed document holds its own token copies, so a rejected answer is wiped as well.
    if (doc) WipeJSON(*doc);
    out.error = Plain("decode enrollment response");
    return out;
  }
  // Taken out before the document is wiped below.
  Wiped child{base::StringMember(*doc, "child_token")};
  Wiped supervisor{base::StringMember(*doc, "supervisor_token")};
  const int64_t generation = base::IntMember(*doc, "credential_generation");
  // Evaluated into a flag so that the document is wiped once, on success and failure alike. The
  // generation must be positive, and both tokens must meet the secret rule.
  const bool bound =
      base::StringMember(*doc, "agent_id") == agent_id_ && base::StringMember(*doc, "service_id") == service_id_ &&
      base::StringMember(*doc, "credential_state") == "provisional" && generation > 0 &&
      base::StringMember(*doc, "token_slot") == "current" && base::IntMember(*doc, "release_id") == release_id_ &&
      ValidEnrollmentSecret(child.bytes) && ValidEnrollmentSecret(supervisor.bytes);
  WipeJSON(*doc);
  if (!bound) {
    out.error = Plain("invalid enrollment response binding");
    return out;
  }
  base::JSONWriter env;
  env.BeginObject().Field("child_token", child.bytes).Field("supervisor_token", supervisor.bytes).EndObject();
  auto encoded = env.Finish();
  if (!encoded) {
    out.error = encoded.error();
    return out;
  }
  Wiped encoded_bytes{std::move(*encoded)};
  // Canonical form gives the same bytes for the same two tokens.
  auto canonical = release::Canonicalize(encoded_bytes.bytes);
  if (!canonical) {
    out.error = canonical.error();
    return out;
  }
  out.credential = {agent_id_, generation, std::move(*canonical)};
  return out;
}

// Asks which credential the control plane holds for this binding. The answer carries no tokens, so
// the returned token is empty in every case.
base::Result<ProvisionalCredential> HTTPEnroller::Reconcile(const base::Context& ctx) {
  base::JSONWriter w;
  w.BeginObject()
      .Field("service_id", service_id_)
      .Field("os", os_)
      .Field("arch", arch_)
      .Field("release_id", static_cast<long long>(release_id_))
      .Field("child_digest", child_digest_)
      .EndObject();
  auto body = w.Finish();
  if (!body) return base::Fail(Plain("encode enrollment request"));
  auto answer = Exchange(ctx, "POST", "/enrollment/reconcile", std::move(*body), 200);
  if (!answer) return base::Fail(answer.error());
  Wiped raw{std::move(*answer)};
  auto doc = base::ParseStrict(raw.bytes);
  if (!doc || !CheckAnswer(*doc, "installer.enrollmentReconcileResponse",
                           {{"agent_id", base::JSONKind::kString},
                            {"service_id", base::JSONKind::kString},
                            {"credential_state", base::JSONKind::kString},
                            {"credential_generation", base::JSONKind::kInt},
                            {"release_id", base::JSONKind::kInt},
                            {"child_digest", base::JSONKind::kString}})) {
    return base::Fail(Plain("decode enrollment response"));
  }
  const std::string agent = base::StringMember(*doc, "agent_id");
  if (agent != agent_id_ || base::StringMember(*doc, "service_id") != service_id_ ||
      base::IntMember(*doc, "release_id") != release_id_ || base::StringMember(*doc, "child_digest") != child_digest_) {
    return base::Fail(Plain("invalid enrollment reconciliation binding"));
  }
  const std::string state = base::StringMember(*doc, "credential_state");
  const int64_t generation = base::IntMember(*doc, "credential_generation");
  // "none" must come with generation 0 and yields an empty credential; a positive generation
  // contradicts it.
  if (state == "none") {
    if (generation != 0) return base::Fail(Plain("invalid enrollment reconciliation binding"));
    return ProvisionalCredential{};
  }
  // Both states return id and generation in the same form, so the caller cannot tell them apart
  // from the result.
  if (state == "provisional" || state == "revoked") {
    if (generation <= 0) return base::Fail(Plain("invalid enrollment reconciliation binding"));
    return ProvisionalCredential{agent, generation, ""};
  }
  // An unknown state such as "pending" is an error, not treated as "none".
  return base::Fail(Plain("unsafe enrollment reconciliation state"));
}

// Refuses a foreign id or a generation below 1 before sending. Success needs the answer to name
// the same agent, the state "revoked" and the very generation asked for.
base::Status HTTPEnroller::Revoke(const base::Context& ctx, std::string_view id, int64_t generation) {
  if (id != agent_id_ || generation < 1) return base::Fail(Plain("invalid provisional credential revocation"));
  base::JSONWriter w;
  w.BeginObject()
      .Field("service_id", service_id_)
      .Field("credential_generation", static_cast<long long>(generation))
      .EndObject();
  auto body = w.Finish();
  if (!body) return base::Fail(Plain("encode enrollment request"));
  auto answer = Exchange(ctx, "DELETE", "/enrollment", std::move(*body), 200);
  if (!answer) return base::Fail(answer.error());
  Wiped raw{std::move(*answer)};
  auto doc = base::ParseStrict(raw.bytes);
  if (!doc || !CheckAnswer(*doc, "installer.enrollmentRevokeResponse",
                           {{"agent_id", base::JSONKind::kString},
                            {"credential_state", base::JSONKind::kString},
                            {"credential_generation", base::JSONKind::kInt}})) {
    return base::Fail(Plain("decode enrollment response"));
  }
  if (base::StringMember(*doc, "agent_id") != agent_id_ || base::StringMember(*doc, "credential_state") != "revoked" ||
      base::IntMember(*doc, "credential_generation") != generation) {
    return base::Fail(Plain("invalid provisional revocation response binding"));
  }
  return base::Ok();
}

}  // namespace agentx::installer
