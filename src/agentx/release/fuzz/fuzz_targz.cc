// The TAR-in-gzip reader. The first input byte chooses the mode: even bytes
// feed the rest as a TAR stream that the harness compresses first (so the
// TAR parser sees structure, not CRC failures), odd bytes feed it raw.
#include "agentx/release/archive_reader.h"
#include "agentx/release/fuzz/fuzz_target.h"
#include "testing/releasekit/archive_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  agentx::release::ArchiveLimits limits{4 + (data[0] >> 4), 2 + ((data[0] >> 1) & 7), 1 << 20, 2 << 20, 1000};
  if ((data[0] & 1) == 0) {
    std::string gz = releasekit::Gzip(rest, 1);
    (void)agentx::release::ReadTarGzip(gz, limits);
  } else {
    (void)agentx::release::ReadTarGzip(rest, limits);
  }
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  std::vector<releasekit::TarEntry> entries(4);
  const char* names[] = {"checksums.sha256", "package-manifest.json", "package-manifest.sig", "payload/kvel-agent"};
  for (int i = 0; i < 4; ++i) {
    entries[i].name = names[i];
    entries[i].data = std::string(100 + 300 * i, static_cast<char>('a' + i));
  }
  entries[1].pax.emplace_back("comment", "x");
  entries[3].gnu_long_name = true;
  std::string tar = releasekit::BuildTar(entries);
  return {std::string(1, '\0') + tar, std::string(1, '\x01') + releasekit::BuildTarGz(entries),
          std::string(1, '\0') + releasekit::BuildTar({entries[0]})};
}

std::vector<std::string> FuzzDictionary() {
  return {
      "ustar\0"
      "00",
      "ustar  ",
      "path=",
      "size=",
      "GNU.sparse.map=",
      "././@LongLink",
      "0000644\0",
      "00000001000\0",
      std::string(512, '\0')};
}
