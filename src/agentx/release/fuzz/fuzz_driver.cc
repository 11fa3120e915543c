// A seeded mutation driver for the fuzz targets when libFuzzer is not in the
// build (g++): runs every seed, then mutated inputs until the time budget or
// the iteration count is used up. A crash or sanitizer report ends the run;
// the input that caused it is saved as ./fuzz-crash-input first, and can be
// replayed by naming the file on the command line.
//
//   fuzz_<target> [--seconds N] [--iterations N] [--seed N] [file...]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agentx/release/fuzz/fuzz_target.h"

namespace {

std::string Mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& pool,
                   const std::vector<std::string>& dict) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 9) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!s.empty()) {
          static const unsigned char kVals[] = {0, 1, 0x7F, 0x80, 0xFF, '"', '\\', '{', '[', '0', '9', '/', '.'};
          s[pick(s.size())] = static_cast<char>(kVals[rng() % sizeof kVals]);
        }
        break;
      case 2:  // delete a range
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(s.size() - at, 64)));
        }
        break;
      case 3: {  // insert random bytes
        size_t at = pick(s.size() + 1);
        std::string ins(1 + pick(16), '\0');
        for (char& c : ins) c = static_cast<char>(rng());
        s.insert(at, ins);
        break;
      }
      case 4:  // duplicate a range
        if (!s.empty()) {
          size_t at = pick(s.size());
          size_t len = 1 + pick(std::min<size_t>(s.size() - at, 256));
          s.insert(pick(s.size() + 1), s.substr(at, len));
        }
        break;
      case 5:  // splice from another input
        if (!pool.empty()) {
          const std::string& o = pool[pick(pool.size())];
          if (!o.empty()) {
            size_t at = pick(o.size());
            s.insert(pick(s.size() + 1), o.substr(at, 1 + pick(std::min<size_t>(o.size() - at, 512))));
          }
        }
        break;
      case 6:  // dictionary word
        if (!dict.empty()) s.insert(pick(s.size() + 1), dict[pick(dict.size())]);
        break;
      case 7:  // overwrite a little-endian number
        if (s.size() >= 4) {
          size_t at = pick(s.size() - 3);
          uint32_t v = static_cast<uint32_t>(rng() % 3 == 0 ? 0xFFFFFFFFu : rng());
          std::memcpy(&s[at], &v, 4);
        }
        break;
      case 8:  // truncate
        if (!s.empty()) s.resize(pick(s.size()));
        break;
    }
  }
  if (s.size() > (1u << 20)) s.resize(1u << 20);
  return s;
}

// The input being run, for the crash handlers.
const std::string* g_current = nullptr;

void SaveCurrent() {
  if (g_current == nullptr) return;
  int fd = open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < g_current->size()) {
    ssize_t n = write(fd, g_current->data() + off, g_current->size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
  const char msg[] = "fuzz driver: input saved as fuzz-crash-input\n";
  (void)!write(2, msg, sizeof msg - 1);
}

void OnSignal(int sig) {
  SaveCurrent();
  signal(sig, SIG_DFL);
  raise(sig);
}

void Run(const std::string& in) {
  g_current = &in;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  g_current = nullptr;
}

}  // namespace

// Called by the sanitizers before they end the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

int main(int argc, char** argv) {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(SaveCurrent);
  signal(SIGABRT, OnSignal);
  signal(SIGSEGV, OnSignal);
  double seconds = 10;
  uint64_t iterations = UINT64_MAX, seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      files.push_back(a);
    }
  }
  if (!files.empty()) {  // replay given inputs only
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      Run(ss.str());
    }
    return 0;
  }
  std::vector<std::string> pool = FuzzSeeds();
  const std::vector<std::string> dict = FuzzDictionary();
  for (const auto& s : pool) Run(s);
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t n = 0;
  for (; n < iterations; ++n) {
    if ((n & 63) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    std::string base = pool[static_cast<size_t>(rng() % pool.size())];
    std::string in = Mutate(base, rng, pool, dict);
    Run(in);
    // Keep a few mutants around so that mutations can build on each other.
    if (rng() % 16 == 0) {
      if (pool.size() < 256) {
        pool.push_back(in);
      } else {
        pool[static_cast<size_t>(rng() % pool.size())] = in;
      }
    }
  }
  std::printf("%llu inputs run (seed %llu)\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(seed));
  return 0;
}
