/*
 * Runs blocking HTTP exchanges on pooled curl easy handles and streams the answers to the caller's
 * sink. Perform checks the context and the header values, borrows a handle, points curl's
 * callbacks at an Exchange on its own stack, and turns curl's result into an HttpOutcome. The
 * header callback hands the status and length to the sink, the body callback hands over the bytes,
 * and the progress callback polls for cancellation. Concurrent calls share the idle pool under the
 * mutex and the endpoint data fixed at construction.
 */
#include "agentx/control/http_transport.h"

#include <curl/curl.h>

#include <cstdlib>

#include "base/text.h"

namespace agentx::control {
namespace {

// Limits how many handles are kept between exchanges, not how many exchanges run at once: further
// handles are closed on release.
constexpr size_t kMaxIdleHandles = 4;

// Go's net/http refuses header values with control characters; curl would
// send them and let a value forge further headers.
bool ValidHeaderValue(std::string_view v) {
  // Read as unsigned, bytes from 0x80 up pass. As a signed char they would be negative and fail
  // the test for control characters.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Go's url.Error spelling of the method: "Post", "Get".
std::string GoOp(std::string_view method) {
  std::string op = base::ToLowerASCII(method);
  // Needs a letter in first place: 'p' - 'a' + 'A' is 'P', so "POST" becomes "Post".
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// Loopback is never proxied; the environment's exclusions still apply.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  // curl takes "*" as a wildcard only when it is the whole list, so adding names would switch it
  // off.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// Its callbacks run on the thread inside curl_easy_perform, so the fields need no lock.
struct Exchange {
  const base::Context* ctx = nullptr;
  AnswerSink* sink = nullptr;
  long status = 0;
  std::optional<int64_t> content_length;
  bool answered = false;
  bool stopped = false;  // the sink asked to stop
};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// curl passes one complete header line per call, without a terminating NUL. Returning anything but
// `len` makes it abort with CURLE_WRITE_ERROR.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWithFold(line, "HTTP/")) {
    // A new answer (an interim 1xx may come first).
    const size_t sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8, and the three characters from 9 give 200. A line
    // without a space gives 0.
    ex->status =
        sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    // A length from an earlier header block must not be reported with this one.
    ex->content_length.reset();
    return len;
  }
  if (StartsWithFold(line, "content-length:")) {
    std::string v(base::TrimSpace(line.substr(15)));
    char* end = nullptr;
    errno = 0;
    const long long cl = std::strtoll(v.c_str(), &end, 10);
    // "120" is taken as 120, while "12x", "-1" and an out-of-range number leave the length unset.
    // The test for an empty string matters because strtoll would turn it into a valid-looking 0.
    if (errno == 0 && end && *end == '\0' && !v.empty() && cl >= 0) ex->content_length = cl;
    return len;
  }
  // The blank line closes a header block. After a 103 block the status is below 200, so Begin
  // waits for the next one.
  if (line.empty() && ex->status >= 200 && !ex->answered) {
    // Set before the call, so Begin is not run again by OnBody.
    ex->answered = true;
    if (!ex->sink->Begin(ex->status, ex->content_length)) {
      ex->stopped = true;
      return 0;
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (!ex->answered) {  // no header block seen (should not happen)
    ex->answered = true;
    if (!ex->sink->Begin(ex->status, ex->content_length)) {
      ex->stopped = true;
      return 0;
    }
  }
  // The view points into curl's buffer, so a sink that keeps the bytes after returning must copy
  // them.
  if (!ex->sink->Data(std::string_view(data, len))) {
    ex->stopped = true;
    return 0;
  }
  return len;
}

// A non-zero result aborts the transfer. On an idle connection curl calls this about once a
// second, so a cancellation can take that long to be noticed.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->Done() ? 1 : 0;
}

}  // namespace

void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The proxy exclusions are read from the environment once, here. Later changes to it do not reach
// this transport.
HttpTransport::HttpTransport(HttpEndpoint endpoint) : endpoint_(std::move(endpoint)), no_proxy_(NoProxyList()) {
  EnsureCurlInit();
}

HttpTransport::~HttpTransport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpTransport::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      // Also drops the options of the previous exchange, so Perform has to set everything it needs
      // each time.
      curl_easy_reset(static_cast<CURL*>(h));  // keeps its live connections
      return h;
    }
  }
  return curl_easy_init();
}

// The caller must not touch the handle afterwards: another thread may borrow it at once.
void HttpTransport::Release(void* h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(h);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

HttpOutcome HttpTransport::Perform(const base::Context& ctx, const HttpRequest& req, AnswerSink& sink) {
  HttpOutcome out;
  const std::string url = URL(req.path);
  // Returns a copy of `out` as filled so far, with an error such as: Post "<url>": <why>.
  auto fail = [&](const std::string& why) {
    out.error = base::NewError(GoOp(req.method) + " \"" + url + "\": " + why);
    return out;
  };
  if (auto err = ctx.Err()) return fail(err->Message());

  std::vector<std::string> lines;
  if (!endpoint_.host_header.empty()) lines.push_back("Host: " + endpoint_.host_header);
  for (const auto& [k, v] : req.headers) {
    // Nothing from curl has been allocated yet, so this early return has nothing to free.
    if (!ValidHeaderValue(v)) return fail("net/http: invalid header field value for \"" + k + "\"");
    lines.push_back(k + ": " + v);
  }
  lines.push_back("Expect:");  // no 100-continue round trip
  curl_slist* headers = nullptr;
  for (const auto& l : lines) headers = curl_slist_append(headers, l.c_str());

  CURL* h = static_cast<CURL*>(Acquire());
  if (!h) {
    curl_slist_free_all(headers);
    return fail("curl_easy_init failed");
  }
  curl_slist* connect_to = nullptr;
  if (!endpoint_.connect_to.empty()) connect_to = curl_slist_append(nullptr, endpoint_.connect_to.c_str());

  Exchange ex;
  ex.ctx = &ctx;
  ex.sink = &sink;
  // Zeroed so that an empty first byte later shows that curl wrote no message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, endpoint_.allow_plain_http ? "http,https" : "https");
  // A 3xx status reaches the sink like any other answer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The certificate must match the host in the URL, even when CONNECT_TO sends the connection
  // elsewhere.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint_.ca_pem.empty()) {
    // Only these roots: no system file or directory next to them.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // With NOCOPY curl keeps a pointer to the PEM text, which stays valid because endpoint_ is
    // const and lives as long as the transport.
    curl_blob blob{const_cast<char*>(endpoint_.ca_pem.data()), endpoint_.ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_.c_str());
  // Keeps curl from using signals for time-outs, which do not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  long timeout_ms = static_cast<long>(req.timeout.count());
  // Zero would mean no time-out at all to curl, so anything below 1 ms becomes 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms < 1 ? 1L : timeout_ms);
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl reads the body during perform: it must be the request's own.
    const char* data = req.body ? req.body->data() : "";
    const size_t size = req.body ? req.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    // The explicit size lets the body contain NUL bytes. Without it curl would measure the data
    // with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // curl skips the progress callback by default, and cancellation depends on it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);

  const CURLcode rc = curl_easy_perform(h);
  // These options point at this call's buffer and lists, so they are cleared before the handle is
  // pooled and the lists are freed.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  Release(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);

  out.answered = ex.answered;
  out.status = ex.status;
  // A sink that stops makes its callback return 0, which curl reports as a write error. Both
  // conditions together mark that as a normal end.
  if (rc == CURLE_OK || (ex.stopped && rc == CURLE_WRITE_ERROR)) return out;

  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // Comes first because a cancelled context shows up in curl only as a generic abort.
  if (auto err = ctx.Err()) {
    why = err->Message();
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    why = ex.answered ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                      : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  } else if (ex.answered && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR)) {
    // For example, the length says 100 bytes and the connection closes after 40.
    why = "unexpected EOF";
  }
  if (ex.answered) {
    out.error = base::NewError(why);  // a failure while reading the body
    return out;
  }
  return fail(why);
}

}  // namespace agentx::control
