// The mapping-assist client against the fake service: replies in each
// accepted form, refusals, redirects, slow and oversize answers, and the
// key kept out of every error.
#include "agentx/onboarding/assist_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentx/onboarding/mapping.h"
#include "agentx/onboarding/test_layouts.h"
#include "testing/certs/test_certs.h"
#include "testing/fakemapping/fake_mapping.h"

namespace agentx::onboarding {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Distinctive enough that finding it in an error text can only mean the key leaked into it.
constexpr char kKey[] = "sk-test-9f8e7d6c5b4a";

// Builds a request from the shared message-queue layout; most tests need just some valid request
// and never look at its content.
AIMappingAssistRequest QueueRequest() {
  auto l = testlayouts::MsgQueue();
  return BuildAIMappingAssistRequest("mysql", AnalyzeTable(l.db_type, l.schema, l.name, l.columns, &l.samples));
}

// The 10 s limit keeps a stuck exchange from hanging the run; tests of slow replies set their own.
AIAssistClientConfig Config(const fakemapping::FakeMappingService& fake) {
  return {fake.URL(), kKey, std::chrono::seconds(10)};
}

const base::Context kBg = base::Context::Background();

// Covers the whole path once: trimming, headers, body bytes and decoding. The 201 shows that
// success is any 2xx status, not just 200.
TEST(AssistClient, PostsTheRequestAndDecodesTheReply) {
  fakemapping::FakeMappingService fake;
  fake.SetDefaultReply(fakemapping::JSONReply(201, R"({"approval_ready":true,"summary":"좋습니다"})"));
  auto req = QueueRequest();
  // Blanks around both settings must be gone by the time the request is sent, and the zero
  // time-out selects the 30 s default.
  AIAssistClientConfig cfg{"  " + fake.URL() + " ", std::string(" ") + kKey + "\t", {}};
  auto reply = RequestAIMappingAssist(kBg, cfg, req);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(reply->approval_ready);
  EXPECT_EQ(reply->summary, "좋습니다");

  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/mapping-assist");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].headers["x-api-key"], kKey);
  // The body must arrive byte for byte as the encoder produced it.
  EXPECT_EQ(got[0].body, *EncodeAIMappingAssistRequest(req));
}

// The reply may be wrapped in an envelope whose text holds the real JSON; two such shapes are
// tried.
TEST(AssistClient, EnvelopeReplies) {
  fakemapping::FakeMappingService fake;
  // Here the inner JSON also sits in a Markdown code fence with an upper-case language tag.
  fake.SetReply("/text", fakemapping::JSONReply(200, R"({"output_text":"```JSON\n{\"questions\":[\"seq?\"]}\n```"})"));
  // Neither text is valid JSON alone. Joined in order they give {"msg_type_values":{"sms":"1"}},
  // so this passes only if the parts are concatenated before parsing.
  fake.SetReply("/parts", fakemapping::JSONReply(200, R"({"output":[{"content":[{"text":"{\"msg_type_values\":"}]},)"
                                                      R"({"content":[{"text":"{\"sms\":\"1\"}}"}]}]})"));
  AIAssistClientConfig cfg = Config(fake);
  cfg.url = fake.URL("/text");
  auto a = RequestAIMappingAssist(kBg, cfg, QueueRequest());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->questions, std::vector<std::string>{"seq?"});
  cfg.url = fake.URL("/parts");
  auto b = RequestAIMappingAssist(kBg, cfg, QueueRequest());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->msg_type_values.at("sms"), "1");
}

TEST(AssistClient, Refusals) {
  fakemapping::FakeMappingService fake;
  // The body would decode as an approval, so only the status can cause the refusal.
  fake.SetReply("/err", fakemapping::JSONReply(500, R"({"approval_ready":true})"));
  fake.SetReply("/moved", fakemapping::RedirectReply(302, fake.URL("/elsewhere")));
  fake.SetReply("/elsewhere", fakemapping::JSONReply(200, R"({"approval_ready":true})"));
  // Status 200 gets this past the status check, and the decoder has to refuse it.
  fake.SetReply("/junk", fakemapping::TextReply(200, "<html>gateway</html>", "text/html"));

  // Each row leaves the time-out at zero, so the 30 s default applies throughout.
  struct Case {
    std::string name;
    AIAssistClientConfig cfg;
    std::string want;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"key missing", {fake.URL(), " ", {}}, "자동 매핑 보조 서비스 설정 없음"},
      {"url missing", {"", kKey, {}}, "자동 매핑 보조 서비스 설정 없음"},
      {"server error", {fake.URL("/err"), kKey, {}}, "자동 매핑 보조 응답 오류: status=500"},
      // A redirect is an answer, never followed: the key stays here.
      {"redirect", {fake.URL("/moved"), kKey, {}}, "자동 매핑 보조 응답 오류: status=302"},
      {"not json", {fake.URL("/junk"), kKey, {}}, "자동 매핑 보조 응답을 해석하지 못했습니다"},
      {"plain http to a remote host",
       {"http://mapping.example.com/v1", kKey, {}},
       "자동 매핑 보조 요청 초기화 실패: plain http is allowed only to a loopback address; use https"},
      {"other scheme", {"ftp://127.0.0.1/x", kKey, {}}, "자동 매핑 보조 요청 초기화 실패: "},
      {"not a url", {"://", kKey, {}}, "자동 매핑 보조 요청 초기화 실패: "},
      {"nothing listening", {"http://127.0.0.1:1/x", kKey, {}}, "자동 매핑 보조 요청 실패: "},
  };
  for (const auto& c : cases) {
    auto r = RequestAIMappingAssist(kBg, c.cfg, QueueRequest());
    ASSERT_FALSE(r) << c.name;
    const std::string& msg = r.error().Message();
    // A prefix is enough where the rest of the message is not pinned down, such as curl's own text
    // for a refused connection.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.want)) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
    EXPECT_THAT(msg, Not(HasSubstr(kKey))) << c.name;
  }
  // The redirect target would have answered with an approval, so a count of zero proves it was
  // never asked. The single hit on /moved also shows that there was no retry.
  EXPECT_EQ(fake.CountFor("/elsewhere"), 0u);
  EXPECT_EQ(fake.CountFor("/moved"), 1u);
}

// The fake service presents a certificate from a freshly generated test PKI, which the system's
// roots do not know. The handshake fails, so neither the key nor the body leaves the client.
TEST(AssistClient, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  auto pki = testcerts::GenerateTestPki();
  ASSERT_TRUE(pki) << pki.error().Message();
  auto files = testcerts::WriteTestPkiFiles(*pki);
  ASSERT_TRUE(files) << files.error().Message();
  fakemapping::FakeMappingService fake(fakemapping::TlsFiles{files->server_cert_file, files->server_key_file});
  fake.SetDefaultReply(fakemapping::JSONReply(200, R"({"approval_ready":true})"));
  auto r = RequestAIMappingAssist(kBg, Config(fake), QueueRequest());
  ASSERT_FALSE(r);
  // The request prefix, not the read one, because no reply headers ever arrived.
  EXPECT_TRUE(r.error().Message().starts_with("자동 매핑 보조 요청 실패: ")) << r.error().Message();
  EXPECT_THAT(r.error().Message(), Not(HasSubstr(kKey)));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(AssistClient, LoopbackHostsMayUsePlainHttp) {
  fakemapping::FakeMappingService fake;
  fake.SetDefaultReply(fakemapping::JSONReply(200, R"({"approval_ready":true})"));
  // One host by name and one by address, since IsLoopbackHost accepts them on separate branches.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    AIAssistClientConfig cfg{"http://" + host + ":" + std::to_string(fake.port()) + "/x", kKey, {}};
    auto r = RequestAIMappingAssist(kBg, cfg, QueueRequest());
    EXPECT_TRUE(r) << host << ": " << (r ? "" : r.error().Message());
  }
}

// Two limits can end the same slow exchange, and each must report its own cause.
TEST(AssistClient, SlowServiceEndsAtTheTimeoutOrTheContext) {
  fakemapping::FakeMappingService fake;
  fake.SetDefaultReply(fakemapping::SlowReply(std::chrono::seconds(30), R"({"approval_ready":true})"));
  AIAssistClientConfig cfg = Config(fake);
  // Only curl's timer can fire here, because the background context has no deadline.
  cfg.timeout = std::chrono::milliseconds(200);
  auto r = RequestAIMappingAssist(kBg, cfg, QueueRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "자동 매핑 보조 요청 실패: request timed out");

  // Now far longer than the context's 200 ms, so only the context can end the call, by way of
  // OnProgress.
  cfg.timeout = std::chrono::seconds(30);
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(200));
  r = RequestAIMappingAssist(ctx, cfg, QueueRequest());
  ASSERT_FALSE(r);
  // The cause must survive the wrapping so that callers can test for it and need not compare
  // texts.
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "자동 매핑 보조 요청 실패: context deadline exceeded");
  cancel();
}

// The headers arrive and the body then stalls, so the client has a final status when time runs
// out. That selects the read-failure text instead of the request-failure one.
TEST(AssistClient, BodyThatNeverCompletesIsAReadFailure) {
  fakemapping::FakeMappingService fake;
  fake.SetDefaultReply(fakemapping::StallingReply(R"({"summary":)"));
  AIAssistClientConfig cfg = Config(fake);
  cfg.timeout = std::chrono::milliseconds(300);
  auto r = RequestAIMappingAssist(kBg, cfg, QueueRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "자동 매핑 보조 응답 읽기 실패: request timed out");
}

TEST(AssistClient, OversizeBodiesAreCutAtTheCap) {
  fakemapping::FakeMappingService fake;
  // A reply followed by more filler than the cap still decodes: the cut
  // falls in the trailing blanks.
  fake.SetReply("/padded", fakemapping::JSONReply(200, R"({"approval_ready":true})" + std::string(2'500'000, ' ')));
  // A body that never ends is read up to the cap and then fails to decode.
  fake.SetReply("/endless", fakemapping::EndlessReply(R"({"summary":")"));
  AIAssistClientConfig cfg = Config(fake);
  cfg.url = fake.URL("/padded");
  // The JSON takes 23 bytes, so the cut at 2,000,000 keeps it whole with 1,999,977 of the blanks
  // behind it.
  auto ok = RequestAIMappingAssist(kBg, cfg, QueueRequest());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->approval_ready);
  // The string opened in this body never closes, so whatever is kept up to the cap is incomplete
  // JSON.
  cfg.url = fake.URL("/endless");
  auto cut = RequestAIMappingAssist(kBg, cfg, QueueRequest());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "자동 매핑 보조 응답을 해석하지 못했습니다");
}

// Environment variables belong to the whole process, so the test sets or clears both before each
// read.
TEST(AssistClient, SettingsFromTheEnvironment) {
  ::setenv("KVEL_MAPPING_SERVICE_URL", "  https://assist.example/v1 ", 1);
  ::unsetenv("KVEL_MAPPING_SERVICE_KEY");
  AIAssistClientConfig cfg = DefaultAIAssistClientConfig();
  EXPECT_EQ(cfg.url, "https://assist.example/v1");
  // A URL without a key is not enough; both must be set.
  EXPECT_FALSE(cfg.Available());
  EXPECT_EQ(cfg.timeout, std::chrono::seconds(30));
  ::setenv("KVEL_MAPPING_SERVICE_KEY", " k ", 1);
  // Settings are read anew on each call, so the key set just above shows up without a restart.
  cfg = DefaultAIAssistClientConfig();
  EXPECT_EQ(cfg.api_key, "k");
  EXPECT_TRUE(cfg.Available());
  ::unsetenv("KVEL_MAPPING_SERVICE_URL");
  ::unsetenv("KVEL_MAPPING_SERVICE_KEY");
}

// A proxy on 127.0.0.1 that counts the connections it gets and closes them.
class CountingProxy {
 public:
  // The zeroed port in the address lets the system pick a free one, and getsockname then reads it
  // back. The thread starts last, once the socket and port_ are set.
  CountingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy listener";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 20 ms at a time, so a stop request is noticed soon even when nobody
        // connects.
        if (::poll(&p, 1, 20) == 1) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            // Counted before the close: by the time a client sees the hang-up, accepted() already
            // includes it, and a test can check the count without waiting.
            ++accepted_;
            ::close(c);
          }
        }
      }
    });
  }
  // The thread must be finished before the descriptor is closed, or it could poll a number already
  // reused for something else.
  ~CountingProxy() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the listener thread writes it while the test thread reads it.
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// Sets a variable for the length of a scope and puts the former state back, even when an ASSERT
// leaves the test early.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied at once, because the setenv that follows may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the object, as the string literals used here do.
  const char* name_;
  // Empty means the variable was not set at all, which differs from set to ""; the destructor
  // unsets it in that case.
  std::optional<std::string> old_;
};

// The key never goes to a proxy for any loopback address. Every target here
// is a closed loopback port (the proxy listens on 127.0.0.1 only), so a
// direct attempt is refused at once.
TEST(AssistClient, LoopbackIsNeverProxied) {
  CountingProxy proxy;
  const std::string p = std::to_string(proxy.port());
  // Lower case matters: curl ignores an upper-case HTTP_PROXY.
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + p);
  ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:" + p);
  ScopedEnv no_proxy("no_proxy", "");
  // The last host is IPv4 loopback in IPv6 form, which the no-proxy list does not name, so it
  // relies on the client setting an empty proxy itself.
  for (std::string host : {"127.0.0.2", "127.1.2.3", "[::1]", "[::ffff:127.0.0.2]"}) {
    AIAssistClientConfig cfg{"http://" + host + ":" + p + "/x", kKey, std::chrono::seconds(5)};
    auto r = RequestAIMappingAssist(kBg, cfg, QueueRequest());
    ASSERT_FALSE(r) << host;
    EXPECT_TRUE(r.error().Message().starts_with("자동 매핑 보조 요청 실패: ")) << host << ": " << r.error().Message();
    // The request fails whether it went direct or through the proxy, so this count is what tells
    // the two apart.
    EXPECT_EQ(proxy.accepted(), 0) << host;
  }
  // The proxy is in use for other hosts (the name is never resolved here:
  // the proxy gets it and hangs up).
  AIAssistClientConfig remote{"https://mapping.example.invalid/x", kKey, std::chrono::seconds(5)};
  EXPECT_FALSE(RequestAIMappingAssist(kBg, remote, QueueRequest()));
  // Without this one hit, the zeros above could simply mean that the proxy variables had no
  // effect.
  EXPECT_EQ(proxy.accepted(), 1);
}

TEST(AssistClient, KeyWithControlCharactersIsRefusedBeforeAnythingIsSent) {
  fakemapping::FakeMappingService fake;
  fake.SetDefaultReply(fakemapping::JSONReply(200, R"({"approval_ready":true})"));
  // The bad characters are a CR LF pair, a lone LF, DEL and NUL. The explicit length 7 keeps the
  // text after the NUL, which a plain literal would drop, leaving a valid "abc".
  for (const std::string& key :
       std::vector<std::string>{"abc\r\nX-Injected: 1", "abc\ndef", "abc\x7f", std::string("abc\0def", 7)}) {
    AIAssistClientConfig cfg{fake.URL(), key, {}};
    auto r = RequestAIMappingAssist(kBg, cfg, QueueRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "자동 매핑 보조 요청 실패: net/http: invalid header field value for \"X-API-Key\"");
  }
  // One check after the loop covers all four keys, since the fake records every request it gets.
  EXPECT_TRUE(fake.Requests().empty());
  // A tab inside is a valid header character.
  AIAssistClientConfig tab{fake.URL(), "abc\tdef", {}};
  EXPECT_TRUE(RequestAIMappingAssist(kBg, tab, QueueRequest()));
}

}  // namespace
}  // namespace agentx::onboarding
