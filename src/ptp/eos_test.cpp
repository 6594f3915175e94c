/*
 * Checks the Canon layer at two levels: label, event and live-view functions are fed hand-built
 * bytes, and the EOS class is run against a camera simulated in memory. Byte inputs are put
 * together with cat, Words and CanonRecord. Session tests build a new Cam, script the responder
 * with Refuse or Hook, and judge the result by the returned value, the error text and the requests
 * logged. Those that count requests take the log size first and look only at what came after. The
 * last test needs cjpeg and djpeg and is skipped without them.
 */
#include "ptp/eos.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "base/bytes.h"
#include "base/clock.h"
#include "ptp/testing/canon.h"
#include "ptp/testing/responder.h"

namespace pelorin::ptp {
namespace {

using ptptest::CanonRecord;
using ptptest::Words;
using ptptest::Request;

// Runs f and hands back the text of the base::Error it throws. Another exception type passes
// through and fails the test, and a call that throws nothing gives "no error", which matches none
// of the expected texts.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "no error";
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Adds no terminating zero; a caller that needs one appends it.
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(CanonLabels, Codes) {
  struct Case {
    std::string (*fn)(uint32_t);
    uint32_t code;
    std::string want;
  };
  // Eight codes make one stop: Av 8, 16 and 24 are f/1, f/1.4 and f/2, and ISO 72 and 80 are 100
  // and 200. The rows also cover the ends of the scale. ISO 160 lies 11 stops above 72, which
  // would be 204800, but the label expected is 102400.
  const Case cases[] = {
      {TvLabel, 56, "1\""},      {TvLabel, 59, "0.8\""},    {TvLabel, 16, "30\""},      {TvLabel, 152, "1/4000"},
      {TvLabel, 160, "1/8000"},  {TvLabel, 120, "1/250"},   {TvLabel, 12, "Bulb"},      {TvLabel, 0, "Auto"},
      {TvLabel, 5, "1/4"},       {TvLabel, 13, "1/4"},      {TvLabel, 1, "1/4"},        {TvLabel, 0xFFFFFFFF, "Auto"},
      {TvLabel, 45, "2.5\""},    {TvLabel, 104, "1/60"},    {TvLabel, 66, "0.4\""},     {TvLabel, 70, "1/4"},
      {AvLabel, 0x20, "f/2.8"},  {AvLabel, 8, "f/1"},       {AvLabel, 16, "f/1.4"},     {AvLabel, 48, "f/5.6"},
      {AvLabel, 0, "--"},        {AvLabel, 0xFFFFFFFF, "--"}, {AvLabel, 24, "f/2"},     {AvLabel, 56, "f/8"},
      {ISOLabel, 0x48, "100"},   {ISOLabel, 80, "200"},     {ISOLabel, 104, "1600"},    {ISOLabel, 0, "Auto"},
      {ISOLabel, 160, "102400"}, {ISOLabel, 1, "50"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.code), c.want) << c.code;
  EXPECT_DOUBLE_EQ(TvSeconds(56), 1);
  // The exact power of two, not the nominal time: (160 - 56) / 8 = 13 stops below one second is
  // 1/8192, while the label of the same code reads 1/8000.
  EXPECT_DOUBLE_EQ(TvSeconds(160), 1.0 / 8192);
  EXPECT_EQ(TvSeconds(15), 0);
}

TEST(CanonLabels, NominalTiesAndNonFinite) {
  const double t[] = {2, 8};
  EXPECT_EQ(nominal(t, 4), 2);  // |ln 0.5| == |ln 2|: the earlier entry
  // Distance is a ratio: 8/7 is much closer to 1 than 2/7 is.
  EXPECT_EQ(nominal(t, 7), 8);
  // None of these has a finite logarithm, so no distance can be compared and the first entry is
  // expected.
  for (double x : {0.0, std::numeric_limits<double>::infinity(), std::nan(""), -3.0}) {
    EXPECT_EQ(nominal(t, x), 2) << x;
  }
}

TEST(CanonPropNames, TableFromTheRuns) {
  auto rows = CanonPropNames();
  ASSERT_EQ(rows.size(), 199u);
  // Strictly less, so a code listed twice fails as well as one out of order.
  for (size_t i = 1; i < rows.size(); i++) EXPECT_LT(rows[i - 1].first, rows[i].first);
  EXPECT_EQ(rows.front().first, 0xD055u);
  EXPECT_STREQ(CanonPropName(0xD101), "Aperture");
  EXPECT_STREQ(CanonPropName(0xD102), "ShutterSpeed");
  EXPECT_STREQ(CanonPropName(0xD103), "ISO");
  EXPECT_STREQ(CanonPropName(0xD2A3), "IBIS High Resolution shot");
  EXPECT_STREQ(CanonPropName(0xD1B7), "LV focus status");
  EXPECT_STREQ(CanonPropName(0xD20C), "HDR PQ");
  EXPECT_EQ(CanonPropName(0xD117), nullptr);  // between runs
  EXPECT_EQ(CanonPropName(0xD2A4), nullptr);
}

// An object record of the short form: handle, format, size, name.
std::vector<uint8_t> shortObject(uint32_t type, uint32_t handle, uint16_t fmt, uint32_t size, const std::string& name) {
  // After the 8-byte header the five words put the handle at 8, the format at 12, the size at 20
  // and the name at 28. The zero behind the name ends it.
  auto p = cat({Words({handle, fmt, 0, size, 0}), text(name), {0}});
  return CanonRecord(type, p);
}

TEST(EOSEvents, RecordsAndTheirEdges) {
  // A bare header of type 0. In event data it ends the list, so the D103 record placed after it in
  // the "terminated" case must not appear.
  const auto terminator = Words({8, 0});
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::vector<EOSEvent> want;
  };
  // At exactly 12 bytes the record has no room for a value, so Val stays 0 and Raw starts at
  // offset 8, which makes it the property code itself.
  EOSEvent pv12{kEvPropValueChanged, 0xD102, 0, {0x02, 0xD1, 0, 0}, {}, 0, 0, 0, ""};
  // With 16 bytes the value is present and Raw starts behind the property code, at offset 12.
  EOSEvent pv16{kEvPropValueChanged, 0xD102, 0x68, {0x68, 0, 0, 0}, {}, 0, 0, 0, ""};
  // The record announces 5 values but holds 3. List takes what is there, and Raw keeps the whole
  // payload including the count.
  EOSEvent list3{kEvAvailListChanged, 0xD102, 0, Words({0xD102, 3, 5, 1, 2, 3}), {1, 2, 3}, 0, 0, 0, ""};
  EOSEvent obj{0xC186, 0, 0, {}, {}, 7, 0xB108, 1234, "IMG_0001.CR3"};
  const auto objRec = shortObject(0xC186, 7, 0xB108, 1234, "IMG_0001.CR3");
  // Raw is cut from the built record, so the expectation follows the helper's layout.
  obj.Raw.assign(objRec.begin() + 8, objRec.end());
  EOSEvent objBad = obj;
  // 0x7F is the first byte past printable ASCII. One such byte empties the whole name, while the
  // handle, format and size are still expected.
  auto badName = shortObject(0xC1A9, 7, 0xB108, 1234, "IMG\x7F.CR3");
  objBad.Type = 0xC1A9;
  objBad.Filename = "";
  objBad.Raw.assign(badName.begin() + 8, badName.end());
  // In "record past the end" the bad record starts at 16, and 16 + 0xFFFFFFF8 is 8 in 32-bit
  // arithmetic. A wrapped sum would look like a valid position, so the case demands that the walk
  // stops there.
  const Case cases[] = {
      {"empty", {}, {}},
      {"terminated", cat({CanonRecord(kEvPropValueChanged, Words({0xD102, 0x68})), terminator,
                          CanonRecord(kEvPropValueChanged, Words({0xD103, 1}))}),
       {pv16}},
      {"size below 8 stops", cat({CanonRecord(kEvPropValueChanged, Words({0xD102, 0x68})), Words({4, 0xC189})}), {pv16}},
      {"record past the end", cat({CanonRecord(kEvPropValueChanged, Words({0xD102, 0x68})), Words({0xFFFFFFF8, 0xC189, 1})}),
       {pv16}},
      {"C189 of 12 bytes", CanonRecord(kEvPropValueChanged, Words({0xD102})), {pv12}},
      {"C18A 5 announced, room for 3", CanonRecord(kEvAvailListChanged, Words({0xD102, 3, 5, 1, 2, 3})), {list3}},
      {"object", shortObject(0xC186, 7, 0xB108, 1234, "IMG_0001.CR3"), {obj}},
      {"name byte above 0x7E", badName, {objBad}},
      {"fewer than 8 bytes left", cat({CanonRecord(kEvPropValueChanged, Words({0xD102, 0x68})), {1, 2, 3}}), {pv16}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEOSEvents(c.data), c.want) << c.name;
}

TEST(EOSEvents, ObjectLayoutsAndShortRecords) {
  // Long form with a 64-bit size: handle at 8, format at 16, size at 28, name at 44.
  std::vector<uint8_t> rec(44);
  // Writes v as four little-endian bytes. It reaches rec by reference and by index, so it still
  // works after the push_backs below have moved the storage.
  auto put = [&rec](size_t off, uint32_t v) { for (int i = 0; i < 4; i++) rec[off + i] = uint8_t(v >> (8 * i)); };
  put(4, kEvObjectAddedEx64);
  put(8, 9);
  put(16, 0x3801);
  put(28, 0x10);
  put(32, 0x1);  // high word of the size
  for (char ch : std::string("BIG.JPG")) rec.push_back(uint8_t(ch));
  rec.push_back(0);
  // Written last because the size counts the name and its zero: 44 + 7 + 1 = 52.
  put(0, uint32_t(rec.size()));
  auto ev = ParseEOSEvents(rec);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Handle, 9u);
  EXPECT_EQ(ev[0].Format, 0x3801);
  EXPECT_EQ(ev[0].Size, 0x100000010ull);
  EXPECT_EQ(ev[0].Filename, "BIG.JPG");
  // The same bytes cut short: the fields it cannot hold are 0 or empty.
  struct Cut {
    uint32_t size;
    uint32_t handle;
    uint16_t format;
    uint64_t bytes;
  };
  // The cuts sit on field edges: 12 just holds the handle, 18 the format, and 36 the 64-bit size
  // that begins at 28. With 35 one byte of that size is missing, so it must read as 0 and not as a
  // partial number. 44 ends where the name would begin.
  for (const auto& c : {Cut{8, 0, 0, 0}, Cut{12, 9, 0, 0}, Cut{18, 9, 0x3801, 0}, Cut{35, 9, 0x3801, 0},
                        Cut{36, 9, 0x3801, 0x100000010ull}, Cut{44, 9, 0x3801, 0x100000010ull}}) {
    std::vector<uint8_t> r(rec.begin(), rec.begin() + c.size);
    put(0, c.size);
    // One byte is enough, since each cut is below 256 and the upper three bytes of the copied size
    // are already zero.
    r[0] = uint8_t(c.size);
    auto e = ParseEOSEvents(r);
    ASSERT_EQ(e.size(), 1u) << c.size;
    EXPECT_EQ(e[0].Handle, c.handle) << c.size;
    EXPECT_EQ(e[0].Format, c.format) << c.size;
    EXPECT_EQ(e[0].Size, c.bytes) << c.size;
    EXPECT_EQ(e[0].Filename, "") << c.size;
  }
  // Long form with a 32-bit size (C181): size at 28, name at 40.
  std::vector<uint8_t> l(40);
  auto putl = [&l](size_t off, uint32_t v) { for (int i = 0; i < 4; i++) l[off + i] = uint8_t(v >> (8 * i)); };
  putl(4, kEvObjectAddedEx);
  putl(8, 3);
  putl(16, 0xB108);
  putl(28, 777);
  for (char ch : std::string("A.CR3")) l.push_back(uint8_t(ch));
  putl(0, uint32_t(l.size()));  // no terminating zero: the name runs to the end
  auto e = ParseEOSEvents(l);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Handle, 3u);
  EXPECT_EQ(e[0].Size, 777u);
  EXPECT_EQ(e[0].Filename, "A.CR3");
  // A record size near 2^32 never wraps the walk.
  auto huge = cat({CanonRecord(kEvCameraStatusChanged, Words({1})), Words({0xFFFFFFFF, 0xC18B, 0, 0})});
  // The bad record starts at 12, and 12 + 0xFFFFFFFF is 11 in 32 bits, a position inside the data.
  // Only the first record may come out.
  EXPECT_EQ(ParseEOSEvents(huge).size(), 1u);
  // A count of 2^32-1 with room for two values takes two.
  EXPECT_EQ(ParseEOSEvents(CanonRecord(kEvAvailListChanged, Words({0xD101, 3, 0xFFFFFFFF, 7, 8}))).at(0).List,
            (std::vector<uint32_t>{7, 8}));
}

TEST(EOSEvents, DebugLines) {
  // A payload of property, one more word, count and the values 0 to 12. The line expected for it
  // gives only n=13, whereas the list of two prints its values as well.
  std::vector<uint32_t> thirteen = {0xD102, 3, 13};
  for (uint32_t i = 0; i < 13; i++) thirteen.push_back(i);
  struct Case {
    std::vector<uint8_t> rec;
    std::string want;
  };
  // D2A4 has no name in the table, so its line shows the bare code. Quotes and backslashes in a
  // file name are escaped, which keeps the quoted name unambiguous.
  const Case cases[] = {
      {CanonRecord(kEvPropValueChanged, Words({0xD102, 0x68})), "PropValueChanged D102 ShutterSpeed=0x68"},
      {CanonRecord(kEvPropValueChanged, Words({0xD2A4, 0})), "PropValueChanged D2A4=0x0"},
      {CanonRecord(kEvAvailListChanged, Words({0xD102, 3, 2, 96, 104})), "AvailListChanged D102 ShutterSpeed n=2 [96 104]"},
      {CanonRecord(kEvAvailListChanged, Words(thirteen)), "AvailListChanged D102 ShutterSpeed n=13"},
      {CanonRecord(kEvAvailListChanged, Words({0xD055, 3, 0})), "AvailListChanged D055 unknown? n=0"},
      {shortObject(0xC1A9, 0x9000001, 0xB108, 1234, "IMG_0001.CR3"),
       "Object C1A9 handle=0x9000001 fmt=0xb108 size=1234 \"IMG_0001.CR3\""},
      {shortObject(0xC186, 1, 0x3801, 5, "a\"b\\c"), "Object C186 handle=0x1 fmt=0x3801 size=5 \"a\\\"b\\\\c\""},
      {CanonRecord(kEvCameraStatusChanged, Words({1})), "Event C18B len=4"},
  };
  for (const auto& c : cases) {
    auto ev = ParseEOSEvents(c.rec);
    ASSERT_EQ(ev.size(), 1u) << c.want;
    EXPECT_EQ(ev[0].String(), c.want);
  }
}

// The Canon layer over the personality, in memory.
struct Cam {
  // Order matters here: canon is built from r and clock, so both must be declared before it. eos
  // comes last and is therefore destroyed first, while everything its transport was built on still
  // exists.
  base::FakeClock clock;
  ptptest::Responder r;
  ptptest::CanonCamera canon{r, clock};
  ptptest::MemoryTransport* mt = nullptr;
  std::unique_ptr<EOS> eos;
  Cam() {
    auto t = std::make_shared<ptptest::MemoryTransport>(r);
    mt = t.get();
    eos = std::make_unique<EOS>(Session::NewSession(t));
  }
  // The requests logged from index n on, as a copy; n must be a log size taken earlier from the
  // same Cam.
  std::vector<Request> since(size_t n) {
    auto log = r.Log();
    return {log.begin() + static_cast<std::ptrdiff_t>(n), log.end()};
  }
};

TEST(EOS, InitAndItsFailures) {
  {
    Cam c;
    c.eos->EOSInit();
    EXPECT_TRUE(c.canon.RemoteMode());
    EXPECT_TRUE(c.canon.EventMode());
  }
  {
    // A new Cam for each case, so a refusal set in one cannot affect the next.
    Cam c;
    c.r.Refuse(kOpEOSSetRemoteMode, 0x2005);
    size_t n = c.r.Log().size();
    EXPECT_EQ(errorText([&] { c.eos->EOSInit(); }),
              "SetRemoteMode: ptp: op 0x9114 failed: OperationNotSupported (0x2005)");
    EXPECT_EQ(c.r.Log().size(), n + 1);  // event mode is not asked for
  }
  {
    Cam c;
    c.r.Refuse(kOpEOSSetEventMode, 0x2019);
    // Caught by hand because IsCode needs the error object: the prefix must not hide the response
    // code.
    try {
      c.eos->EOSInit();
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), "SetEventMode: ptp: op 0x9115 failed: DeviceBusy (0x2019)");
      EXPECT_TRUE(IsCode(e, 0x2019));
    }
  }
}

TEST(EOS, SetPropSendsTheTwelveByteRecord) {
  Cam c;
  c.eos->SetProp(0xD102, 0x68);
  auto last = c.r.Log().back();
  EXPECT_EQ(last.Op, kOpEOSSetProp);
  EXPECT_TRUE(last.Params.empty());
  // The leading 12 counts its own four bytes along with the property and the value.
  EXPECT_EQ(last.Data, Words({12, 0xD102, 0x68}));
  // The simulated camera reports the write as an event, so the value makes the round trip through
  // the parser.
  auto ev = c.eos->GetEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Prop, 0xD102u);
  EXPECT_EQ(ev[0].Val, 0x68u);
}

TEST(EOS, GetObjectSizedInParts) {
  Cam c;
  std::vector<uint8_t> obj(3000000);
  for (size_t i = 0; i < obj.size(); i++) obj[i] = uint8_t(i * 7 + 1);
  uint32_t h = c.r.AddObject("X.CR3", obj);
  // Both ways of reading give the same bytes, so only the log can show which one was used.
  c.r.Hook(kOpGetObject, [&obj](const Request&) { return ptptest::Answer{kRespOK, {}, ptptest::Bytes(obj)}; });
  c.r.Hook(kOpGetPartialObject, [&obj](const Request& q) { return ptptest::PartialObject(ptptest::Bytes(obj), q.Params); });
  size_t n = c.r.Log().size();
  EXPECT_EQ(c.eos->GetObjectSized(h, 3000000), obj);
  auto log = c.since(n);
  ASSERT_EQ(log.size(), 3u);
  // Two full parts of 1048576 bytes, then the rest: 3000000 - 2097152 = 902848.
  const uint32_t want[3][2] = {{0, 1048576}, {1048576, 1048576}, {2097152, 902848}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(log[i].Op, kOpGetPartialObject);
    EXPECT_EQ(log[i].Params, (std::vector<uint32_t>{h, want[i][0], want[i][1]}));
  }
  // Size 0, above 0xFFFFFFFF and negative: one GetObject.
  for (int64_t size : {int64_t{0}, int64_t{0x100000000}, int64_t{-5}}) {
    n = c.r.Log().size();
    EXPECT_EQ(c.eos->GetObjectSized(h, size), obj);
    log = c.since(n);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Op, kOpGetObject);
  }
}

TEST(EOS, GetObjectSizedFailures) {
  Cam c;
  std::vector<uint8_t> obj(2500000, 5);
  // The hook answers for any handle, so handle 1 works although no object was added.
  c.r.Hook(kOpGetObject, [&obj](const Request&) { return ptptest::Answer{kRespOK, {}, ptptest::Bytes(obj)}; });
  // The first part fails: the whole object instead.
  c.r.Refuse(kOpGetPartialObject, 0x2005);
  size_t n = c.r.Log().size();
  EXPECT_EQ(c.eos->GetObjectSized(1, 2500000), obj);
  auto log = c.since(n);
  // The refused partial read, then the whole read.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].Op, kOpGetObject);
  // A later part fails: the offset reached and the refusal, found by IsCode.
  int calls = 0;
  // Only the second request fails. By then the first part has arrived, so there is no fall-back
  // and the error names offset 1048576.
  c.r.Hook(kOpGetPartialObject, [&](const Request& q) {
    if (++calls == 2) return ptptest::Answer{0x2019, {}, nullptr};
    return ptptest::PartialObject(ptptest::Bytes(obj), q.Params);
  });
  try {
    c.eos->GetObjectSized(1, 2500000);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "GetPartialObject at 1048576/2500000: ptp: op 0x101b failed: DeviceBusy (0x2019)");
    EXPECT_TRUE(IsCode(e, 0x2019));
  }
  // An empty part.
  c.r.Hook(kOpGetPartialObject, [](const Request&) { return ptptest::Answer{kRespOK, {}, ptptest::Bytes({})}; });
  // An accepted but empty answer is not treated like a refused first part: even at offset 0 it is
  // an error and not a reason to read the whole object.
  EXPECT_EQ(errorText([&] { c.eos->GetObjectSized(1, 2500000); }), "GetPartialObject at 0/2500000: no data");
}

TEST(EOS, GetObjectFallsBackToTheVendorOperation) {
  Cam c;
  c.r.Hook(kOpGetObject, [](const Request&) { return ptptest::Answer{0x2009, {}, nullptr}; });
  c.r.Hook(kOpEOSGetObject, [](const Request&) { return ptptest::Answer{kRespOK, {}, ptptest::Bytes({1, 2, 3})}; });
  EXPECT_EQ(c.eos->GetObject(4), (std::vector<uint8_t>{1, 2, 3}));
  // Replaces the hook set above, so that both operations now fail.
  c.r.Hook(kOpEOSGetObject, [](const Request&) { return ptptest::Answer{0x2019, {}, nullptr}; });
  try {
    c.eos->GetObject(4);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(),
              "GetObject: ptp: op 0x1009 failed: InvalidObjectHandle (0x2009) / EOS_GetObject: ptp: op 0x9104 failed: "
              "DeviceBusy (0x2019)");
    EXPECT_TRUE(IsCode(e, 0x2019));
    EXPECT_FALSE(IsCode(e, 0x2009));  // the first error is only text
  }
}

TEST(EOS, ViewfinderRecords) {
  // FF D9 occurs twice, with a byte between, so a search that ended at the first marker would cut
  // the frame short.
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 0xFF, 0xD9, 3, 0xFF, 0xD9};
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::optional<std::vector<uint8_t>> frame;
    std::map<uint32_t, std::vector<uint8_t>> records;
  };
  const std::vector<uint8_t> notJpeg = {0, 1, 2, 3};
  // In the search cases the frame follows the records without a header. Its first four bytes read
  // as a size of 0xE0FFD8FF, far past the end, so the record walk stops and the frame must be
  // found by its markers. Unlike in event data, a record of type 0 does not end this walk.
  const Case cases[] = {
      {"type 1", cat({CanonRecord(1, jpeg), CanonRecord(5, {9})}), jpeg, {{5, {9}}}},
      {"type 0x11", CanonRecord(0x11, jpeg), jpeg, {}},
      {"second frame record goes to the map", cat({CanonRecord(1, jpeg), CanonRecord(1, {0xFF, 0xD8, 0xFF})}), jpeg,
       {{1, {0xFF, 0xD8, 0xFF}}}},
      {"later record replaces", cat({CanonRecord(5, {1}), CanonRecord(5, {2})}), std::nullopt, {{5, {2}}}},
      {"found by the search", cat({CanonRecord(1, notJpeg), jpeg}), jpeg, {{1, notJpeg}}},
      {"last FF D9 after it", cat({CanonRecord(2, {0xFF, 0xD9}), jpeg}), jpeg, {{2, {0xFF, 0xD9}}}},
      {"no end marker", {0xFF, 0xD8, 0xFF, 0}, std::nullopt, {}},
      {"end marker only before", {0xFF, 0xD9, 0xFF, 0xD8, 0xFF}, std::nullopt, {}},
      {"record of 10 bytes", CanonRecord(1, {0xFF, 0xD8}), std::nullopt, {{1, {0xFF, 0xD8}}}},
      {"type 0 does not stop the walk", cat({CanonRecord(0, {}), CanonRecord(1, jpeg)}), jpeg, {{0, {}}}},
  };
  for (const auto& c : cases) {
    auto v = ParseViewfinder(c.data);
    EXPECT_EQ(v.JPEG, c.frame) << c.name;
    EXPECT_EQ(v.Records, c.records) << c.name;
  }
  Cam c;
  c.canon.LiveRaw = cat({CanonRecord(1, jpeg)});
  size_t n = c.r.Log().size();
  auto v = c.eos->ViewfinderFrame();
  EXPECT_EQ(v.JPEG, jpeg);
  EXPECT_EQ(c.since(n).at(0).Params, (std::vector<uint32_t>{0x00200000, 0, 0}));
}

// Writes bytes to a file, returns its path.
std::string writeTemp(const std::string& name, const std::vector<uint8_t>& b) {
  std::string p = ::testing::TempDir() + name;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before another program opens it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return p;
}

std::vector<uint8_t> readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  // Stream buffer iterators keep every byte, whitespace included. A file that cannot be opened
  // gives an empty vector.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// JPEGs made by cjpeg, wrapped in live-view answers, come out whole and
// decode with djpeg at their source size.
TEST(EOS, ViewfinderFramesFromCjpegDecodeWithDjpeg) {
  if (testutil::output("command -v cjpeg >/dev/null && command -v djpeg >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "cjpeg/djpeg not installed (libjpeg-turbo-progs)";
  // A 64x48 PPM.
  std::string ppm = "P6\n64 48\n255\n";
  // Three bytes a pixel. The largest i is 3071, and 3071 / 13 = 236 still fits a byte.
  for (int i = 0; i < 64 * 48; i++) ppm += {char(i % 251), char((i * 3) % 256), char(i / 13)};
  const std::string src = writeTemp("eos_src.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end()));
  const std::string jp = ::testing::TempDir() + "eos_src.jpg";
  // The picture goes to the file, so the echo is the only output and appears only if cjpeg
  // succeeded.
  ASSERT_EQ(testutil::output("cjpeg -quality 80 " + src + " > " + jp + " && echo ok"), "ok\n");
  const auto jpeg = readFile(jp);
  ASSERT_GT(jpeg.size(), 100u);
  // The first answer carries the frame in a record; the second has it loose after two records,
  // which leaves it to the marker search.
  const std::vector<std::vector<uint8_t>> answers = {
      cat({CanonRecord(1, jpeg), CanonRecord(0x11, Words({0, 0}))}),
      cat({CanonRecord(1, {1, 2, 3, 4}), CanonRecord(7, Words({5})), jpeg}),
  };
  for (const auto& a : answers) {
    auto v = ParseViewfinder(a);
    ASSERT_TRUE(v.JPEG.has_value());
    const std::string out = writeTemp("eos_frame.jpg", *v.JPEG);
    // cmp prints nothing for equal files, so "same" alone means that every byte matched.
    EXPECT_EQ(testutil::output("cmp " + out + " " + jp + " && echo same"), "same\n");
    // The PPM header up to the end of the dimensions is 9 bytes: 3 for "P6" and its newline, 6 for
    // "64 48" and its newline.
    EXPECT_EQ(testutil::output("djpeg -pnm " + out + " | head -c 9"), "P6\n64 48\n");
  }
}

}  // namespace
}  // namespace pelorin::ptp
