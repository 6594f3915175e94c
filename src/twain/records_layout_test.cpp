// Compares our record encoders and decoders with the same records declared
// by Python's ctypes (records_layout.py), an encoding we did not write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "twain/records.h"

namespace pelorin::twain {
namespace {

// Takes two hex digits for each byte, so "0aff" becomes 0x0A 0xFF. The i + 1 bound drops a lone
// last digit, and std::stoi throws when a pair starts with a letter past f.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The loop variable is unsigned so that bytes from 0x80 up index the table with 0 to 15: 0xE9
// gives 14 and 9, hence "e9". A signed char could shift to a negative index.
std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Each line of the script's output is a record name, its field values in decimal and, last, the
// expected bytes in hex. Words are split at white space, so a text field has to be one non-empty
// word or the later indexes shift.
TEST(TwainRecordsLayoutTest, MatchesCtypes) {
  if (!testutil::haveTool("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
  std::string text = testutil::output("/usr/bin/python3 " PELORIN_SOURCE_DIR "/src/twain/records_layout.py 7");
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string s; f >> s;) w.push_back(s);
    ASSERT_GE(w.size(), 2u) << line;
    const std::string& name = w[0];
    std::string want = unhex(w.back());
    auto u = [&](size_t i) { return std::stoull(w[i]); };
    auto i64 = [&](size_t i) { return std::stoll(w[i]); };
    Bytes wb(reinterpret_cast<const uint8_t*>(want.data()), want.size());
    std::string got;
    if (name == "identity") {
      Identity id;
      id.ID = uint32_t(u(1));
      id.Ver = {uint16_t(u(2)), uint16_t(u(3)), uint16_t(u(4)), uint16_t(u(5)), w[6]};
      id.ProtocolMajor = uint16_t(u(7));
      id.ProtocolMinor = uint16_t(u(8));
      id.SupportedGroups = uint32_t(u(9));
      id.Manufacturer = w[10];
      id.ProductFamily = w[11];
      id.ProductName = w[12];
      got = id.encode();
      // Decodes the bytes ctypes produced, not our own encoding, so an error made alike in encoder
      // and decoder can't cancel out.
      Identity back = decodeIdentity(wb);
      EXPECT_EQ(back.ID, id.ID);
      EXPECT_EQ(back.Ver.Country, id.Ver.Country);
      EXPECT_EQ(back.Ver.Info, id.Ver.Info);
      EXPECT_EQ(back.SupportedGroups, id.SupportedGroups);
      EXPECT_EQ(back.ProductName, id.ProductName);
    } else if (name == "capability") {
      got = encodeCapability(uint16_t(u(1)), uint16_t(u(2)), u(3));
    } else if (name == "status") {
      got = encodeStatus(uint16_t(u(1)), uint16_t(u(2)));
    } else if (name == "pendingxfers") {
      got = encodePendingXfers(int16_t(i64(1)), uint32_t(u(2)));
    } else if (name == "userinterface") {
      got = encodeUserInterface(u(1) != 0, u(2) != 0, u(3));
    } else if (name == "event") {
      got = encodeEvent(u(1));
    } else if (name == "callback") {
      got = encodeCallback(u(1));
    } else if (name == "entrypoint") {
      got = encodeEntryPoint();
    } else if (name == "setupmemxfer") {
      got = encodeSetupMemXfer(uint32_t(u(1)), uint32_t(u(2)), uint32_t(u(3)));
    } else if (name == "imageinfo") {
      ImageInfo info;
      // The line carries the raw 32-bit pattern. It goes through a double and back in the encoder,
      // so the byte comparison also demands that this round trip loses nothing.
      info.XResolution = fromFix32(uint32_t(u(1)));
      info.YResolution = fromFix32(uint32_t(u(2)));
      info.ImageWidth = int32_t(i64(3));
      info.ImageLength = int32_t(i64(4));
      info.SamplesPerPixel = int(u(5));
      // Words 6 to 13 are the eight sample depths, which is why the next field is read from word
      // 14.
      for (int k = 0; k < 8; k++) info.BitsPerSample[k] = int(u(6 + k));
      info.BitsPerPixel = int(u(14));
      info.Planar = u(15) != 0;
      info.PixelType = int(u(16));
      info.Compression = int(u(17));
      got = encodeImageInfo(info);
      ImageInfo back = decodeImageInfo(wb);
      EXPECT_EQ(back.XResolution, info.XResolution);
      EXPECT_EQ(back.ImageLength, info.ImageLength);
      EXPECT_EQ(back.BitsPerSample, info.BitsPerSample);
      EXPECT_EQ(back.Compression, info.Compression);
    } else if (name == "layout") {
      Frame fr{fromFix32(uint32_t(u(1))), fromFix32(uint32_t(u(2))), fromFix32(uint32_t(u(3))),
               fromFix32(uint32_t(u(4)))};
      got = encodeLayout(fr);
      EXPECT_EQ(getFrame(wb), fr);
    } else if (name == "memxfer") {
      memXfer m{uint16_t(u(1)), uint32_t(u(2)), uint32_t(u(3)), uint32_t(u(4)), uint32_t(u(5)),
                uint32_t(u(6)), uint32_t(u(7)), uint32_t(u(8)), uint32_t(u(9)), u(10)};
      got = m.encode();
      // Encoding the decoded record again checks all its encoded fields at once.
      EXPECT_EQ(decodeMemXfer(wb).encode(), want);
    } else {
      ADD_FAILURE() << "unknown record " << name;
      // Skips the comparison, since got is still empty, and leaves the line out of the count.
      continue;
    }
    EXPECT_EQ(hex(got), hex(want)) << name;
    n++;
  }
  // Without the count, a script that printed nothing would pass. There are 12 record names above,
  // so 240 lines make 20 a name on average.
  EXPECT_EQ(n, 20 * 12);
}

}  // namespace
}  // namespace pelorin::twain
