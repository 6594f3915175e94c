/*
 * Drives a Fuji through a real Session against a scripted in-memory responder and checks both what
 * it returns and which requests it sent. Most tests script the answers, open the session, call one
 * method and then read the request log, so operation order, parameters and data phases are pinned
 * along with the results. ParseFujiEvents, ParseObjectHandles and the label functions are tested
 * directly from tables of inputs, without a camera. Hooks that describe the camera are in place
 * before the session opens, while refusals are added afterwards.
 */
#include "ptp/fuji.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/testing/testutil.h"
#include "ptp/testing/dataset_builder.h"
#include "ptp/testing/responder.h"
#include "ptp/usb.h"

namespace pelorin::ptp {
namespace {

using ptptest::Answer;
using ptptest::Builder;
using ptptest::Bytes;
using ptptest::Request;
using testutil::errorText;

// A Fujifilm on the in-memory transport with a session already open.
struct Cam {
  // The order of these members matters: t is built from r, so r has to come first, and f is
  // destroyed before the transport and responder it talks through.
  ptptest::Responder r;
  std::shared_ptr<ptptest::MemoryTransport> t = std::make_shared<ptptest::MemoryTransport>(r);
  std::unique_ptr<Fuji> f;

  // Runs before open(), because the session asks for its DeviceInfo while opening and the camera
  // has to be described by then.
  Cam() {
    PropDesc action;
    action.Code = kFujiPropAction;
    action.Type = kTypeUINT16;
    action.Writable = true;
    r.SetProperty(action);
    r.Operations.push_back(kOpInitiateCapture);
  }
  void open() { f = std::make_unique<Fuji>(Session::NewSession(t)); }
  // The requests after OpenSession and GetDeviceInfo.
  std::vector<Request> log() {
    // Works on a copy, so the responder's own log stays whole. The session must be open: with
    // fewer than two requests logged, begin() + 2 would point past the end.
    auto l = r.Log();
    l.erase(l.begin(), l.begin() + 2);
    return l;
  }
};

// The action code travels as a little-endian u16, so 0x0304 is sent as 04 03. The capture that
// follows carries two zero parameters and no data phase at all, which differs from an empty one.
TEST(FujiAction, WritesTheCodeThenCaptures) {
  Cam c;
  c.r.Hook(kOpInitiateCapture, [](const Request&) { return Answer{}; });
  c.open();
  c.f->Action(0x0304);
  const auto l = c.log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Op, kOpSetDevicePropValue);
  EXPECT_EQ(l[0].Params, std::vector<uint32_t>{kFujiPropAction});
  EXPECT_EQ(l[0].Data, (std::vector<uint8_t>{0x04, 0x03}));
  EXPECT_EQ(l[1].Op, kOpInitiateCapture);
  EXPECT_EQ(l[1].Params, (std::vector<uint32_t>{0, 0}));
  EXPECT_FALSE(l[1].Data.has_value());
}

TEST(FujiAction, Failures) {
  struct Case {
    std::string name;
    uint16_t refuseOp;
    uint16_t code;
    std::string want;
    // Shows where Action stopped: 1 means the refused write kept the capture from being sent, 2
    // means the capture itself was sent and refused.
    size_t wantRequests;
  };
  const Case cases[] = {
      {"write refused", kOpSetDevicePropValue, 0x2019,
       "action 0x0005: ptp: op 0x1016 failed: DeviceBusy (0x2019)", 1},
      {"capture refused", kOpInitiateCapture, 0x2019,
       "action 0x0005: ptp: op 0x100e failed: DeviceBusy (0x2019)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cam cam;
    cam.r.Hook(kOpInitiateCapture, [](const Request&) { return Answer{}; });
    cam.open();
    // Set after the hook on purpose: in the second row both concern InitiateCapture, and the
    // refusal has to win over the hook's OK.
    cam.r.Refuse(c.refuseOp, c.code);
    try {
      cam.f->Action(0x0005);
      // Reached only when Action returns normally. Without it, a call that throws nothing would
      // skip both checks in the handler unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_TRUE(IsCode(e, c.code));
    }
    EXPECT_EQ(cam.log().size(), c.wantRequests);
  }
}

TEST(FujiProps, PropU16AndSetProp) {
  Cam c;
  PropDesc d;
  d.Code = 0xD209;
  d.Type = kTypeUINT16;
  d.Writable = true;
  d.Current = 3;
  c.r.SetProperty(d);
  // Scripts three kinds of reply: one byte for 0xD001, no data phase for 0xD002, and otherwise the
  // property's current value followed by two spare bytes, which PropU16 must ignore. The value is
  // looked up at each request, so a read after SetProp sees the new one. A code that reaches the
  // last line must have been registered, since p is dereferenced.
  c.r.Hook(kOpGetDevicePropValue, [&c](const Request& q) {
    if (q.Params[0] == 0xD001) return Answer{kRespOK, {}, Bytes({7})};
    if (q.Params[0] == 0xD002) return Answer{};
    auto p = c.r.Property(static_cast<uint16_t>(q.Params[0]));
    return Answer{kRespOK, {}, Bytes(Builder().U16(static_cast<uint16_t>(p->Current)).U16(0xAAAA).bytes)};
  });
  c.open();
  EXPECT_EQ(c.f->PropU16(0xD209), 3);
  // Only reads are hooked, so this write is handled by the responder's own property store. PropU16
  // and PropDesc must then both report 2.
  c.f->SetProp(0xD209, kTypeUINT16, 2);
  EXPECT_EQ(c.f->PropU16(0xD209), 2);
  EXPECT_EQ(c.f->PropDesc(0xD209).Current, 2);
  EXPECT_EQ(errorText([&] { c.f->PropU16(0xD001); }), "ptp: short dataset");
  EXPECT_EQ(errorText([&] { c.f->PropU16(0xD002); }), "ptp: short dataset");
}

// Builds a changed-property list: a u16 count, then 6 bytes for each record. The count is taken as
// given, not from recs, so a list can promise more or less than it holds. cut drops bytes from the
// end and must not exceed 2 + 6 * recs.size(), or the new size would wrap.
std::vector<uint8_t> changed(uint16_t count, std::vector<std::pair<uint16_t, uint32_t>> recs, size_t cut = 0) {
  Builder b;
  b.U16(count);
  for (auto [code, v] : recs) b.U16(code).U32(v);
  b.bytes.resize(b.bytes.size() - cut);
  return b.bytes;
}

TEST(FujiEvents, Parse) {
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::vector<FujiEvent> want;
  };
  // Two entries need 2 + 2 * 6 = 14 bytes. With 13 the result is empty, not the one entry that is
  // still complete. The huge count promises 393212 bytes where 8 are present.
  const Case cases[] = {
      {"two entries", changed(2, {{0xD209, 3}, {0x500D, 4000}}), {{0xD209, 3}, {0x500D, 4000}}},
      {"one byte short", changed(2, {{0xD209, 3}, {0x500D, 4000}}, 1), {}},
      {"spare bytes", changed(1, {{0xD209, 3}, {0x500D, 4000}}), {{0xD209, 3}}},
      {"count 0", changed(0, {}), {}},
      {"one byte", {2}, {}},
      {"huge count", changed(0xFFFF, {{0xD209, 3}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseFujiEvents(c.data), c.want);
  }
}

TEST(FujiEvents, ReadsTheChangedList) {
  Cam c;
  c.r.Hook(kOpGetDevicePropValue, [](const Request& q) {
    // Any other property is answered with DevicePropNotSupported, so the test passes only if
    // Events reads kFujiPropChanged.
    if (q.Params[0] != kFujiPropChanged) return Answer{0x200A, {}, nullptr};
    return Answer{kRespOK, {}, Bytes(changed(1, {{0xD209, 3}}))};
  });
  c.open();
  EXPECT_EQ(c.f->Events(), std::vector<FujiEvent>({{0xD209, 3}}));
}

TEST(FujiObjects, Handles) {
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::vector<uint32_t> want;
    std::string err;
  };
  // A count of 3 needs 4 + 12 = 16 bytes and 12 are given. For 0x40000001, four times the count is
  // 0x100000004, which is 4 in 32 bits; with the 4 bytes of the count itself that would match the
  // 8 bytes present, so the length check has to be done in wider arithmetic or by division.
  const Case cases[] = {
      {"two", Builder().U32Array({5, 0x80000002}).bytes, {5, 0x80000002}, ""},
      {"none", Builder().U32(0).bytes, {}, ""},
      {"count beyond the data", Builder().U32(3).U32(5).U32(6).bytes, {}, "ptp: short dataset"},
      {"count that wraps in 32 bits", Builder().U32(0x40000001).U32(5).bytes, {}, "ptp: short dataset"},
      {"huge count", Builder().U32(0xFFFFFFFF).bytes, {}, "ptp: short dataset"},
      {"no count", {1, 0}, {}, "ptp: short dataset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error text decides which way a row goes, not want, because the row "none" succeeds with
    // an empty list.
    if (!c.err.empty()) {
      EXPECT_EQ(errorText([&] { ParseObjectHandles(c.data); }), c.err);
      continue;
    }
    EXPECT_EQ(ParseObjectHandles(c.data), c.want);
  }
}

TEST(FujiObjects, ListReadDelete) {
  Cam c;
  c.r.Operations.push_back(kOpDeleteObject);
  const uint32_t a = c.r.AddObject("DSCF0001.RAF", {1, 2, 3}, 0xB103);
  const uint32_t b = c.r.AddObject("DSCF0001.JPG", {0xFF, 0xD8, 0xFF, 0xD9});
  // The hook only answers OK and removes nothing from the responder; the test judges the deletion
  // by the request that was sent.
  c.r.Hook(kOpDeleteObject, [](const Request&) { return Answer{}; });
  c.open();
  EXPECT_EQ(c.f->ObjectHandles(), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(c.f->ObjectInfo(a), (ObjectInfo{0xB103, 3, "DSCF0001.RAF"}));
  EXPECT_EQ(c.f->Object(b), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
  c.f->DeleteObject(a);
  const auto l = c.log();
  ASSERT_EQ(l.size(), 4u);
  // In PTP these parameters ask for all storages (0xFFFFFFFF), with no filter on format or parent.
  EXPECT_EQ(l[0].Params, (std::vector<uint32_t>{0xFFFFFFFF, 0, 0}));
  EXPECT_EQ(l[3].Op, kOpDeleteObject);
  EXPECT_EQ(l[3].Params, (std::vector<uint32_t>{a, 0}));
}

TEST(FujiLiveView, OpenCaptureWithItsTransactionID) {
  // Over USB the transport reports the id InitiateOpenCapture used.
  ptptest::Responder r;
  r.Hook(kOpInitiateOpenCapture, [](const Request&) { return Answer{}; });
  r.Hook(kOpTerminateOpenCapture, [](const Request&) { return Answer{}; });
  auto t = std::make_shared<usbTransport>(std::make_unique<ptptest::LoopbackPipe>(&r));
  Fuji f(Session::NewSession(t));
  // One more request before live view moves the transaction id on, so StartLiveView has to report
  // the id really used, 4 here, and StopLiveView has to send that same number back.
  f.ObjectHandles();
  TID tid;
  f.StartLiveView(tid);
  EXPECT_TRUE(tid.Known);
  f.StopLiveView(tid.ID);
  auto l = r.Log();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[3].Op, kOpInitiateOpenCapture);
  EXPECT_EQ(l[3].Params, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(l[3].TID, 4u);
  EXPECT_EQ(tid.ID, 4u);
  EXPECT_EQ(l[4].Op, kOpTerminateOpenCapture);
  EXPECT_EQ(l[4].Params, std::vector<uint32_t>{4});

  // The in-memory transport reports none: the id is unknown and 0.
  Cam c;
  c.r.Hook(kOpInitiateOpenCapture, [](const Request&) { return Answer{}; });
  c.open();
  // Starts with a stale id marked as known, so the checks below hold only if StartLiveView
  // overwrites both fields.
  TID none{7, true};
  c.f->StartLiveView(none);
  EXPECT_FALSE(none.Known);
  EXPECT_EQ(none.ID, 0u);
}

TEST(FujiLiveView, Frames) {
  using V = std::vector<uint8_t>;
  struct Case {
    std::string name;
    V object;
    std::string err;
  };
  // The 3-byte row begins like a JPEG and still fails, while 4 bytes pass, so length counts as
  // well as the leading bytes. The number in the message is the size of the object received.
  const Case cases[] = {
      {"a JPEG", {0xFF, 0xD8, 0xFF, 0xD9}, ""},
      {"3 bytes", {0xFF, 0xD8, 0xFF}, "ptp: bad Fujifilm live-view frame (3 bytes)"},
      {"not a JPEG", {0x89, 'P', 'N', 'G', 0}, "ptp: bad Fujifilm live-view frame (5 bytes)"},
      {"empty", {}, "ptp: bad Fujifilm live-view frame (0 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cam cam;
    // Handles other than the live-view object get InvalidObjectHandle, so a request for the wrong
    // object fails the row.
    cam.r.Hook(kOpGetObjectInfo, [&c](const Request& q) {
      if (q.Params[0] != kFujiLiveViewObject) return Answer{0x2009, {}, nullptr};
      return Answer{kRespOK, {}, Bytes(ptptest::EncodeObjectInfo({kFujiLiveViewObject, "", 0x3801, Bytes(c.object)}))};
    });
    cam.r.Hook(kOpGetObject, [&c](const Request& q) {
      if (q.Params[0] != kFujiLiveViewObject) return Answer{0x2009, {}, nullptr};
      return Answer{kRespOK, {}, Bytes(c.object)};
    });
    // A refused delete changes nothing.
    cam.r.Hook(kOpDeleteObject, [](const Request&) { return Answer{0x2019, {}, nullptr}; });
    cam.open();
    std::string got = errorText([&] { EXPECT_EQ(cam.f->LiveViewJPEG(), c.object); });
    EXPECT_EQ(got, c.err);
    const auto l = cam.log();
    // Three requests are expected for bad frames too: the delete is sent whether or not the frame
    // turns out to be usable.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].Op, kOpGetObjectInfo);
    EXPECT_EQ(l[1].Op, kOpGetObject);
    EXPECT_EQ(l[2].Op, kOpDeleteObject);
    EXPECT_EQ(l[2].Params, (std::vector<uint32_t>{kFujiLiveViewObject, 0}));
  }
}

// Nothing is hooked or added here, so the responder refuses the live-view handle. The single
// logged request shows that neither the read nor the delete follows a failed info request.
TEST(FujiLiveView, InfoRefusedReadsNothingMore) {
  Cam c;
  c.open();
  EXPECT_EQ(errorText([&] { c.f->LiveViewJPEG(); }), "ptp: op 0x1008 failed: InvalidObjectHandle (0x2009)");
  EXPECT_EQ(c.log().size(), 1u);
}

TEST(FujiLabels, ShutterSeconds) {
  struct Case {
    uint32_t v;
    double want;
  };
  // Values are microseconds, so 4000 is 0.004 s. The exceptions are seven codes from 64000000 to
  // 64000180 in steps of 30, which stand for 60 s to 3600 s. Neighbours such as 64000015 or
  // 64000210 are off those steps and read as plain microseconds.
  const Case cases[] = {
      {0, 0},           {0xFFFFFFFF, 0},         {64000000, 60},         {64000030, 120},
      {64000060, 240},  {64000090, 480},         {64000120, 900},        {64000150, 1800},
      {64000180, 3600}, {64000015, 64.000015},   {64000210, 64.00021},   {4000, 0.004},
      {1000000, 1},     {63999970, 63.99997},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_DOUBLE_EQ(FujiShutterSeconds(c.v), c.want);
  }
}

TEST(FujiLabels, Shutter) {
  struct Case {
    uint32_t v;
    std::string want;
  };
  // From 120 s up the label is in rounded minutes: 125 s is 2.08 minutes, hence 2m. Below that the
  // nearest ladder entry by ratio is used: 0.35 s is 1.05 times 1/3 but 0.4 is 1.14 times 0.35, so
  // 1/3 wins.
  const Case cases[] = {
      {0, "Bulb"},
      {0xFFFFFFFF, "Bulb"},
      {64000000, "60\""},
      {125000000, "2m"},
      {64000030, "2m"},
      {64000060, "4m"},
      {64000180, "60m"},
      {150000000, "3m"},   // 2.5 rounds away from zero
      {1000000, "1\""},
      {1300000, "1.3\""},
      {500000, "1/2"},
      {4000, "1/250"},
      {400000, "0.4\""},
      {333333, "1/3"},
      {31, "1/32000"},     // below the ladder
      {90000000, "60\""}, // the longest entry
      {2, "1/32000"},
      {119000000, "60\""}, // above the ladder but below 120 s
      {350000, "1/3"},     // between 1/3 and 0.4, nearer 1/3 by ratio
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(FujiShutterLabel(c.v), c.want);
  }
}

TEST(FujiLabels, LadderTiesKeepTheEarlierEntry) {
  // 1/5000 and 1/4000: the geometric middle is equally far from both.
  const auto& l = FujiShutterLadder();
  // Pins the ladder's ends and one spot in the middle where it does not ascend: 0.5 at index 41
  // comes before 0.4 at 42. A lookup therefore cannot bisect it.
  ASSERT_EQ(l.size(), 64u);
  EXPECT_DOUBLE_EQ(l[0], 1.0 / 32000);
  EXPECT_DOUBLE_EQ(l[41], 0.5);
  EXPECT_DOUBLE_EQ(l[42], 0.4);
  EXPECT_DOUBLE_EQ(l[63], 60);
  // 2 s and 2.5 s: the nearer by ratio wins even where the difference says
  // otherwise (2.24 s is nearer 2.5 by ratio: log2(2.5/2.24) < log2(2.24/2)).
  EXPECT_EQ(FujiShutterLabel(2240000), "2.5\"");
  // The geometric middle of 2 and 2.5 is about 2.236, so 2.23 falls on the lower side: 2.23 / 2 is
  // 1.115, while 2.5 / 2.23 is 1.121.
  EXPECT_EQ(FujiShutterLabel(2230000), "2\"");
}

TEST(FujiLabels, ISO) {
  struct Case {
    uint32_t v;
    std::string want;
  };
  // The top bit marks an automatic value with an upper limit and the next one an extended value;
  // both may be set. All ones has to be recognised first, since it has both bits set too.
  const Case cases[] = {
      {0xFFFFFFFF, "Auto"},
      {0x80000000 | 6400, "Auto \u22646400"},
      {0x40000000 | 50, "50 (ext)"},
      {0xC0000000 | 51200, "Auto \u226451200 (ext)"},
      {0x0F000000 | 200, "200"},  // other high bits are ignored
      {160, "160"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(FujiISOLabel(c.v), c.want);
  }
}

TEST(FujiLabels, Aperture) {
  struct Case {
    uint32_t v;
    std::string want;
  };
  // Values are hundredths of an f-number, and a trailing .0 is dropped: 1100 gives f/11. 0xFFFE is
  // 65534, which is 655.34 and prints as 655.3, so only 0 and 0xFFFF mean no aperture.
  const Case cases[] = {
      {0, "--"}, {0xFFFF, "--"}, {560, "f/5.6"}, {1100, "f/11"}, {200, "f/2"},
      {1000, "f/10"}, {140, "f/1.4"}, {2200, "f/22"}, {0xFFFE, "f/655.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(FujiFLabel(c.v), c.want);
  }
}

}  // namespace
}  // namespace pelorin::ptp
