// kvel-agent-bootstrap: supervises kvel-agent as an unprivileged child.
// Supervision comes in a later release; this build prints its usage.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("kvel-agent-bootstrap %s\ncommit: %s\nbuilt:  %s\n", KVEL_VERSION, KVEL_COMMIT, KVEL_BUILD_TIME);
    return 0;
  }
  std::fprintf(stderr, "usage: kvel-agent-bootstrap run --config /absolute/path/bootstrap.yaml\n");
  std::fprintf(stderr, "       kvel-agent-bootstrap version\n");
  return 2;
}
