#include "agentx/client/transport.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agentx/client/grpc_threads.h"
#include "base/files.h"
#include "base/sync.h"
#include "base/thread_name.h"

namespace agentx::client {
namespace {

using std::chrono::milliseconds;

int CountPemCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// Checks the pair the way a TLS library loads it: a certificate, a key, and
// the key belonging to the certificate.
base::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cbio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = cbio ? PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cbio);
  if (cert == nullptr) return base::Fail(base::NewError("tls: failed to find any PEM data in certificate input"));
  BIO* kbio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kbio);
  if (key == nullptr) {
    X509_free(cert);
    return base::Fail(base::NewError("tls: failed to find any PEM data in key input"));
  }
  bool match = X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  if (!match) return base::Fail(base::NewError("tls: private key does not match public key"));
  return base::Ok();
}

std::string SystemRoots() {
  const char* env = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  for (std::string path : {std::string(env ? env : ""), std::string("/etc/ssl/certs/ca-certificates.crt")}) {
    if (path.empty()) continue;
    if (auto pem = base::ReadFile(path)) return *pem;
  }
  return "";
}

// Why the channel could not connect (a refused TLS handshake, a name the
// certificate does not carry): the channel state alone does not say, but a
// call that fails at once carries the transport's last error.
std::string FailureReason(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = kvel::v1::KvelGateway::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + milliseconds(500));
  auto stream = stub->Connect(&ctx);
  grpc::Status st = stream->Finish();
  if (st.ok() || st.error_message().empty()) return "";
  return ": " + st.error_message();
}

// gRPC hands work to a helper thread whenever a thread finishing its own
// call finds more queued for the connection (a frame read or written by
// another of our threads meanwhile): that work then costs a wake-up and a
// hand-over more, and the thread waiting for it one more. Without the
// helpers the thread already in the library runs it. The helpers can only
// be stopped while nothing runs in the library, so this is done once,
// before the process's first gRPC object, and the library is kept
// initialized from then on (starting it again would start the helpers
// again). A process that used gRPC before (a test's own server) keeps them.
void RunGrpcWorkOnCallingThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (grpc_is_initialized() != 0) return;
    StartGrpcWithoutHelperThreads();
  });
}
}  // namespace

base::Result<Credentials> TransportCredentials(const TLSSettings& tls, const std::string& addr) {
  (void)addr;  // gRPC verifies the target's own host when no name is given
  RunGrpcWorkOnCallingThreads();
  Credentials out;
  if (!tls.use_tls) {
    out.creds = grpc::InsecureChannelCredentials();
    return out;
  }
  grpc::SslCredentialsOptions ssl;
  if (!tls.ca_file.empty()) {
    auto pem = base::ReadFile(tls.ca_file);
    if (!pem) return base::Fail(base::Wrap(pem.error(), "gateway.tls_ca_file 읽기 실패"));
    if (CountPemCertificates(*pem) == 0) return base::Fail(base::NewError("gateway.tls_ca_file PEM 파싱 실패"));
    ssl.pem_root_certs = *pem;
  } else {
    ssl.pem_root_certs = SystemRoots();
  }
  const bool has_cert = !tls.cert_file.empty(), has_key = !tls.key_file.empty();
  if (has_cert != has_key) {
    return base::Fail(base::NewError("mTLS 사용 시 gateway.tls_cert_file/tls_key_file 둘 다 필요"));
  }
  if (has_cert) {
    constexpr std::string_view kLoad = "gateway 클라이언트 인증서 로드 실패";
    auto cert = base::ReadFile(tls.cert_file);
    if (!cert) return base::Fail(base::Wrap(cert.error(), kLoad));
    auto key = base::ReadFile(tls.key_file);
    if (!key) return base::Fail(base::Wrap(key.error(), kLoad));
    if (auto st = CheckKeyPair(*cert, *key); !st) return base::Fail(base::Wrap(st.error(), kLoad));
    ssl.pem_cert_chain = *cert;
    ssl.pem_private_key = *key;
  }
  out.creds = grpc::SslCredentials(ssl);
  out.server_name_override = tls.server_name;
  return out;
}

base::Result<std::shared_ptr<Transport>> Transport::Dial(const base::Context& ctx, const DialSettings& dial,
                                                         const Credentials& creds) {
  grpc::ChannelArguments args;
  auto ms = [](std::chrono::nanoseconds d) {
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(d).count());
  };
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ms(dial.keepalive_time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(dial.keepalive_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A session owns its connection: closing it must not leave a shared
  // subchannel behind, and a new attempt must really dial again.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(dial.max_message_bytes);
  args.SetMaxSendMessageSize(dial.max_message_bytes);
  if (!creds.server_name_override.empty()) args.SetSslTargetNameOverride(creds.server_name_override);

  RunGrpcWorkOnCallingThreads();
  auto t = std::make_shared<Transport>();
  t->channel_ = grpc::CreateCustomChannel(dial.addr, creds.creds, args);
  const auto deadline = base::Clock::now() + dial.dial_timeout;
  grpc_connectivity_state state = t->channel_->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return base::Fail(base::Errorf("connection to {} failed{}", dial.addr, FailureReason(t->channel_)));
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto now = base::Clock::now();
    if (now >= deadline) return base::Fail(base::ErrDeadlineExceeded());
    // Short slices so that the attempt context is noticed promptly.
    auto slice = std::min<base::Clock::time_point>(deadline, now + milliseconds(50));
    t->channel_->WaitForStateChange(state, std::chrono::system_clock::now() + (slice - now));
    state = t->channel_->GetState(true);
  }
  t->stub_ = kvel::v1::KvelGateway::NewStub(t->channel_);
  return t;
}

bool Transport::ChannelReady() const {
  return channel_ != nullptr && channel_->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY;
}

PendingDial::PendingDial(DialSettings dial, TLSSettings tls) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  thread_ = std::thread([this, ctx, dial = std::move(dial), tls = std::move(tls)] {
    base::NameThisThread("gw-dial");
    std::shared_ptr<Transport> t;
    if (auto creds = TransportCredentials(tls, dial.addr)) {
      if (auto dialed = Transport::Dial(ctx, dial, *creds)) t = *dialed;
    }
    {
      std::lock_guard lk(mu_);
      result_ = std::move(t);
      done_ = true;
    }
    done_cv_.notify_all();
  });
}

PendingDial::~PendingDial() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Transport> PendingDial::Take(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  if (!base::WaitWithContext(lk, done_cv_, ctx, [&] { return done_; })) return nullptr;
  std::shared_ptr<Transport> t = std::move(result_);
  if (t != nullptr && !t->ChannelReady()) return nullptr;
  return t;
}

base::Status Transport::OpenStream(const base::Context& ctx) {
  on_ctx_done_ = ctx.OnDone([this] { call_ctx_.TryCancel(); });
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::NewError("grpc: the client connection is closing"));
  }
  stream_ = stub_->Connect(&call_ctx_);
  if (stream_ == nullptr) return base::Fail(base::NewError("stream not created"));
  return base::Ok();
}

bool Transport::Write(const kvel::v1::ClientFrame& frame) { return stream_ && stream_->Write(frame); }

bool Transport::Write(const kvel::v1::ClientFrame& frame, bool more) {
  if (!stream_) return false;
  grpc::WriteOptions options;
  if (more) options.set_buffer_hint();
  return stream_->Write(frame, options);
}

bool Transport::Read(kvel::v1::ServerFrame* frame) { return stream_ && stream_->Read(frame); }

grpc::Status Transport::Finish() {
  std::lock_guard lk(mu_);
  if (!final_status_) {
    final_status_ = stream_ ? stream_->Finish() : grpc::Status(grpc::StatusCode::CANCELLED, "no stream");
  }
  return *final_status_;
}

base::Status Transport::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  call_ctx_.TryCancel();
  return base::Ok();
}

Transport::~Transport() {
  on_ctx_done_.Reset();
  if (stream_ != nullptr) {
    call_ctx_.TryCancel();
    std::lock_guard lk(mu_);
    if (!final_status_) stream_->Finish();
  }
}

}  // namespace agentx::client
