// The setup wizard's pieces that need no database: default ports and ids,
// the gateway's TCP test, and the retry dialogue of the database step.
#include "agentx/setup/wizard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace agentx::setup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A socket bound to a loopback port; listening or not.
class LoopbackPort {
 public:
  // The address is zeroed, so port 0 is requested and the kernel picks a free one, which
  // getsockname() reads back. A socket that should not listen is closed at once: its number stays
  // in port_, and connecting there is expected to be refused.
  LoopbackPort(int family, bool listen) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // port_ stays 0 when the socket or the bind fails, which is how a test detects a missing
    // address family. The destructor closes the descriptor.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (listen) {
      ::listen(fd_, 4);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Mixed case checks the lower-casing, and the empty type checks the 3306 fallback. "Msg_Queue.Tbl"
// becomes "msg-queue-tbl" behind the prefix, while a blank name trims to nothing and leaves the
// prefix alone.
TEST(Wizard, DefaultPortsAndAgentIDs) {
  const struct {
    const char* type;
    int port;
  } ports[] = {{"mysql", 3306}, {"MariaDB", 3306}, {"postgres", 5432}, {"MSSQL", 1433}, {"oracle", 1521}, {"", 3306}};
  for (const auto& c : ports) EXPECT_EQ(DBDefaultPort(c.type), c.port) << c.type;
  EXPECT_EQ(DefaultAgentID("Msg_Queue.Tbl"), "agent-msg-queue-tbl");
  EXPECT_EQ(DefaultAgentID("  "), "agent-");
}

// Covers an accepting port, a refusing one with its exact error text, and the brackets around an
// IPv6 host. The last check compares only the start of the message, leaving the system's reason
// open.
TEST(Wizard, GatewayTCPTest) {
  LoopbackPort open(AF_INET, true);
  EXPECT_TRUE(DialTCP("127.0.0.1", open.port(), std::chrono::seconds(5)));
  LoopbackPort closed(AF_INET, false);
  auto st = DialTCP("127.0.0.1", closed.port(), std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(closed.port()) + ": connect: connection refused");
  LoopbackPort closed6(AF_INET6, false);
  // Without IPv6 the bind fails and the port is 0, so there is nothing to dial.
  if (closed6.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  st = DialTCP("::1", closed6.port(), std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("dial tcp [::1]:" + std::to_string(closed6.port()) + ": "));
}

// A refused database: the step is offered again (from its header, without
// the earlier answers), and declining ends the run with the step's chain.
TEST(Wizard, RefusedDatabaseRetriesThenGivesUp) {
  // Both ports are closed, so the gateway test and both database tries are meant to fail without
  // any server.
  LoopbackPort gw(AF_INET, false), db(AF_INET, false);
  const std::string db_port = std::to_string(db.port());
  // One line per prompt, in the order the steps ask. "3" selects postgres and "9" is outside the
  // five choices. The final "n" is still unread when the second try fails, so the run ends by
  // refusal and not through the end of input.
  std::istringstream in("::1\n" + std::to_string(gw.port()) + "\nsecret-token\nn\n" +   // step 1
                        "3\n127.0.0.1\n" + db_port + "\nshop\nagent\ndb-secret\ny\n" +  // try 1, retry
                        "9\n127.0.0.1\n" + db_port + "\nshop\nagent\n\nn\n");           // try 2, give up
  std::ostringstream out;
  Prompter p(in, out);
  Wizard w(p, "never-written.yaml");
  auto st = w.Run();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("Step 2 (DB) 실패: DB 연결 실패: DB "));
  const std::string screen = out.str();
  EXPECT_THAT(screen,
              HasSubstr("\n  GW 연결 테스트 ([::1]:" + std::to_string(gw.port()) + ")...\n  !! GW 연결 실패: "));
  EXPECT_THAT(screen, HasSubstr("  (설정은 저장되며, Agent 실행 시 재연결을 시도합니다)\n"));
  EXPECT_THAT(screen, HasSubstr("  * 1. mysql\n    2. mariadb\n    3. postgres\n    4. mssql\n    5. oracle\n"));
  EXPECT_THAT(screen, HasSubstr("  DB 포트 [5432]: "));
  EXPECT_THAT(screen, HasSubstr("  DB 포트 [3306]: "));  // "9" chose the default, mysql
  EXPECT_THAT(screen, HasSubstr("\n  DB 접속 테스트 (agent@127.0.0.1:" + db_port + "/shop)...\n  !! DB 접속 실패: "));
  // The header is printed once per try, so two show that the whole step was repeated.
  size_t headers = 0;
  for (size_t pos = 0; (pos = screen.find("Step 2/5: 고객사 DB 연결 설정", pos)) != std::string::npos; ++pos) ++headers;
  EXPECT_EQ(headers, 2u);
  EXPECT_THAT(screen, ::testing::Not(HasSubstr("secret-token")));
  EXPECT_THAT(screen, ::testing::Not(HasSubstr("db-secret")));
  // Giving up in step 2 must leave no file, as writing happens in step 5.
  EXPECT_EQ(::access("never-written.yaml", F_OK), -1);
}

}  // namespace
}  // namespace agentx::setup
