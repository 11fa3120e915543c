#include "agentx/control/plain_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fakecontrol/fake_control.h"

namespace agentx::control {
namespace {
namespace plain_client_test {

using namespace std::chrono_literals;
using fakecontrol::Op;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kBg = base::Context::Background();
constexpr const char* kToken = "gw-T0KEN-5ecret";

std::unique_ptr<fakecontrol::FakeControlPlane> PlainFake(std::string prefix = "") {
  fakecontrol::Options o;
  o.plain_http = true;
  o.path_prefix = std::move(prefix);
  auto f = std::make_unique<fakecontrol::FakeControlPlane>(o);
  EXPECT_TRUE(f->ok());
  return f;
}

// A loopback port with nothing listening.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(PlainClientTest, Construction) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
    std::string base;   // the base URL kept
  };
  const Case cases[] = {
      {"  https://control.example.com/api///  ", "", "https://control.example.com/api"},
      {"https://control.example.com", "", "https://control.example.com"},
      {"HTTPS://control.example.com:8443", "", "HTTPS://control.example.com:8443"},
      {"http://127.0.0.1:8080/", "", "http://127.0.0.1:8080"},
      {"http://127.1.2.3", "", "http://127.1.2.3"},
      {"http://[::1]:9000", "", "http://[::1]:9000"},
      {"http://LocalHost:9000", "", "http://LocalHost:9000"},
      {"///", "baseURL 비어있음", ""},
      {"   ", "baseURL 비어있음", ""},
      {"control.example.com", "control.base_url 형식 오류: control.example.com", ""},
      {"https:///heartbeat", "control.base_url 형식 오류: https:///heartbeat", ""},
      {"https://", "control.base_url 형식 오류: https:", ""},
      // The token would cross the network in clear text.
      {"http://control.example.com", "control.base_url 형식 오류: http://control.example.com", ""},
      {"http://10.0.0.1:80", "control.base_url 형식 오류: http://10.0.0.1:80", ""},
      {"http://128.0.0.1", "control.base_url 형식 오류: http://128.0.0.1", ""},
      {"http://localhost.example.com", "control.base_url 형식 오류: http://localhost.example.com", ""},
      {"ftp://127.0.0.1", "control.base_url 형식 오류: ftp://127.0.0.1", ""},
      // A password of the URL never shows.
      {"http://ops:hunter2@control.example.com", "control.base_url 형식 오류: http://ops:xxxxx@control.example.com",
       ""},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.url, "agent-1", kToken, 0s);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.url << ": " << client.error().Message();
      EXPECT_EQ((*client)->BaseURL(), c.base);
      EXPECT_EQ((*client)->RequestTimeout(), 5s);
    } else {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error().Message(), c.error) << c.url;
    }
  }
  // Nor does a token written into the URL.
  auto with_token = NewClient(std::string("ftp://h/?t=") + kToken, "a", kToken, 0s);
  ASSERT_FALSE(with_token);
  EXPECT_EQ(with_token.error().Message(), "control.base_url 형식 오류: ftp://h/?t=***");
  auto with_password = NewClient("https://ops:hunter2@control.example.com/x/", "a", kToken, 2s);
  ASSERT_TRUE(with_password);
  EXPECT_EQ((*with_password)->RedactedBaseURL(), "https://ops:xxxxx@control.example.com/x");
  EXPECT_EQ((*with_password)->RequestTimeout(), 2s);
}

TEST(PlainClientTest, PostsWithHeadersBelowTheBasePath) {
  auto fake = PlainFake("/api");
  fake->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"ok":true})"));
  auto client = NewClient(fake->BaseURL() + "//", "agent-1", kToken, 0s);
  ASSERT_TRUE(client) << client.error().Message();
  auto body = (*client)->Post(kBg, "/heartbeat", R"({"a":1})");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, R"({"ok":true})");
  auto reqs = fake->RequestsFor(Op::kHeartbeat);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("x-agent-id"), "agent-1");
  EXPECT_EQ(reqs[0].Header("x-agent-token"), kToken);
}

TEST(PlainClientTest, AnswersAndFailures) {
  auto fake = PlainFake();
  auto client = NewClient(fake->BaseURL(), "agent-1", kToken, 1s);
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    fakecontrol::Answer answer;
    std::string want_body;   // on success
    std::string want_error;  // substring, on failure
  };
  fakecontrol::Answer slow = fakecontrol::JSON(200, "{}");
  slow.delay = 10s;
  const Case cases[] = {
      {"empty 200", fakecontrol::JSON(200, ""), "", ""},
      {"204", fakecontrol::JSON(204, ""), "", ""},
      {"404 trimmed", fakecontrol::JSON(404, " no such agent\n"), "", "HTTP 404: no such agent"},
      {"redirect not followed", fakecontrol::Redirect(302, "/commands/claim"), "", "HTTP 302: "},
      {"token echoed", fakecontrol::JSON(401, std::string("bad token ") + kToken), "", "HTTP 401: bad token ***"},
      {"slow", slow, "", "Post \"" + fake->BaseURL() + "/heartbeat\": context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->PushAnswer(Op::kHeartbeat, c.answer);
    auto got = (*client)->Post(kBg, "/heartbeat", "{}");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want_body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error));
      EXPECT_THAT(got.error().Message(), Not(HasSubstr(kToken)));
    }
  }
  EXPECT_EQ(fake->Count(Op::kClaim), 0u);  // the redirect's target was never asked

  // At most 1 MiB of an answer is read, whatever its status (a time-out
  // that a loaded machine meets with a few MiB under the sanitizers).
  auto patient = NewClient(fake->BaseURL(), "agent-1", kToken, 60s);
  ASSERT_TRUE(patient);
  client = std::move(patient);
  fake->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, std::string(3 << 20, 'x')));
  auto big = (*client)->Post(kBg, "/heartbeat", "{}");
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->size(), kMaxPlainAnswerBytes);
  fake->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(500, std::string(3 << 20, 'y')));
  auto big_error = (*client)->Post(kBg, "/heartbeat", "{}");
  ASSERT_FALSE(big_error);
  EXPECT_EQ(big_error.error().Message().size(), std::string("HTTP 500: ").size() + kMaxPlainAnswerBytes);
}

TEST(PlainClientTest, TransportFailuresAndCancellation) {
  auto down = NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), "a", kToken, 1s);
  ASSERT_TRUE(down);
  auto refused = (*down)->Post(kBg, "/heartbeat", "{}");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Post \"http://127.0.0.1:"));

  auto fake = PlainFake();
  fake->SetAnswer(Op::kHeartbeat, fakecontrol::Silent());
  auto client = NewClient(fake->BaseURL(), "a", kToken, 1000s);
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::thread canceller([&, c = cancel] {
    ASSERT_TRUE(fake->WaitForCount(Op::kHeartbeat, 1, 30s));
    c();
  });
  auto got = (*client)->Post(ctx, "/heartbeat", "{}");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("context canceled"));
  fake->Stop();
}

TEST(PlainClientTest, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "[::1]", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "localhost.", "10.1.1.1", "0.0.0.0", "[::]", "[::2]", "[::ffff:10.0.0.1]", "::1",
                        "127.0.0.1.example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace plain_client_test
}  // namespace
}  // namespace agentx::control
