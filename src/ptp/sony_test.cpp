/*
 * Checks the Sony layer from the raw parsers up to whole exchanges with a simulated camera. Cam
 * joins a Responder, a SonyCamera personality, an in-memory transport and a fake clock under one
 * Sony; tests shape the camera's answers, run an operation, then compare the result with the
 * request log and the time elapsed on the clock. The parser and label tests need no camera and
 * work from bytes built by hand or plain values. Expected error texts are compared in full, which
 * also pins the context that SonyConnect adds.
 */
#include "ptp/sony.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/bytes.h"
#include "base/format.h"
#include "base/testing/clockdrive.h"
#include "base/testing/testutil.h"
#include "ptp/testing/dataset_builder.h"
#include "ptp/testing/responder.h"
#include "ptp/testing/sony.h"

namespace pelorin::ptp {
namespace {

using namespace std::chrono_literals;
using ptptest::Builder;
using testutil::errorText;

// A Sony on the in-memory transport with a session already open.
struct Cam {
  // The order of the members matters: they are built from top to bottom, the camera and the
  // transport refer to r, and s opens its session through t while it is being built.
  ptptest::Responder r;
  ptptest::SonyCamera sony{r};
  base::FakeClock clock;
  std::shared_ptr<ptptest::MemoryTransport> t = std::make_shared<ptptest::MemoryTransport>(r);
  Sony s{Session::NewSession(t), clock};

  // The requests after OpenSession and GetDeviceInfo.
  std::vector<ptptest::Request> log() {
    auto l = r.Log();
    // Building Cam has already logged two requests. Dropping them lets index 0 be the first
    // request of the test itself.
    l.erase(l.begin(), l.begin() + 2);
    return l;
  }
};

// The error text of fn run on the fake clock (testutil::DriveClock), or
// "OK".
std::string drive(base::FakeClock& clock, base::Duration step, const std::function<void()>& fn) {
  std::string got = errorText([&] { testutil::DriveClock(clock, step, fn); });
  // An empty text means that nothing was thrown, so a table can write "OK" for success.
  return got.empty() ? "OK" : got;
}

TEST(SonyConnect, FifthExtInfoConnectsAfterFourWaits) {
  Cam c;
  // The first four GetExtDeviceInfo requests fail and the fifth is answered.
  c.sony.SetHandshake(5, false);
  const base::Time start = c.clock.Now();
  EXPECT_EQ(drive(c.clock, 50ms, [&] { c.s.SonyConnect(300); }), "OK");
  // Five tries have four waits between them: 4 × 50 ms.
  EXPECT_EQ(c.clock.Now().Sub(start), 200ms);
  EXPECT_EQ(c.s.Version, 300);
  const auto l = c.log();
  // Two connect phases, five tries and phase 3 make eight requests.
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0].Op, kOpSonySDIOConnect);
  EXPECT_EQ(l[0].Params, (std::vector<uint32_t>{1, 0, 0}));
  EXPECT_EQ(l[1].Params, (std::vector<uint32_t>{2, 0, 0}));
  for (size_t i = 2; i < 7; i++) {
    EXPECT_EQ(l[i].Op, kOpSonyGetExtDeviceInfo);
    EXPECT_EQ(l[i].Params, (std::vector<uint32_t>{300, 1}));
  }
  EXPECT_EQ(l[7].Op, kOpSonySDIOConnect);
  EXPECT_EQ(l[7].Params, (std::vector<uint32_t>{3, 0, 0}));
  // No step of the handshake sends data to the camera.
  for (const auto& q : l) EXPECT_FALSE(q.Data.has_value());
}

TEST(SonyConnect, Failures) {
  struct Case {
    std::string name;
    std::function<void(Cam&)> setup;
    std::string want;
    // How many GetExtDeviceInfo requests must be logged: 0 if an earlier phase fails, 60 if the
    // camera gives no usable answer, 1 if the first try succeeds and phase 3 fails.
    size_t extInfoTries;
  };
  const Case cases[] = {
      {"phase 1 refused", [](Cam& c) { c.r.Refuse(kOpSonySDIOConnect, 0x2019); },
       "SDIO connect 1: ptp: op 0x9201 failed: DeviceBusy (0x2019)", 0},
      {"phase 2 link", [](Cam& c) {
         // All three phases share one operation code, so the hook looks at the first parameter to
         // refuse a single phase.
         c.r.Hook(kOpSonySDIOConnect, [](const ptptest::Request& q) {
           return ptptest::Answer{uint16_t(q.Params[0] == 2 ? 0x2002 : 0x2001), {}, nullptr};
         });
       },
       "SDIO connect 2: ptp: op 0x9201 failed: GeneralError (0x2002)", 0},
      {"never answers", [](Cam& c) { c.sony.SetHandshake(1000, false); },
       "Sony camera didn't answer GetExtDeviceInfo (is it set to PC Remote?)", 60},
      {"answers one byte", [](Cam& c) {
         c.r.Hook(kOpSonyGetExtDeviceInfo, [](const ptptest::Request&) {
           // The version needs two bytes. One byte with an OK response is therefore retried like a
           // refusal.
           return ptptest::Answer{kRespOK, {}, ptptest::Bytes({0x2C})};
         });
       },
       "Sony camera didn't answer GetExtDeviceInfo (is it set to PC Remote?)", 60},
      {"only 200", [](Cam& c) { c.sony.SetHandshake(1, true); },
       "Sony camera didn't answer GetExtDeviceInfo (is it set to PC Remote?)", 60},
      {"phase 3", [](Cam& c) {
         c.r.Hook(kOpSonySDIOConnect, [](const ptptest::Request& q) {
           return ptptest::Answer{uint16_t(q.Params[0] == 3 ? 0x200F : 0x2001), {}, nullptr};
         });
       },
       "SDIO connect 3: ptp: op 0x9201 failed: AccessDenied (0x200f)", 1},
  };
  for (const auto& tc : cases) {
    Cam c;
    // The session is already open here, so the setup affects the handshake alone.
    tc.setup(c);
    const base::Time start = c.clock.Now();
    EXPECT_EQ(drive(c.clock, 50ms, [&] { c.s.SonyConnect(300); }), tc.want) << tc.name;
    size_t tries = 0;
    for (const auto& q : c.log()) tries += q.Op == kOpSonyGetExtDeviceInfo;
    EXPECT_EQ(tries, tc.extInfoTries) << tc.name;
    // 50 ms between tries, none after the last.
    const auto waits = tc.extInfoTries > 0 ? base::Duration(50ms) * int64_t(tc.extInfoTries - 1) : base::Duration(0);
    // Sixty tries must take 59 × 50 ms = 2.95 s. Zero tries is handled apart because subtracting 1
    // from an unsigned 0 would wrap.
    EXPECT_EQ(c.clock.Now().Sub(start), waits) << tc.name;
  }
}

// One property as the camera writes it, with the given tail after the form
// byte.
Builder propHead(Builder b, uint16_t code, uint16_t type, uint8_t settable, uint8_t enabled, uint64_t def,
                 uint64_t cur) {
  // Works on a copy and returns it, so callers assign the result back to their builder. The form
  // byte and what follows are left to the caller.
  b.U16(code).U16(type).U8(settable).U8(enabled).Typed(type, def).Typed(type, cur);
  return b;
}

// Each case gives the raw list and either the map or the error expected. They cover lists cut
// short, the optional second form-2 list, duplicates, unknown types and counts that don't match
// the bytes.
TEST(ParseSonyProps, Cases) {
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::string err;              // "" when the map comes back
    // The initializers follow the field order of SonyProp: code, type, settable, enabled, current,
    // string, form, min, max, step, values.
    std::map<uint16_t, SonyProp> want;
  };
  std::vector<Case> cases;
  {
    // Count 3, the second cut off inside its current value.
    Builder b;
    b.U64(3);
    b = propHead(b, 0xD218, kTypeINT8, 0, 1, 0, 80).U8(0);
    b = propHead(b, 0xD20D, kTypeUINT32, 1, 1, 0, 0);
    // Removes half of the four-byte current value. The reader fails inside the second property,
    // which is dropped, and the first is returned without an error.
    b.bytes.resize(b.bytes.size() - 2);
    cases.push_back({"second cut off", b.bytes, "", {{0xD218, {0xD218, 1, false, 1, 80, "", 0, 0, 0, 0, {}}}}});
  }
  {
    // An empty first list, then a second list of seven values.
    Builder b;
    b.U64(1);
    // The count 0 is followed by 7, which is below 512 and so starts a second list. As the first
    // list is empty, the second supplies the values.
    b = propHead(b, 0x5007, kTypeUINT16, 1, 1, 560, 560).U8(2).U16(0).U16(7);
    for (int v : {280, 350, 400, 560, 800, 1100, 1600}) b.U16(uint16_t(v));
    cases.push_back({"second list", b.bytes, "",
                     {{0x5007, {0x5007, 4, true, 1, 560, "", 2, 0, 0, 0, {280, 350, 400, 560, 800, 1100, 1600}}}}});
  }
  {
    // An empty first list, then the next property's code: left for it.
    Builder b;
    b.U64(2);
    b = propHead(b, 0x5007, kTypeUINT16, 1, 1, 0, 560).U8(2).U16(0);
    // The two bytes after the empty list are 0xD20D, far above 511, so they are read as this
    // property's code and not as a count.
    b = propHead(b, 0xD20D, kTypeUINT32, 1, 2, 0, 0x1003C).U8(0);
    cases.push_back({"next code", b.bytes, "",
                     {{0x5007, {0x5007, 4, true, 1, 560, "", 2, 0, 0, 0, {}}},
                      {0xD20D, {0xD20D, 6, true, 2, 0x1003C, "", 0, 0, 0, 0, {}}}}});
  }
  {
    // Both lists: the first wins; the second is consumed.
    Builder b;
    b.U64(2);
    // Three more values follow the first list. If they were not consumed, the reader would take
    // them for the start of the next property.
    b = propHead(b, 0xD21E, kTypeUINT32, 1, 1, 100, 200).U8(2).U16(2).U32(100).U32(200).U16(3).U32(1).U32(2).U32(3);
    b = propHead(b, 0xD213, kTypeUINT8, 0, 1, 1, 2).U8(0);
    cases.push_back({"both lists", b.bytes, "",
                     {{0xD21E, {0xD21E, 6, true, 1, 200, "", 2, 0, 0, 0, {100, 200}}},
                      {0xD213, {0xD213, 2, false, 1, 2, "", 0, 0, 0, 0, {}}}}});
  }
  {
    // Range, signed type, string, settable byte 2, a later duplicate.
    Builder b;
    b.U64(4);
    // The settable byte 2 must read as false, since 1 alone means settable. The negative values
    // are cut to 16 bits when written and must come back sign-extended.
    b = propHead(b, 0x5010, kTypeINT16, 2, 0, 0, uint64_t(-300)).U8(1).U16(uint16_t(-3000)).U16(3000).U16(333);
    b.U16(0xD2FE).U16(kTypeSTR).U8(1).U8(1).Str("").Str("FE 50mm").U8(0);
    b = propHead(b, 0xD218, kTypeINT8, 0, 1, 0, 50).U8(0);
    // The same code again with 40 in place of 50: the later entry wins.
    b = propHead(b, 0xD218, kTypeINT8, 0, 1, 0, 40).U8(0);
    cases.push_back({"range string duplicate", b.bytes, "",
                     {{0x5010, {0x5010, 3, false, 0, -300, "", 1, -3000, 3000, 333, {}}},
                      {0xD2FE, {0xD2FE, 0xFFFF, true, 1, 0, "FE 50mm", 0, 0, 0, 0, {}}},
                      {0xD218, {0xD218, 1, false, 1, 40, "", 0, 0, 0, 0, {}}}}});
  }
  {
    // An unknown type after a good property: the good one stays.
    Builder b;
    b.U64(2);
    b = propHead(b, 0xD218, kTypeINT8, 0, 1, 0, 80).U8(0);
    // The size of type 9 is unknown, so the reader can't find where this property ends and nothing
    // after it could be read either.
    b.U16(0xD20D).U16(9).U8(1).U8(1).U32(0).U32(0).U8(0);
    cases.push_back({"unknown type tail", b.bytes, "", {{0xD218, {0xD218, 1, false, 1, 80, "", 0, 0, 0, 0, {}}}}});
  }
  {
    Builder b;
    b.U64(1);
    b.U16(0xD20D).U16(9).U8(1).U8(1).U32(0).U32(0).U8(0);
    // The same property with no good one before it: the result would be empty, so the reader's
    // error is thrown.
    cases.push_back({"unknown type only", b.bytes, "ptp: unknown Sony data type 0x9", {}});
  }
  {
    // A count of 2^64 - 1 over one property: reading stops at the end.
    Builder b;
    // After the single property the position equals the size, which ends the loop without an
    // error.
    b.U64(~0ull);
    b = propHead(b, 0xD218, kTypeINT8, 0, 1, 0, 80).U8(0);
    cases.push_back({"huge count", b.bytes, "", {{0xD218, {0xD218, 1, false, 1, 80, "", 0, 0, 0, 0, {}}}}});
  }
  {
    // A form-2 list whose count runs past the end: nothing read.
    Builder b;
    b.U64(1);
    // 60000 values are announced and one is present. The second read fails, the property is
    // dropped and, with nothing else kept, the error comes out.
    b = propHead(b, 0xD21E, kTypeUINT32, 1, 1, 0, 0).U8(2).U16(60000).U32(100);
    cases.push_back({"list past the end", b.bytes, "ptp: short dataset", {}});
  }
  cases.push_back({"seven bytes", std::vector<uint8_t>(7, 0), "ptp: short dataset", {}});
  cases.push_back({"count 0", Builder().U64(0).bytes, "", {}});
  // One property is announced but no bytes follow the count. The loop never starts, so the result
  // is an empty map and no error.
  cases.push_back({"count 1 no bytes", Builder().U64(1).bytes, "", {}});
  for (const auto& tc : cases) {
    std::map<uint16_t, SonyProp> got;
    // When the parser throws, got is not assigned and stays empty, which is why the failing cases
    // expect an empty map.
    EXPECT_EQ(errorText([&] { got = ParseSonyProps(tc.data); }), tc.err) << tc.name;
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

TEST(ParseSonyProps, PersonalityListReadsBack) {
  auto props = ptptest::SonyCamera::StandardProps();
  // Added to the standard set are a string and a signed range, so that both kinds make the round
  // trip too.
  props[0xD2FE] = SonyProp{0xD2FE, kTypeSTR, false, 1, 0, "FE 50mm F1.8", 0, 0, 0, 0, {}};
  props[0x5010] = SonyProp{0x5010, kTypeINT16, true, 1, -1000, "", 1, -3000, 3000, 333, {}};
  // With and without the second form-2 list (protocols 300 and 200).
  EXPECT_EQ(ParseSonyProps(ptptest::EncodeSonyProps(props, true)), props);
  EXPECT_EQ(ParseSonyProps(ptptest::EncodeSonyProps(props, false)), props);
}

TEST(SonyLiveViewJPEG, Frames) {
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::string err;
  };
  auto header = [](uint32_t off, uint32_t size, size_t total) {
    Builder b;
    b.U32(off).U32(size);
    b.bytes.resize(total, 0);
    return b.bytes;
  };
  // Writes the FF D8 marker where it fits. For an offset outside the object it writes nothing and
  // leaves just the misleading header.
  auto withJPEGAt = [&](uint32_t off, uint32_t size, size_t total) {
    auto d = header(off, size, total);
    if (off + 2 <= total) {
      d[off] = 0xFF;
      d[off + 1] = 0xD8;
    }
    return d;
  };
  const Case cases[] = {
      {"good", ptptest::SonyLiveObject(jpeg), ""},
      {"offset 8, exact end", ptptest::SonyLiveObject(jpeg, 8), ""},
      {"size 3", withJPEGAt(16, 3, 32), "ptp: bad Sony live-view frame"},
      {"size 4", withJPEGAt(16, 4, 20), ""},
      {"one past the end", withJPEGAt(16, 5, 20), "ptp: bad Sony live-view frame"},
      // offset + size wraps to 8 in 32 bits.
      {"wrapping sum", withJPEGAt(0xFFFFFFF8, 16, 24), "ptp: bad Sony live-view frame"},
      {"huge size", withJPEGAt(8, 0xFFFFFFFF, 24), "ptp: bad Sony live-view frame"},
      {"no SOI", header(16, 6, 22), "ptp: bad Sony live-view frame"},
      {"seven bytes", std::vector<uint8_t>(7, 0xFF), "ptp: short dataset"},
  };
  for (const auto& tc : cases) {
    std::span<const uint8_t> got;
    EXPECT_EQ(errorText([&] { got = SonyLiveViewJPEG(tc.data); }), tc.err) << tc.name;
    if (tc.err.empty()) {
      const uint32_t off = base::LE32(tc.data, 0), size = base::LE32(tc.data, 4);
      // Comparing addresses shows that the result points into the input and is not a copy.
      EXPECT_EQ(got.data(), tc.data.data() + off) << tc.name;
      EXPECT_EQ(got.size(), size) << tc.name;
    }
  }
}

TEST(SonyLabels, Shutter) {
  // 1/10 has the denominator of the tenths but prints as a fraction, while 3/10 and 25/10 print as
  // decimals. 4/2 divides evenly and prints as whole seconds; 3/2 does not and stays a fraction.
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "Bulb"},
      {0x00050000, "?"},
      {ptptest::SonySpeed(1, 10), "1/10"},
      {ptptest::SonySpeed(1, 8000), "1/8000"},
      {ptptest::SonySpeed(25, 1), "25\""},
      {ptptest::SonySpeed(3, 10), "0.3\""},
      {ptptest::SonySpeed(25, 10), "2.5\""},
      {ptptest::SonySpeed(300, 10), "30\""},
      {ptptest::SonySpeed(3, 2), "3/2"},
      {ptptest::SonySpeed(1, 1), "1\""},
      {ptptest::SonySpeed(4, 2), "2\""},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(SonyShutterLabel(v), want) << base::Sprintf("%#x", v);
  // Exact comparison works here because the function performs the same single division of doubles.
  EXPECT_EQ(SonyShutterSeconds(ptptest::SonySpeed(1, 60)), 1.0 / 60);
  EXPECT_EQ(SonyShutterSeconds(ptptest::SonySpeed(25, 10)), 2.5);
  EXPECT_EQ(SonyShutterSeconds(0), 0);
  EXPECT_EQ(SonyShutterSeconds(0x00050000), 0);
}

TEST(SonyLabels, ISOAndAperture) {
  const std::pair<uint32_t, std::string> iso[] = {
      {100, "100"}, {0x01000000 | 3200, "3200 (MFNR)"}, {0xFFFFFF, "Auto"}, {0x01FFFFFF, "Auto"},
      {0x80000064, "100 (MFNR)"}, {0, "0"},
  };
  for (const auto& [v, want] : iso) EXPECT_EQ(SonyISOLabel(v), want) << v;
  const std::pair<uint32_t, std::string> f[] = {
      {560, "f/5.6"}, {800, "f/8"}, {1100, "f/11"}, {1000, "f/10"}, {180, "f/1.8"},
      {0xFFFD, "closed"}, {0, "--"}, {0xFFFE, "--"},
  };
  for (const auto& [v, want] : f) EXPECT_EQ(SonyFLabel(v), want) << v;
}

TEST(SonyOps, SetPropAndControlEncodeFirst) {
  Cam c;
  c.s.SetProp(0xD20D, kTypeUINT32, ptptest::SonySpeed(1, 125));
  c.s.Control(0xD2D1, kTypeINT16, uint64_t(int64_t(-3)));
  // Neither type 9 nor a string can be encoded. The throw comes before the request, so the log
  // below still holds two entries.
  EXPECT_EQ(errorText([&] { c.s.SetProp(0xD20D, 9, 1); }), "ptp: can't encode Sony type 0x9");
  EXPECT_EQ(errorText([&] { c.s.Control(0xD2C1, kTypeSTR, 1); }), "ptp: can't encode Sony type 0xffff");
  const auto l = c.log();
  ASSERT_EQ(l.size(), 2u);  // nothing sent for the encoding errors
  EXPECT_EQ(l[0].Op, kOpSonySetProp);
  EXPECT_EQ(l[0].Params, (std::vector<uint32_t>{0xD20D}));
  // 1/125 is 0x0001007D, with the numerator in the high half, and goes out low byte first as 7D 00
  // 01 00.
  EXPECT_EQ(l[0].Data, (std::vector<uint8_t>{0x7D, 0, 1, 0}));
  EXPECT_EQ(l[1].Op, kOpSonyControl);
  // -3 cut to 16 bits is 0xFFFD, sent as FD FF.
  EXPECT_EQ(l[1].Data, (std::vector<uint8_t>{0xFD, 0xFF}));
  EXPECT_EQ(c.sony.Get(0xD20D)->Current, ptptest::SonySpeed(1, 125));
}

TEST(SonyOps, PropsObjectsAndLiveView) {
  Cam c;
  auto props = c.s.AllProps();
  EXPECT_EQ(props, ptptest::SonyCamera::StandardProps());
  c.sony.AddToBuffer({"DSC01234.ARW", 0xB101, std::vector<uint8_t>(1000, 7)});
  // With one picture in the buffer this property reads 0x8001. After the picture has been fetched
  // below it is 0 again.
  EXPECT_EQ(c.s.AllProps().at(0xD215).Current, 0x8001);
  ObjectInfo info = c.s.ObjectInfo(kSonyBufferObject);
  EXPECT_EQ(info, (ObjectInfo{0xB101, 1000, "DSC01234.ARW"}));
  EXPECT_EQ(c.s.Object(kSonyBufferObject), std::vector<uint8_t>(1000, 7));
  EXPECT_EQ(c.s.AllProps().at(0xD215).Current, 0);
  // Fetching the picture emptied the buffer, so a second request for the same handle is refused.
  EXPECT_EQ(errorText([&] { c.s.Object(kSonyBufferObject); }),
            "ptp: op 0x1009 failed: InvalidObjectHandle (0x2009)");
  EXPECT_EQ(c.s.LiveViewJPEG(), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
  // The first byte of the marker is wrong while the header is valid, so the marker check alone
  // rejects the frame.
  c.sony.SetLiveObject(ptptest::SonyLiveObject({0x00, 0xD8, 0xFF, 0xD9}));
  EXPECT_EQ(errorText([&] { c.s.LiveViewJPEG(); }), "ptp: bad Sony live-view frame");
  // Makes the camera refuse the next read as busy. The refusal must reach the caller of AllProps
  // with its code intact.
  c.sony.BusyReads(1);
  try {
    c.s.AllProps();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(IsCode(e, 0x2019)) << e.Text();
  }
}

// A live-view object around a JPEG that libjpeg's cjpeg made comes out
// byte for byte, and djpeg decodes it.
TEST(SonyOps, LiveViewOfCjpegOutput) {
  if (!testutil::haveTool("cjpeg") || !testutil::haveTool("djpeg")) {
    GTEST_SKIP() << "cjpeg/djpeg missing (libjpeg-turbo-progs)";
  }
  testutil::TempDir dir;
  std::string ppm = "P6\n64 48\n255\n";
  for (int i = 0; i < 64 * 48; i++) {
    // A gradient across and one down, with the third channel constant. The largest values, 63 × 4
    // = 252 and 47 × 5 = 235, fit in a byte.
    ppm += char(i % 64 * 4);
    ppm += char(i / 64 * 5);
    ppm += char(128);
  }
  testutil::writeFile(dir / "in.ppm", ppm);
  ASSERT_EQ(testutil::run("cjpeg -quality 80 " + dir / "in.ppm" + " > " + dir / "in.jpg"), 0);
  const std::string jpeg = testutil::readFile(dir / "in.jpg");
  // 8 puts the JPEG directly after the header; the larger offsets leave a gap that must not end up
  // in the result.
  for (uint32_t offset : {8u, 16u, 136u}) {
    Cam c;
    c.sony.SetLiveObject(ptptest::SonyLiveObject({jpeg.begin(), jpeg.end()}, offset));
    const auto got = c.s.LiveViewJPEG();
    testutil::writeFile(dir / "out.jpg", std::string(got.begin(), got.end()));
    EXPECT_EQ(testutil::run("cmp -s " + dir / "in.jpg" + " " + dir / "out.jpg"), 0) << offset;
    // The nine bytes kept by head are the PPM magic and the dimensions, so the decoded picture
    // must have the original size.
    EXPECT_EQ(testutil::output("djpeg -pnm " + dir / "out.jpg" + " | head -c 9"), "P6\n64 48\n") << offset;
  }
}

}  // namespace
}  // namespace pelorin::ptp
