/*
 * Checks the Nikon class and its parsers against a scripted in-memory responder. Each session test
 * sets up the responder, opens or builds a session, calls a method and compares the result, often
 * together with the requests logged. The parsers, the prohibition texts and the shutter labels are
 * run directly over tables of inputs. The tables concentrate on limits: lists one byte short,
 * counts larger than the data, end markers in odd places, and values on either side of a change of
 * format.
 */
#include "ptp/nikon.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/testutil.h"
#include "ptp/testing/dataset_builder.h"
#include "ptp/testing/responder.h"

namespace pelorin::ptp {
namespace {

using ptptest::Answer;
using ptptest::Builder;
using ptptest::Bytes;
using ptptest::Request;
using testutil::errorText;

constexpr uint16_t kPropExposureTime = 0x500D;
constexpr uint16_t kPropNikonShutter = 0xD100;

// A Nikon on the in-memory transport; the responder is set up by the test
// before the session opens.
struct Cam {
  // t is built from r, so r must be declared first. n comes last and is destroyed first, while the
  // transport it uses still exists.
  ptptest::Responder r;
  std::shared_ptr<ptptest::MemoryTransport> t = std::make_shared<ptptest::MemoryTransport>(r);
  std::unique_ptr<Nikon> n;

  void open() { n = std::make_unique<Nikon>(Session::NewSession(t)); }
  // The requests after OpenSession and GetDeviceInfo.
  std::vector<Request> log() {
    // Needs a session opened with open(), which logs the two requests dropped here. Tests that
    // construct a Session by hand must read r.Log() directly.
    auto l = r.Log();
    l.erase(l.begin(), l.begin() + 2);
    return l;
  }
  std::vector<uint16_t> ops() {
    std::vector<uint16_t> out;
    for (const auto& q : log()) out.push_back(q.Op);
    return out;
  }
};

// The type is only there to make a complete descriptor; HasProp looks at the code alone.
PropDesc prop(uint16_t code) {
  PropDesc d;
  d.Code = code;
  d.Type = kTypeUINT32;
  return d;
}

// Answers with a counted array of codes. The codes are captured by value because the hook runs
// long after this function has returned.
void serveVendorProps(ptptest::Responder& r, std::vector<uint16_t> codes) {
  r.Hook(kOpNikonVendorProps,
         [codes](const Request&) { return Answer{kRespOK, {}, Bytes(Builder().U16Array(codes).bytes)}; });
}

TEST(NikonInit, OperationTests) {
  struct Case {
    std::string name;
    bool listVendorOps;  // the DeviceInfo lists 0x90CA and 0x90C2
    bool listNothing;    // the DeviceInfo lists no operations at all
    std::vector<uint16_t> wantOps;
    std::vector<uint32_t> wantStartupParams;
  };
  // The rows separate the two tests NikonInit uses. 0x90CA goes through Has, which accepts an
  // empty operation list, while 0x90C2 goes through Supports, which does not. When other
  // operations are listed but neither of these, nothing is sent.
  const Case cases[] = {
      {"both listed", true, false, {kOpNikonVendorProps, kOpNikonStartup}, {1}},
      // An unknown camera is taken to have 0x90CA, but 0x90C2 must be listed.
      {"no operations listed", false, true, {kOpNikonVendorProps}, {}},
      {"other operations listed", false, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cam cam;
    if (c.listVendorOps) {
      cam.r.Operations.push_back(kOpNikonVendorProps);
      cam.r.Operations.push_back(kOpNikonStartup);
    }
    // Both operations are hooked in each row, even where the DeviceInfo leaves them out, so a
    // request that is missing from the log was withheld by NikonInit and not refused by the
    // responder.
    serveVendorProps(cam.r, {0xD100, 0xD1A3});
    cam.r.Hook(kOpNikonStartup, [](const Request&) { return Answer{}; });
    if (c.listNothing) {
      // A session whose DeviceInfo lists no operations.
      auto s = std::make_unique<Session>(cam.t, true, DeviceInfo{});
      // A session constructed this way sends nothing by itself, so the whole log is compared below
      // without dropping any requests.
      cam.n = std::make_unique<Nikon>(std::move(s));
      // Has and Supports disagree on this camera, and that difference is what makes NikonInit ask
      // for the property codes but skip start-up.
      EXPECT_TRUE(cam.n->Has(0x1234));
      EXPECT_FALSE(cam.n->session().Supports(kOpNikonStartup));
      cam.n->NikonInit();
      std::vector<uint16_t> ops;
      for (const auto& q : cam.r.Log()) ops.push_back(q.Op);
      EXPECT_EQ(ops, c.wantOps);
    } else {
      cam.open();
      cam.n->NikonInit();
      EXPECT_EQ(cam.ops(), c.wantOps);
      if (c.listVendorOps) {
        // Index 1 is the start-up request, which exists only in the row that lists both
        // operations; the other logs are shorter.
        EXPECT_EQ(cam.log()[1].Params, c.wantStartupParams);
      }
    }
    // Each row that expects any request expects 0x90CA, so a non-empty wantOps also means that the
    // codes were learnt.
    const bool learnt = !c.wantOps.empty();
    EXPECT_EQ(cam.n->VendorProps, learnt ? std::vector<uint16_t>({0xD100, 0xD1A3}) : std::vector<uint16_t>{});
  }
}

TEST(NikonInit, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(ptptest::Responder&)> setup;
  };
  // Covers the different ways to get no usable list: a refusal, an array that promises 3 codes and
  // holds 1, and an OK without data. The last row refuses start-up as well.
  const Case cases[] = {
      {"0x90CA refused", [](ptptest::Responder& r) { r.Refuse(kOpNikonVendorProps, 0x2005); }},
      {"short array", [](ptptest::Responder& r) {
         r.Hook(kOpNikonVendorProps, [](const Request&) {
           return Answer{kRespOK, {}, Bytes(Builder().U32(3).U16(0xD100).bytes)};
         });
       }},
      {"no data", [](ptptest::Responder& r) {
         r.Hook(kOpNikonVendorProps, [](const Request&) { return Answer{}; });
       }},
      {"0x90C2 refused too", [](ptptest::Responder& r) {
         r.Refuse(kOpNikonVendorProps, 0x2019);
         r.Refuse(kOpNikonStartup, 0x2019);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cam cam;
    cam.r.Operations.push_back(kOpNikonVendorProps);
    cam.r.Operations.push_back(kOpNikonStartup);
    // Start-up answers OK by default. This comes before c.setup so that a row can still replace it
    // with a refusal.
    cam.r.Hook(kOpNikonStartup, [](const Request&) { return Answer{}; });
    c.setup(cam.r);
    cam.open();
    EXPECT_NO_THROW(cam.n->NikonInit());
    EXPECT_TRUE(cam.n->VendorProps.empty());
    // Start-up is expected in each row, so a failed property list must not end NikonInit early.
    EXPECT_EQ(cam.ops(), (std::vector<uint16_t>{kOpNikonVendorProps, kOpNikonStartup}));
  }
}

TEST(Nikon, HasProp) {
  struct Case {
    std::string name;
    std::vector<uint16_t> standard;  // the DeviceInfo's properties
    std::vector<uint16_t> vendor;    // 0x90CA's list
    uint16_t code;
    bool want;
  };
  // An unlisted code counts as present only when both lists are empty. A single entry in either
  // list is enough to make absence mean false, as in the two "only" rows.
  const Case cases[] = {
      {"both empty", {}, {}, 0xD100, true},
      {"in the standard list", {0x500D}, {}, 0x500D, true},
      {"only the standard list, missing", {0x500D}, {}, 0xD100, false},
      {"only the vendor list, missing", {}, {0xD1A3}, 0xD100, false},
      {"in the vendor list", {0x500D}, {0xD100}, 0xD100, true},
      {"in neither", {0x500D}, {0xD100}, 0x5007, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cam cam;
    // The responder lists other operations by default, so without this line Has would be false and
    // NikonInit would never fetch the vendor list.
    cam.r.Operations.push_back(kOpNikonVendorProps);
    for (uint16_t p : c.standard) cam.r.SetProperty(prop(p));
    serveVendorProps(cam.r, c.vendor);
    cam.open();
    cam.n->NikonInit();
    EXPECT_EQ(cam.n->HasProp(c.code), c.want);
  }
}

TEST(Nikon, HasPropWithoutDeviceInfo) {
  Cam cam;
  // std::nullopt stands for a session that has no DeviceInfo at all, unlike the empty DeviceInfo
  // used in the NikonInit tests.
  cam.n = std::make_unique<Nikon>(std::make_unique<Session>(cam.t, true, std::nullopt));
  EXPECT_TRUE(cam.n->Has(0x9207));
  EXPECT_TRUE(cam.n->HasProp(0xD100));
  // Set by hand, as NikonInit is not run here. One vendor code is enough to end the assumption
  // that everything is supported, even with no DeviceInfo to consult.
  cam.n->VendorProps = {0xD1A3};
  EXPECT_FALSE(cam.n->HasProp(0xD100));
  EXPECT_TRUE(cam.n->HasProp(0xD1A3));
}

// Builds an event list whose count is independent of the records, so it can promise more or fewer
// than follow. cut removes bytes from the end and must not be larger than the list itself.
std::vector<uint8_t> events(uint16_t count, std::vector<std::pair<uint16_t, uint32_t>> recs, size_t cut = 0) {
  Builder b;
  b.U16(count);
  for (auto [code, param] : recs) b.U16(code).U32(param);
  b.bytes.resize(b.bytes.size() - cut);
  return b.bytes;
}

TEST(NikonEvents, Parse) {
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::vector<NikonEvent> want;
  };
  // Two records take 2 + 2 * 6 = 14 bytes. One byte less and the whole list is dropped, including
  // the first record, which is still complete. A record beyond the count is ignored.
  const Case cases[] = {
      {"count 2 in 14 bytes", events(2, {{0x4002, 0xFFFF0001}, {0xC102, 7}}),
       {{0x4002, 0xFFFF0001}, {0xC102, 7}}},
      {"count 2 in 13 bytes", events(2, {{0x4002, 1}, {0xC102, 7}}, 1), {}},
      {"count 1 with a spare record", events(1, {{0x400D, 0}, {0x4002, 9}}), {{0x400D, 0}}},
      {"count 0", events(0, {}), {}},
      {"one byte", {0x01}, {}},
      {"empty", {}, {}},
      {"huge count, few bytes", events(0xFFFF, {{0x4002, 1}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseNikonEvents(c.data), c.want);
  }
}

TEST(NikonEvents, ThroughTheSession) {
  Cam cam;
  cam.r.Hook(kOpNikonEvents, [](const Request&) {
    return Answer{kRespOK, {}, Bytes(events(2, {{0x4002, 0xFFFF0001}, {0xC101, 3}}))};
  });
  cam.open();
  EXPECT_EQ(cam.n->Events(), (std::vector<NikonEvent>{{0x4002, 0xFFFF0001}, {0xC101, 3}}));
  // Refusing the operation overrides the hook above. A refusal is thrown to the caller, whereas a
  // malformed list merely gives no events.
  cam.r.Refuse(kOpNikonEvents, 0x2019);
  EXPECT_EQ(errorText([&] { cam.n->Events(); }), "ptp: op 0x90c7 failed: DeviceBusy (0x2019)");
}

TEST(NikonLiveView, JPEGBounds) {
  using V = std::vector<uint8_t>;
  struct Case {
    std::string name;
    V data;
    V want;  // empty: fails
  };
  // In the first row the start is at index 3 and the end marker finishes at 9, so 9 + 1 - 3 = 7
  // bytes are returned. In the row where FF D8 lacks its FF, the real start is also at 3, and its
  // third byte is at the same time the first byte of the end marker.
  const Case cases[] = {
      {"header, JPEG, padding", {1, 2, 3, 0xFF, 0xD8, 0xFF, 0xE0, 5, 0xFF, 0xD9, 0, 0},
       {0xFF, 0xD8, 0xFF, 0xE0, 5, 0xFF, 0xD9}},
      {"the last end marker wins", {0xFF, 0xD8, 0xFF, 0xFF, 0xD9, 7, 0xFF, 0xD9, 1},
       {0xFF, 0xD8, 0xFF, 0xFF, 0xD9, 7, 0xFF, 0xD9}},
      {"no end marker", {9, 0xFF, 0xD8, 0xFF, 0xDB, 1, 2}, {0xFF, 0xD8, 0xFF, 0xDB, 1, 2}},
      {"end marker only before the start", {0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 4}, {0xFF, 0xD8, 0xFF, 4}},
      {"FF D8 without FF is no start", {0xFF, 0xD8, 0x00, 0xFF, 0xD8, 0xFF, 0xD9}, {0xFF, 0xD8, 0xFF, 0xD9}},
      {"bare start", {0xFF, 0xD8, 0xFF}, {0xFF, 0xD8, 0xFF}},
      {"no start", {0xFF, 0xD8, 0x00, 0xFF, 0xD9}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty want can mark failure because a frame that is found has at least its three start
    // bytes.
    if (c.want.empty()) {
      EXPECT_EQ(errorText([&] { NikonLiveViewJPEG(c.data); }), "ptp: Nikon live-view frame has no JPEG");
      continue;
    }
    auto got = NikonLiveViewJPEG(c.data);
    EXPECT_EQ(V(got.begin(), got.end()), c.want);
  }
}

TEST(NikonObjectInfo, ParentAtOffset38) {
  ptptest::Object o{5, "DSC_0005.NEF", 0x3000, Bytes({1, 2, 3})};
  std::vector<uint8_t> full = ptptest::EncodeObjectInfo(o);
  // The fixed fields of an ObjectInfo take 52 bytes before the file name. The check also keeps the
  // writes to bytes 38 to 41 inside the vector.
  ASSERT_GE(full.size(), 53u);
  // Parent object 0x00010203 at 38..41.
  full[38] = 0x03, full[39] = 0x02, full[40] = 0x01, full[41] = 0x00;
  // The parent is little-endian, so 03 02 01 00 reads as 0x00010203. Four different byte values
  // reveal a wrong offset or byte order.
  NikonObjectInfo got = ParseNikonObjectInfo(full);
  EXPECT_EQ(got, (NikonObjectInfo{0x3000, 3, 0x00010203, "DSC_0005.NEF"}));

  // A dataset too short for the name fails as ParseObjectInfo does.
  std::vector<uint8_t> short41(full.begin(), full.begin() + 41);
  EXPECT_EQ(errorText([&] { ParseNikonObjectInfo(short41); }), "ptp: short dataset");
}

TEST(NikonObjectInfo, ThroughTheSession) {
  Cam cam;
  // No format is passed, and the checks below expect 0x3801, PTP's code for an EXIF/JPEG image.
  const uint32_t h = cam.r.AddObject("DSC_0001.JPG", {0xFF, 0xD8, 0xFF, 0xD9});
  cam.open();
  NikonObjectInfo got = cam.n->ObjectInfo(h);
  EXPECT_EQ(got.Format, 0x3801);
  EXPECT_EQ(got.CompressedSize, 4u);
  EXPECT_EQ(got.Filename, "DSC_0001.JPG");
  EXPECT_EQ(cam.n->Object(h), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_EQ(errorText([&] { cam.n->ObjectInfo(99); }), "ptp: op 0x1008 failed: InvalidObjectHandle (0x2009)");
}

TEST(Nikon, DeviceReadyAndBusy) {
  Cam cam;
  cam.r.Hook(kOpNikonDeviceReady, [](const Request&) { return Answer{}; });
  cam.open();
  EXPECT_NO_THROW(cam.n->DeviceReady());
  struct Case {
    uint16_t code;
    bool busy;
  };
  // 0xA201 lies right beside the busy code 0xA200, and 0x2002 is PTP's general error; neither may
  // count as busy.
  for (const Case& c : {Case{0x2019, true}, Case{0xA200, true}, Case{0xA201, false}, Case{0x2002, false}}) {
    SCOPED_TRACE(c.code);
    // The same camera serves all four codes, so each refusal has to replace the one before.
    cam.r.Refuse(kOpNikonDeviceReady, c.code);
    try {
      cam.n->DeviceReady();
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(IsNikonBusy(e), c.busy);
      // Wrapping the error with %w must not hide its code, since callers may add context before
      // asking whether the camera is busy.
      EXPECT_EQ(IsNikonBusy(base::Errorf("waiting: %w", e)), c.busy);
    }
  }
  // Looks at all five calls, the accepted one and the four refused: none may carry parameters or a
  // data phase.
  const auto l = cam.log();
  for (const auto& q : l) {
    EXPECT_TRUE(q.Params.empty());
    EXPECT_FALSE(q.Data.has_value());
  }
}

TEST(Nikon, LiveViewThroughTheSession) {
  Cam cam;
  cam.r.Hook(kOpNikonLiveView, [](const Request&) {
    // Four header bytes come first and one padding byte last, so the expected frame is bytes 4 to
    // 8.
    return Answer{kRespOK, {}, Bytes({0, 0, 0, 0, 0xFF, 0xD8, 0xFF, 0xFF, 0xD9, 0})};
  });
  cam.open();
  EXPECT_EQ(cam.n->LiveViewJPEG(), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xFF, 0xD9}));
}

TEST(Nikon, ProhibitReasons) {
  struct Case {
    uint32_t bits;
    std::string want;
  };
  // Rows with two reasons show which one wins. From 0x20000 | 0x400000 on, each row pairs a reason
  // with a later one in the table, so reordering those entries breaks a row. In 0x120 the higher
  // bit 0x100 beats 0x20, so it is table order that counts, not bit position.
  const Case cases[] = {
      {0, ""},
      {0x1000000, ""},
      {0x4, "code 0x00000004"},
      {0x1000004, "code 0x01000004"},
      {0x120, "battery exhausted"},
      {0x20, "minimum aperture warning \u2014 lock the lens aperture ring at its smallest aperture (or use an "
             "E/G lens)"},
      {0x20000 | 0x400000, "temperature too high"},
      {0x400000 | 0x8000, "in mirror-up operation"},
      {0x8000 | 0x80000000, "the camera is still processing a shot"},
      {0x80000000 | 0x200000, "the exposure mode isn't P/A/S/M"},
      {0x200000 | 0x100000, "shutter speed is Bulb"},
      {0x100000 | 0x80000, "card unformatted"},
      {0x80000 | 0x1000, "card error"},
      {0x1000 | 0x1000000, "an unretrieved picture is waiting in the camera's buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(NikonLiveViewProhibitReason(c.bits), c.want);
  }
}

TEST(Nikon, ShutterLabelsAndSeconds) {
  struct Case {
    uint32_t v;
    std::string vendor;  // NikonShutterLabel
    double vendorSec;
    std::string std;  // ExposureTimeLabel
    double stdSec;
  };
  // Each value goes through both encodings, though it usually makes sense in one. 1 << 16 | 250 is
  // 1/250 as a fraction, but as a count it is 65786, or 6.5786 s. In the other direction 40 is
  // 0.004 s as a count, while as a fraction its numerator is 0. The pair 3000 and 2999 marks the
  // border at 0.3 s between decimal and fractional labels.
  const Case cases[] = {
      {0xFFFFFFFD, "Time", 0, "Time", 0},
      {0xFFFFFFFE, "x200", 0, "?", 0},
      {0xFFFFFFFF, "Bulb", 0, "Bulb", 0},
      {0, "?", 0, "?", 0},
      {1 << 16 | 250, "1/250", 0.004, "6.6\"", 6.5786},
      {15 << 16 | 10, "1.5\"", 1.5, "98.3\"", 98.3050},
      {30 << 16 | 1, "30\"", 30, "196.6\"", 196.6081},
      {1 << 16 | 1, "1\"", 1, "6.6\"", 6.5537},
      {40, "0\"", 0, "1/250", 0.004},
      {5000, "0\"", 0, "0.5\"", 0.5},
      {3000, "0\"", 0, "0.3\"", 0.3},
      {2999, "0\"", 0, "1/3", 0.2999},
      {10000, "0\"", 0, "1\"", 1},
      {1, "0\"", 0, "1/10000", 0.0001},
      {3, "0\"", 0, "1/3333", 0.0003},
      {80, "0\"", 0, "1/125", 0.008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(NikonShutterLabel(c.v), c.vendor);
    EXPECT_NEAR(NikonShutterSeconds(c.v), c.vendorSec, 1e-9);
    EXPECT_EQ(ExposureTimeLabel(c.v), c.std);
    // The tolerance is wider than for the vendor seconds; 1e-4 is one unit of this encoding.
    EXPECT_NEAR(ExposureTimeSeconds(c.v), c.stdSec, 1e-4);
  }
}

// Rounding halves to even would give 1/312 and 1/12 for the two half cases, so this pins the
// rounding rule itself. The rows for 16 and 400 divide evenly and serve as a control.
TEST(Nikon, ExposureTimeRoundsHalvesAwayFromZero) {
  struct Case {
    uint32_t v;
    std::string want;
  };
  // 10000/v: v = 16 → 625; v = 32 → 312.5 → 313; v = 400 → 25; v = 800 → 12.5 → 13.
  for (const Case& c : {Case{16, "1/625"}, Case{32, "1/313"}, Case{400, "1/25"}, Case{800, "1/13"}}) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(ExposureTimeLabel(c.v), c.want);
  }
}

}  // namespace
}  // namespace pelorin::ptp
