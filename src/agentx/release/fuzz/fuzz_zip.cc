// The ZIP reader and its terminal-envelope check on arbitrary bytes.
#include "agentx/release/archive_reader.h"
#include "agentx/release/fuzz/fuzz_target.h"
#include "testing/releasekit/archive_builder.h"

// The result is discarded because the run only looks for crashes and hangs, and a refused archive
// is as good an outcome as a parsed one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  agentx::release::ArchiveLimits limits{5, 3, 1 << 20, 2 << 20, 1000};
  (void)agentx::release::ReadZip(in, limits);
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  std::vector<releasekit::ZipEntry> e(4);
  const char* names[] = {"checksums.sha256", "package-manifest.json", "package-manifest.sig", "payload/kvel-agent.exe"};
  for (int i = 0; i < 4; ++i) {
    e[i].name = names[i];
    // Sizes grow with the index, 200, 700, 1200 and 1700 bytes, and entries 0 and 2 ask for
    // deflate.
    e[i].data = std::string(200 + 500 * i, static_cast<char>('a' + i));
    e[i].deflate = i % 2 == 0;
  }
  // Three seeds: all four entries, the first alone, and an archive with no entries.
  return {releasekit::BuildZip(e), releasekit::BuildZip({e[0]}), releasekit::BuildZip({})};
}

std::vector<std::string> FuzzDictionary() {
  return {"PK\x03\x04",       "PK\x01\x02", "PK\x05\x06", "PK\x06\x07",
          "\xFF\xFF\xFF\xFF", "\xFF\xFF",   "payload/",   "\x10\x00\x00\x00"};
}
