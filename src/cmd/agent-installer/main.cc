// kvel-agent-installer: converts a legacy installation into the supervised
// layout. Migration comes in a later release; this build prints its usage.
#include <cstdio>
#include <cstring>

static void Usage(std::FILE* out) {
  std::fprintf(out, "usage: kvel-agent-installer <migrate|recover|account-profile|version|help> [options]\n");
}

int main(int argc, char** argv) {
  if (argc >= 2) {
    if (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0) {
      std::printf("kvel-agent-installer %s\ncommit: %s\nbuilt:  %s\n", KVEL_VERSION, KVEL_COMMIT, KVEL_BUILD_TIME);
      return 0;
    }
    if (std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
  }
  Usage(stderr);
  return 2;
}
