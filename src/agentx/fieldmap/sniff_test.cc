/*
 * Checks DetectContentType against a table of small inputs, each with the type it should yield.
 * The table covers matches, near misses such as a tag without its terminator, and the text and
 * binary fallbacks.
 */
#include "agentx/fieldmap/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace agentx::fieldmap {
namespace {

using namespace std::string_literals;

TEST(DetectContentTypeTest, Signatures) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // The s suffix keeps zero bytes that a plain literal would lose on conversion to std::string. In
  // the mp4 entry the size 0x18 is 24, the exact length of the data; a larger size would be
  // rejected.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif87", "GIF87a\x01\0"s, "image/gif"},
      {"gif89", "GIF89a\x01\0"s, "image/gif"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff wave is not webp", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"html after white space, any case", " \n<hTmL><body>", "text/html; charset=utf-8"},
      {"html tag needs a terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"korean text", "안녕하세요", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      // Only the first 512 bytes are looked at.
      {"binary beyond the window", std::string(512, 'a') + "\x01"s, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // The name is streamed because all cases fail on this same line; EXPECT_EQ lets the loop go on
    // after a mismatch.
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

}  // namespace
}  // namespace agentx::fieldmap
