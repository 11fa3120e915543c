/*
 * Writes the command line help, or a three-line build stamp, to a stream the caller picks, so the
 * same text can go to stdout on request or to stderr after a usage error. The two printers share
 * no changing state, can be called in any order and leave the stream open. The help is one
 * hand-written constant, so a command or flag that changes elsewhere needs its line edited here
 * too. The stamp comes from the header's compile-time constants, so new values need a rebuild.
 */
#include "cmd/agent/usage.h"

#include <cstdio>

namespace agentcmd {

// A const array at namespace scope would be private to this source file by default; the extern
// declaration in the header is what lets other files link to it. The compiler joins the adjacent
// literals into one string, so each output line needs its own \n. Two discover examples are split
// across literals without one: "--write-config " keeps its trailing space so that the file name in
// the next literal stays a separate argument.
const char kUsageText[] =
    "usage:\n"
    "  agent                             # Agent 실행\n"
    "  agent run                         # Agent 실행\n"
    "  agent version                     # 버전/커밋/빌드 시각 표시\n"
    "  agent setup [--output FILE]       # 대화형 설치 위저드 (5단계)\n"
    "  agent doctor [options]            # 설치/운영 전 preflight 점검\n"
    "  agent test-poll [options]         # DB 폴링 Dry Run (전송 안 함)\n"
    "  agent show-config [options]       # 현재 설정 표시 (시크릿 마스킹)\n"
    "  agent edit-config [options]       # 대화형 설정 편집\n"
    "  agent encrypt-config [options]    # 설정 파일 AES-256-GCM 암호화\n"
    "  agent decrypt-config [options]    # 암호화된 설정 복호화\n"
    "  agent install-service [options]   # OS 서비스 등록 (Linux/Windows)\n"
    "  agent uninstall-service [options] # OS 서비스 제거\n"
    "  agent service-status [options]    # 서비스 상태 확인\n"
    "  agent discover [options]          # 고객 데이터 위치 확인 및 설정 초안 생성\n"
    "  agent onboard [options]           # 자동 매핑 후보 검토형 온보딩\n"
    "\n"
    "setup examples:\n"
    "  agent setup                       # agent-config.yaml 생성\n"
    "  agent setup --output my-agent.yaml\n"
    "\n"
    "doctor examples:\n"
    "  agent doctor --config agent-config.yaml\n"
    "  agent doctor --config agent-config.yaml --skip-gateway\n"
    "  agent doctor --config agent-config.yaml --log-dir /var/log/kvel-agent\n"
    "  agent doctor --config agent-config.yaml --check-runtime-write\n"
    "\n"
    "test-poll examples:\n"
    "  agent test-poll                                # 기본 10건 조회\n"
    "  agent test-poll --limit 100                   # 100건 조회\n"
    "  agent test-poll --limit 1000 --verbose        # 1000건 + 상세 SQL\n"
    "  agent test-poll --config /path/to/config.yaml # 설정 파일 지정\n"
    "\n"
    "show-config/edit-config examples:\n"
    "  agent show-config                             # 설정 표시 (시크릿 마스킹)\n"
    "  agent show-config --show-secrets              # 시크릿 평문 표시\n"
    "  agent edit-config                             # 대화형 설정 편집\n"
    "  agent edit-config --config /path/to/config.yaml\n"
    "\n"
    "service examples:\n"
    "  agent install-service                          # agent_id 기반 서비스 등록\n"
    "  agent install-service --name my-agent --user welm\n"
    "  agent uninstall-service                        # 서비스 제거\n"
    "  agent service-status                           # 상태 확인\n"
    "\n"
    "encrypt/decrypt examples:\n"
    "  agent encrypt-config                           # agent-config.yaml 을 .enc 로 암호화\n"
    "  agent encrypt-config --config my.yaml --key my.key\n"
    "  agent decrypt-config --config agent-config.enc # stdout 출력\n"
    "  agent decrypt-config --config agent-config.enc --output decrypted.yaml\n"
    "\n"
    "discover examples:\n"
    "  agent discover --config bootstrap-agent.yaml\n"
    "  agent discover --db-type <종류> --host <주소> --database <이름> --username <계정> --password <비밀번호>\n"
    "  agent discover --config bootstrap-agent.yaml --table <발송 데이터 위치> --write-config "
    "agent-config.generated.yaml\n"
    "  agent discover --config bootstrap-agent.yaml --table <발송 데이터 위치> --write-install-bundle "
    "install-bundle.json\n"
    "\n"
    "onboard examples:\n"
    "  agent onboard --config bootstrap-agent.yaml --output agent-config.yaml\n"
    "  agent onboard --config bootstrap-agent.yaml --review-output onboarding-review.json --approved-by Jelvan\n"
    "  agent onboard --db-type <종류> --host <주소> --database <이름> --username <계정> --password <비밀번호>\n";

void PrintUsage(std::FILE* out) {
  // fputs copies the text as it is, so a percent sign added to the help would need no escaping.
  std::fputs(kUsageText, out);
  // Pushes the text out at once, even when the stream is a fully buffered pipe or file.
  std::fflush(out);
}

void PrintVersion(std::FILE* out) {
  // The stamp values are passed as arguments, not as the format, so a percent sign in them prints
  // literally.
  std::fprintf(out, "kvel-agent %s\n", kVersion);
  std::fprintf(out, "commit: %s\n", kCommit);
  // The second space pads the label to the width of "commit: ", which lines up the two values.
  std::fprintf(out, "built:  %s\n", kBuildTime);
  std::fflush(out);
}

}  // namespace agentcmd
