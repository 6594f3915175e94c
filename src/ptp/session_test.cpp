/*
 * Checks the session layer, its error type and the dataset readers without a camera. A test queues
 * replies or link errors on a Script, runs Session calls against it, then compares the logged
 * calls, the result and the error text. Counting adds transaction ids on top of Script for the
 * DoTID tests. The parser tests need no transport: they build descriptor bytes with Builder and
 * hand them to ParsePropDesc or a Reader. Replies are consumed in the order they were queued, so
 * they must be queued before the call that uses them.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "base/format.h"
#include "ptp/ptp.h"
#include "ptp/testing/dataset_builder.h"

namespace pelorin::ptp {
namespace {

using ptptest::Builder;

// A scripted transport: answers each transaction with the next reply (or
// throws the next link error) and logs what it was asked.
class Script : public Transport {
 public:
  // One logged transaction. The arguments are copied, so they can be compared after the call has
  // returned.
  struct Call {
    uint16_t op;
    std::vector<uint32_t> params;
    std::optional<std::vector<uint8_t>> data;
    bool wantData;
  };
  std::deque<std::function<Reply()>> replies;
  std::vector<Call> calls;
  int closed = 0;

  void Close() override { closed++; }
  bool ManagesSession() override { return false; }
  Reply Transact(uint16_t op, const std::vector<uint32_t>& params,
                 const std::optional<std::vector<uint8_t>>& dataOut, bool wantData) override {
    calls.push_back({op, params, dataOut, wantData});
    // With nothing queued the answer is OK without data, so a test scripts just the replies it
    // cares about; the CloseSession sent by Close is usually answered here.
    if (replies.empty()) return Reply{{kRespOK, {}}, std::nullopt};
    // Taken off the queue before it runs: a reply that throws is used up too and does not come
    // back on the next call.
    auto f = replies.front();
    replies.pop_front();
    return f();
  }
  void ok(std::optional<std::vector<uint8_t>> data = std::nullopt, std::vector<uint32_t> params = {}) {
    replies.push_back([=] { return Reply{{kRespOK, params}, data}; });
  }
  void code(uint16_t c, std::optional<std::vector<uint8_t>> data = std::nullopt, std::vector<uint32_t> params = {}) {
    replies.push_back([=] { return Reply{{c, params}, data}; });
  }
  void fail(const std::string& text) {
    // The throw happens when the reply is played, inside Transact, which is where a real link
    // error would surface.
    replies.push_back([=]() -> Reply { throw base::Error(text); });
  }
};

// A Script that also reports transaction ids. DoTID finds the second base through dynamic_cast on
// the Transport pointer, so both must be public bases of the same object.
class Counting : public Script, public tidReporter {
 public:
  uint32_t tid = 41;
  Reply Transact(uint16_t op, const std::vector<uint32_t>& params,
                 const std::optional<std::vector<uint8_t>>& dataOut, bool wantData) override {
    // Counted before the reply is played, so a transaction that throws has an id as well. Starting
    // from 41, the first one gets 42.
    tid++;
    return Script::Transact(op, params, dataOut, wantData);
  }
  uint32_t LastTransactionID() override { return tid; }
};

// A small but complete DeviceInfo dataset. The first array is the list of operations that Supports
// searches; the strings at the end include the model, and the last one is the serial number.
std::vector<uint8_t> info() {
  Builder b;
  b.U16(100).U32(0).U16(0).Str("").U16(0).U16Array({0x1001, 0x1002, 0x9128});
  b.U16Array({}).U16Array({}).U16Array({}).U16Array({});
  b.Str("Maker").Str("Model").Str("1.0").Str("42");
  return b.bytes;
}

TEST(Session, OpensWithSessionIDOneAndReadsInfo) {
  // Both codes must lead to the same session, including the CloseSession at the end.
  for (uint16_t openCode : {kRespOK, kRespSessionAlreadyOpen}) {
    auto t = std::make_shared<Script>();
    t->code(openCode);
    t->ok(info());
    auto s = Session::NewSession(t);
    ASSERT_EQ(t->calls.size(), 2u);
    EXPECT_EQ(t->calls[0].op, kOpOpenSession);
    EXPECT_EQ(t->calls[0].params, (std::vector<uint32_t>{1}));
    EXPECT_FALSE(t->calls[0].data.has_value());
    EXPECT_EQ(t->calls[1].op, kOpGetDeviceInfo);
    EXPECT_TRUE(t->calls[1].wantData);
    EXPECT_EQ(s->Info()->Model, "Model");
    EXPECT_TRUE(s->Supports(0x9128));
    EXPECT_FALSE(s->Supports(0x1009));
    s->Close();
    // The third call is the CloseSession from Close; no reply was queued for it, so it got the
    // default OK.
    ASSERT_EQ(t->calls.size(), 3u);
    EXPECT_EQ(t->calls[2].op, kOpCloseSession) << openCode;
    EXPECT_EQ(t->closed, 1);
  }
}

// When NewSession throws, the transport goes back to the caller untouched: not closed, and with no
// CloseSession sent. The cases fail at each of the two transactions and while the device info is
// parsed.
TEST(Session, FailedNewSessionLeavesTransportOpen) {
  struct Case {
    const char* name;
    std::function<void(Script&)> script;
    std::string want;
  };
  const Case cases[] = {
      {"open refused", [](Script& t) { t.code(0x2002); }, "ptp: op 0x1002 failed: GeneralError (0x2002)"},
      {"open link error", [](Script& t) { t.fail("EOF"); }, "EOF"},
      {"info refused",
       [](Script& t) {
         t.ok();
         t.code(0x2019);
       },
       "ptp: op 0x1001 failed: DeviceBusy (0x2019)"},
      {"info cut",
       [](Script& t) {
         t.ok();
         auto b = info();
         b.resize(b.size() - 3);  // serial number runs past the end
         t.ok(b);
       },
       "ptp: short dataset"},
      {"info link error",
       [](Script& t) {
         t.ok();
         t.fail("unexpected EOF");
       },
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<Script>();
    c.script(*t);
    // Each queued reply answers one call, so the number queued is also the number of calls
    // expected.
    size_t before = t->replies.size();
    try {
      Session::NewSession(t);
      ADD_FAILURE() << c.name;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), c.want) << c.name;
    }
    EXPECT_EQ(t->closed, 0) << c.name;
    EXPECT_EQ(t->calls.size(), before) << c.name;  // no CloseSession
    for (const auto& call : t->calls) EXPECT_NE(call.op, kOpCloseSession) << c.name;
  }
}

TEST(Session, RefusalCarriesParamsAndData) {
  auto t = std::make_shared<Script>();
  // Built directly, without NewSession: the session counts as open, nothing has been sent and
  // there is no device info.
  Session s(t, true, std::nullopt);
  t->code(0x2010, std::vector<uint8_t>{1, 2, 3}, {7, 8});
  try {
    s.Do(kOpGetObjectInfo, {5}, std::nullopt, true);
    FAIL();
  } catch (const Error& e) {
    // An unnamed code prints its hex twice.
    EXPECT_EQ(e.Text(), "ptp: op 0x1008 failed: 0x2010 (0x2010)");
    EXPECT_EQ(e.Op(), kOpGetObjectInfo);
    EXPECT_EQ(e.Code(), 0x2010);
    EXPECT_EQ(e.Params(), (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(e.Data(), (std::vector<uint8_t>{1, 2, 3}));
  }
  t->ok(std::vector<uint8_t>{9}, {1});
  DoResult r = s.Do(kOpGetObject, {5}, std::nullopt, true);
  EXPECT_EQ(r.Params, (std::vector<uint32_t>{1}));
  EXPECT_EQ(r.Data, (std::vector<uint8_t>{9}));
  // A link error passes unchanged and the session stays usable.
  t->fail("libusb bulk 0x81: LIBUSB_ERROR_TIMEOUT");
  EXPECT_THROW(
      {
        try {
          s.Do(kOpGetObject);
        } catch (const Error&) {
          // Reached when the link error arrives as ptp::Error. A plain base::Error passes this
          // handler by and satisfies the outer EXPECT_THROW.
          FAIL() << "not a refusal";
        }
      },
      base::Error);
  EXPECT_NO_THROW(s.Do(kOpGetObject));
}

TEST(Session, ClosedSession) {
  auto t = std::make_shared<Script>();
  Session s(t, false, std::nullopt);
  EXPECT_FALSE(s.Supports(kOpGetDeviceInfo));  // no Info
  s.Close();
  EXPECT_TRUE(t->calls.empty());  // not opened by us: no CloseSession
  EXPECT_EQ(t->closed, 1);
  s.Close();
  EXPECT_EQ(t->closed, 1);
  try {
    s.Do(kOpGetObject);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "ptp: session closed");
  }
  // Starts with Known true, so the last check shows that DoTID clears it even though no
  // transaction ran.
  TID id{7, true};
  EXPECT_THROW(s.DoTID(kOpInitiateOpenCapture, {}, id), base::Error);
  EXPECT_FALSE(id.Known);
}

// Three transactions in a row, one accepted, one refused and one lost on the link, must report 42,
// 43 and 44. The caller needs the id in the failing cases as well, which is why it is an out
// parameter and not a return value.
TEST(Session, DoTIDReportsTheIdWithEveryError) {
  auto t = std::make_shared<Counting>();
  Session s(t, true, std::nullopt);
  TID id;
  s.DoTID(kOpInitiateOpenCapture, {0, 0}, id);
  EXPECT_EQ(id.ID, 42u);
  EXPECT_TRUE(id.Known);
  EXPECT_FALSE(t->calls.back().data.has_value());
  EXPECT_FALSE(t->calls.back().wantData);
  t->code(0x2019);
  id = {};
  EXPECT_THROW(s.DoTID(kOpInitiateOpenCapture, {}, id), Error);
  EXPECT_EQ(id.ID, 43u);
  EXPECT_TRUE(id.Known);
  t->fail("EOF");
  id = {};
  EXPECT_THROW(s.DoTID(kOpInitiateOpenCapture, {}, id), base::Error);
  EXPECT_EQ(id.ID, 44u);
  EXPECT_TRUE(id.Known);
  // A transport without ids.
  auto plain = std::make_shared<Script>();
  Session s2(plain, true, std::nullopt);
  // Filled with a stale id first: a transport that is no tidReporter must leave it at 0 and
  // unknown.
  id = {5, true};
  s2.DoTID(kOpInitiateOpenCapture, {}, id);
  EXPECT_EQ(id.ID, 0u);
  EXPECT_FALSE(id.Known);
}

TEST(RespName, Table) {
  // 0x2010 and 0xA006 are missing from the table and come back as four lower-case hex digits.
  const std::pair<uint16_t, const char*> cases[] = {
      {0x2001, "OK"},          {0x201E, "SessionAlreadyOpen"}, {0xA102, "EOS_NotReady"},
      {0xA001, "Nikon_HardwareError"}, {0xA208, "Nikon_MirrorUpCaptureAlreadyStarted"},
      {0x2010, "0x2010"},      {0xA006, "0xa006"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(RespName(code), name);
}

TEST(IsCode, ThroughWrapping) {
  Error e(0x9114, 0x2019);
  base::Error wrapped = base::Errorf("SetRemoteMode: %w", e);
  base::Error twice = base::Wrap("connect", wrapped);
  EXPECT_TRUE(IsCode(twice, 0x2019));
  EXPECT_FALSE(IsCode(twice, 0x2005));
  // The same text without an Error behind it does not match, because the code is taken from the
  // object and not from the message.
  EXPECT_FALSE(IsCode(base::Error("ptp: op 0x9114 failed: DeviceBusy (0x2019)"), 0x2019));
}

// Property descriptors.

std::vector<uint8_t> enumDesc(uint16_t count, const std::vector<uint16_t>& vals) {
  Builder b;
  b.U16(0x5007).U16(kTypeUINT16).U8(1).U16(280).U16(560).U8(2).U16(count);
  for (auto v : vals) b.U16(v);
  return b.bytes;
}

TEST(ParsePropDesc, Forms) {
  // One PropDesc is reused for all four descriptors, so the later expectations also show that a
  // parse clears what the previous one left, such as the five enumeration values.
  PropDesc p;
  ParsePropDesc(enumDesc(5, {180, 280, 400, 560, 800}), p);
  EXPECT_EQ(p.Code, 0x5007);
  EXPECT_EQ(p.Type, kTypeUINT16);
  EXPECT_TRUE(p.Writable);
  EXPECT_EQ(p.Current, 560);
  EXPECT_EQ(p.Form, 2);
  EXPECT_EQ(p.Values, (std::vector<int64_t>{180, 280, 400, 560, 800}));

  Builder r;
  // INT8 bytes are sign-extended: the current value 0xFE reads as -2 and the minimum 0xFD as -3.
  r.U16(0x5010).U16(kTypeINT8).U8(0).U8(0).U8(0xFE).U8(1).U8(0xFD).U8(3).U8(1);
  ParsePropDesc(r.bytes, p);
  EXPECT_FALSE(p.Writable);
  EXPECT_EQ(p.Current, -2);
  EXPECT_EQ(p.Form, 1);
  EXPECT_EQ(p.Min, -3);
  EXPECT_EQ(p.Max, 3);
  EXPECT_EQ(p.Step, 1);

  Builder s;
  s.U16(0xD303).U16(kTypeSTR).U8(1).Str("").Str("Owner").U8(0);
  ParsePropDesc(s.bytes, p);
  EXPECT_EQ(p.Str, "Owner");
  EXPECT_EQ(p.Current, 0);
  EXPECT_TRUE(p.Values.empty());

  Builder u;
  u.U16(0xD100).U16(kTypeUINT64).U8(2).U64(0).U64(0xFFFFFFFFFFFFFFFFull).U8(0);
  ParsePropDesc(u.bytes, p);
  EXPECT_FALSE(p.Writable);  // GetSet must equal 1
  EXPECT_EQ(p.Current, -1);  // UINT64 read signed, same bits
}

// Five values are announced and two are present. The parser throws, yet the out parameter keeps
// both values and the current one, so a caller that catches the error can still use them.
TEST(ParsePropDesc, ShortEnumerationKeepsItsValues) {
  PropDesc p;
  try {
    ParsePropDesc(enumDesc(5, {180, 280}), p);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrShortDataset));
  }
  EXPECT_EQ(p.Values, (std::vector<int64_t>{180, 280}));
  EXPECT_EQ(p.Current, 560);
}

TEST(ParsePropDesc, UnsupportedType) {
  Builder b;
  b.U16(0x5003).U16(0x4004).U8(1).U32(0);
  PropDesc p;
  try {
    ParsePropDesc(b.bytes, p);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "ptp: property 0x5003 has unsupported data type 0x4004");
  }
  // Code and type are filled in before the throw, so the caller can tell which property it was.
  // Writable stays false although its byte in the data is 1.
  EXPECT_EQ(p.Code, 0x5003);
  EXPECT_EQ(p.Type, 0x4004);
  EXPECT_FALSE(p.Writable);
}

TEST(SonyValue, Types) {
  struct Case {
    uint16_t type;
    std::vector<uint8_t> bytes;
    int64_t want;
  };
  // The same bytes are read under a signed and an unsigned type: FE FF is -2 as type 3 and 65534
  // as type 4. The 64-bit types share one bit pattern in the signed result.
  const Case cases[] = {
      {1, {0xFD}, -3},
      {2, {0xFD}, 0xFD},
      {3, {0xFE, 0xFF}, -2},
      {4, {0xFE, 0xFF}, 0xFFFE},
      {5, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {6, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
      {7, {1, 0, 0, 0, 0, 0, 0, 0x80}, static_cast<int64_t>(0x8000000000000001ull)},
      {8, {1, 0, 0, 0, 0, 0, 0, 0x80}, static_cast<int64_t>(0x8000000000000001ull)},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    EXPECT_EQ(r.sonyValue(c.type).Num, c.want) << c.type;
    EXPECT_EQ(r.Err(), nullptr);
    EXPECT_EQ(sonyTypeSize(c.type), static_cast<int>(c.bytes.size()));
  }
  std::vector<uint8_t> b = {1, 2};
  Reader r(b);
  // Two bytes are too few for a four-byte type. sonyValue does not throw: it returns 0 and records
  // the error in the reader, so callers have to check Err.
  EXPECT_EQ(r.sonyValue(6).Num, 0);
  EXPECT_EQ(r.Err()->Text(), "ptp: short dataset");
  Reader r2(b);
  EXPECT_EQ(r2.sonyValue(0x4002).Num, 0);
  EXPECT_EQ(r2.Err()->Text(), "ptp: unknown Sony data type 0x4002");
  // Strings vary in length and have no fixed size, hence 0.
  EXPECT_EQ(sonyTypeSize(kTypeSTR), 0);
}

TEST(Session, PropDescAndSetPropValue) {
  auto t = std::make_shared<Script>();
  Session s(t, true, std::nullopt);
  t->ok(enumDesc(1, {100}));
  PropDesc p = s.PropDesc(0x5007);
  EXPECT_EQ(t->calls.back().op, kOpGetDevicePropDesc);
  EXPECT_EQ(t->calls.back().params, (std::vector<uint32_t>{0x5007}));
  EXPECT_TRUE(t->calls.back().wantData);
  EXPECT_EQ(p.Values, (std::vector<int64_t>{100}));
  t->code(0x200A);
  EXPECT_TRUE([&] {
    try {
      s.PropDesc(0x5007);
    } catch (const base::Error& e) {
      return IsCode(e, 0x200A);
    }
    return false;
  }());

  // The value is cut to the width of the type: 0x12345 as UINT16 becomes 0x2345, sent low byte
  // first as 45 23.
  s.SetPropValue(0x5007, kTypeUINT16, 0x12345);
  EXPECT_EQ(t->calls.back().op, kOpSetDevicePropValue);
  EXPECT_EQ(t->calls.back().params, (std::vector<uint32_t>{0x5007}));
  EXPECT_EQ(t->calls.back().data, (std::vector<uint8_t>{0x45, 0x23}));
  size_t n = t->calls.size();
  try {
    s.SetPropValue(0xD303, kTypeSTR, 1);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "ptp: can't encode Sony type 0xffff");
  }
  EXPECT_EQ(t->calls.size(), n);  // nothing sent
  EXPECT_EQ(sonyEncode(kTypeINT32, static_cast<uint64_t>(-2)), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace pelorin::ptp
