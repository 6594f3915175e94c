/*
 * Pins down what the JSON layer writes and reads by comparing it with fixed tables, fixture files
 * and the output of node, numpy, Python's json module and jq. Values go out through Marshal and
 * its indented forms and come back through Unmarshal, UnmarshalAll or Merge, while ErrorOf turns a
 * thrown Error into text so that one table can hold accepted and refused input. Shell passes input
 * to the outside programs, which must be installed where the tests run. SampleFrame is the shared
 * starting value for layout, merge, syntax and round-trip tests, so a change to it also touches a
 * fixture. Random values come from generators with constant seeds.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_testrecords.h"
#include "base/time.h"

namespace pelorin::base {
namespace {

using namespace jsontest;
namespace json = base::json;
using json::RawJSON;

// ----- helpers -----

std::string ErrorOf(const std::function<void()>& fn) {
  // No throw gives the empty text that table rows use for "accepted". Just Error is caught here,
  // so an exception of another type leaves ErrorOf and fails the test instead of being compared as
  // text.
  try {
    fn();
  } catch (const Error& e) {
    return e.Text();
  }
  return "";
}

// Runs a shell command with stdin from a file holding input; returns stdout.
std::string Shell(const std::string& cmd, const std::string& input) {
  // mkstemp overwrites the six X's in place, so the path has to be a writable array and not a
  // pointer to a literal. Input travels through a file because popen gives a pipe in one
  // direction, and that one is used for the output.
  char path[] = "/tmp/pelorin-json-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fwrite(input.data(), 1, input.size(), f);
  // Closing flushes stdio's buffer and also closes fd. It has to happen before popen, or the
  // command could read a file that is still short or empty.
  std::fclose(f);
  // The redirection is put after the whole command text, so in a pipeline it would feed the last
  // program. Callers here pass a single program each.
  std::string full = cmd + " < " + path;
  FILE* p = popen(full.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end, so the output is drained first; a child blocked on a full
  // pipe would never exit. The file is removed after that wait, when nothing reads it any more. A
  // nonzero status is recorded without stopping, and the caller still gets what was printed.
  int status = pclose(p);
  std::remove(path);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

// getline drops the line end and yields no extra entry after a final one: "a\nb\n" gives two
// entries. The tests count on this when they compare the number of output lines with the number of
// inputs.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) v.push_back(line);
  return v;
}

// A file that cannot be opened gives an empty string rather than an error, so callers assert that
// the text is not empty before they touch its last character. Binary mode keeps the bytes as they
// are for comparisons byte by byte.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/testdata/json/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ----- float text -----

TEST(JSONFloat, Float64MatchesNode) {
  std::vector<double> xs = {1e-6, 1e-7, 1e21, 1e20, 0.00001, 5e-324, 3.4028235e38, 0.1, 0.2, 0.3, 1.0 / 3,
                            100, 1, 0, -1.5, 123456789, 1.7976931348623157e308, 2.2250738585072014e-308,
                            9.999999999999999e20, 9.99999e-7, 1.5e300, -2.5e-8, 12345.678, 1e15, 1e16,
                            123456789012345680000.0, 0.000001234, 4.35, 0.000123};
  // Random bit patterns spread the values over the whole exponent range, which a uniform
  // distribution over a number range would not do. NaN and infinity are drawn again because
  // Marshal throws on them.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    double x;
    do {
      x = std::bit_cast<double>(rng());
    } while (!std::isfinite(x));
    xs.push_back(x);
  }
  for (int i = 0; i < 100; ++i) {
    // Plain decimals with few digits, the common case.
    xs.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) /
                 std::pow(10.0, static_cast<double>(rng() % 12)));
  }
  std::string input;
  std::vector<std::string> ours;
  // Numbers cross to node as the 16 hex digits of their bits, most significant first, which is
  // what readDoubleBE expects; 1.0 goes over as 3ff0000000000000. No decimal text is involved, so
  // the comparison covers the writing of digits alone.
  for (double x : xs) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%016llx\n", static_cast<unsigned long long>(std::bit_cast<uint64_t>(x)));
    input += hex;
    ours.push_back(json::Marshal(x));
  }
  // The script stands in single quotes for the shell, so its JavaScript may use double quotes
  // only.
  auto node = Lines(Shell("node -e '"
                        "const lines=require(\"fs\").readFileSync(0,\"utf8\").trim().split(\"\\n\");"
                        "for (const h of lines) console.log(JSON.stringify(Buffer.from(h,\"hex\").readDoubleBE(0)));'",
                        input));
  // This has to stop the test on a mismatch, because the loop below indexes node by the positions
  // of xs.
  ASSERT_EQ(node.size(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(ours[i], node[i]) << "value " << i;
  // Negative zero is checked on its own because JSON.stringify writes it as "0", while Marshal
  // keeps the sign.
  EXPECT_EQ(json::Marshal(-0.0), "-0");
}

TEST(JSONFloat, Float32MatchesNumpy) {
  // The list sits on the edges of the format: the smallest subnormal (1.4e-45) and smallest normal
  // (1.17549435e-38), the largest finite float, and both sides of the switches to exponent form.
  // 16777217 has no float of its own and becomes 16777216, since floats above 2^24 are two apart.
  std::vector<float> xs = {0.1f, 1e-6f, 1e-7f, 1e21f, 1e20f, 0.00001f, 3.4028235e38f, 1.4e-45f, 0.5f, 1.0f / 3,
                           16777216.0f, 16777217.0f, 2.2f, 0, -7.25f, 9.9999995e-7f, 1.17549435e-38f};
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    float x;
    do {
      x = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    } while (!std::isfinite(x));
    xs.push_back(x);
  }
  std::string input;
  std::vector<std::string> ours;
  for (float x : xs) {
    char hex[16];
    // The digits are written most significant byte first, and the script reverses the bytes before
    // numpy reads them as little-endian: 0.1f is sent as 3dcccccd and read from cd cc cc 3d.
    std::snprintf(hex, sizeof hex, "%08x\n", std::bit_cast<uint32_t>(x));
    input += hex;
    ours.push_back(json::Marshal(x));
  }
  // numpy gives the shortest float32 digits; the layout is Go's: fixed form
  // for 1e-6 <= |x| < 1e21 compared in float32, "e-7" not "e-07".
  const char* script = R"PY(
import sys, struct, re
import numpy as np
for h in sys.stdin.read().split():
    x = np.frombuffer(bytes.fromhex(h)[::-1], dtype=np.float32)[0]
    a = abs(x)
    if a != 0 and (a < np.float32(1e-6) or a >= np.float32(1e21)):
        s = np.format_float_scientific(x, unique=True, trim='-')
        s = re.sub(r'e-0(\d)$', r'e-\1', s)
    else:
        s = np.format_float_positional(x, unique=True, trim='-')
    print(s)
)PY";
  // The script reaches Python through -c so that stdin stays free for the hex lines. The quoted
  // 'EOF' keeps the shell from expanding the dollar sign and backslashes in the regular
  // expression.
  auto numpy = Lines(Shell("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + std::string(script) + "\nEOF\n)\"", input));
  ASSERT_EQ(numpy.size(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    if (xs[i] == 0) continue;  // numpy and Go agree on "0"; -0 is covered below
    EXPECT_EQ(ours[i], numpy[i]) << "value " << i;
  }
  EXPECT_EQ(json::Marshal(0.1f), "0.1");
  EXPECT_EQ(json::Marshal(-0.0f), "-0");
  EXPECT_EQ(json::Marshal(1e21f), "1e+21");
  EXPECT_EQ(json::Marshal(1e-7f), "1e-7");
}

TEST(JSONFloat, Float32DecodesStraightToFloat) {
  // 1.00000005960464477539062 lies exactly halfway between two floats when
  // rounded through double first; read directly it rounds to 1.0000001f.
  struct Case {
    // In the second row the text is a hair above 1 + 2^-24. A double cannot hold the final ...0001
    // and would land exactly on the tie, which rounds to the even neighbour 1.0f; reading the
    // digits straight into a float goes up to 1.00000012f.
    const char* text;
    float want;
  } cases[] = {
      {"0.1", 0.1f},
      {"1.000000059604644775390625000001", 1.00000012f},
      {"3.4028235e38", 3.4028235e38f},
      {"1e-50", 0.0f},
      {"1.4e-45", 1.4e-45f},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that a result of 0, as for the underflowing 1e-50, is seen to have been
    // written and not just left over.
    float f = -1;
    json::UnmarshalAll(c.text, f);
    EXPECT_EQ(f, c.want) << c.text;
  }
}

TEST(JSONFloat, NonFiniteIsAnErrorWithoutText) {
  Frame fr;
  fr.params.exposure = std::nan("");
  EXPECT_EQ(ErrorOf([&] { json::Marshal(fr); }), "json: unsupported value: NaN");
  fr.params.exposure = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ErrorOf([&] { json::MarshalIndent(fr); }), "json: unsupported value: +Inf");
  // Exposure is written before black, so it must be finite again or its +Inf would be reported
  // instead of the -Inf in black.
  fr.params.exposure = 0;
  fr.params.black = -std::numeric_limits<float>::infinity();
  // Marshal throws before it returns a string, so the assignment never takes place and the old
  // content stays. Callers can rely on never receiving half a document.
  std::string out = "untouched";
  EXPECT_EQ(ErrorOf([&] { out = json::Marshal(fr); }), "json: unsupported value: -Inf");
  EXPECT_EQ(out, "untouched");
}

// ----- integers -----

TEST(JSONIntegers, StrictDecoding) {
  struct Case {
    // Integer fields judge the text and not the value: 3.0 and 1e3 are whole numbers but are
    // refused, while -0 is accepted. For floats, overflow is an error (3.5e38 is above the largest
    // float, about 3.4028e38) but underflow is not, so 1e-400 passes. The message quotes the
    // number when the target is numeric and leaves it out for a string target.
    const char* body;
    const char* err;  // empty: accepted
  } cases[] = {
      {R"({"i32": 3})", ""},
      {R"({"i32": -0})", ""},
      {R"({"i32": 3.0})", "json: cannot unmarshal number 3.0 into Go struct field Every.i32 of type int"},
      {R"({"i32": 1e3})", "json: cannot unmarshal number 1e3 into Go struct field Every.i32 of type int"},
      {R"({"i64": 1e400})", "json: cannot unmarshal number 1e400 into Go struct field Every.i64 of type int64"},
      {R"({"f64": 1e400})", "json: cannot unmarshal number 1e400 into Go struct field Every.f64 of type float64"},
      {R"({"f32": 3.5e38})", "json: cannot unmarshal number 3.5e38 into Go struct field Every.f32 of type float32"},
      {R"({"f64": 1e-400})", ""},
      {R"({"u8": 300})", "json: cannot unmarshal number 300 into Go struct field Every.u8 of type uint8"},
      {R"({"u8": 255})", ""},
      {R"({"u32": -1})", "json: cannot unmarshal number -1 into Go struct field Every.u32 of type uint32"},
      {R"({"u64": 18446744073709551615})", ""},
      {R"({"u64": 18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into Go struct field Every.u64 of type uint64"},
      {R"({"i64": -9223372036854775808})", ""},
      {R"({"i64": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Every.i64 of type int64"},
      {R"({"i8": -129})", "json: cannot unmarshal number -129 into Go struct field Every.i8 of type int8"},
      {R"({"i16": 40000})", "json: cannot unmarshal number 40000 into Go struct field Every.i16 of type int16"},
      {R"({"i32": 2147483648})", "json: cannot unmarshal number 2147483648 into Go struct field Every.i32 of type int"},
      {R"({"i32": "3"})", "json: cannot unmarshal string into Go struct field Every.i32 of type int"},
      {R"({"i32": true})", "json: cannot unmarshal bool into Go struct field Every.i32 of type int"},
      {R"({"i32": [1]})", "json: cannot unmarshal array into Go struct field Every.i32 of type int"},
      {R"({"i32": {}})", "json: cannot unmarshal object into Go struct field Every.i32 of type int"},
      {R"({"text": 5})", "json: cannot unmarshal number into Go struct field Every.text of type string"},
      {R"({"i32": null})", ""},
  };
  for (const auto& c : cases) {
    Every e;
    // A nonzero start shows whether a refused value cleared or changed the field. The other fields
    // checked below are left at their default of zero.
    e.i32 = 7;
    std::string err = ErrorOf([&] { json::Unmarshal(c.body, e); });
    EXPECT_EQ(err, c.err) << c.body;
    if (*c.err) {
      // The failing field keeps its value; nothing wraps or overflows.
      EXPECT_EQ(e.i32, 7) << c.body;
      EXPECT_EQ(e.u8, 0) << c.body;
      EXPECT_EQ(e.u32, 0u) << c.body;
      EXPECT_EQ(e.f64, 0) << c.body;
      EXPECT_EQ(e.f32, 0) << c.body;
    }
  }
  Every e;
  // The accepted rows above check just the absence of an error, so the values at the limits of the
  // types are read back here.
  json::Unmarshal(R"({"u64": 18446744073709551615, "i64": -9223372036854775808, "u8": 255, "i32": -0})", e);
  EXPECT_EQ(e.u64, UINT64_MAX);
  EXPECT_EQ(e.i64, INT64_MIN);
  EXPECT_EQ(e.u8, 255);
  EXPECT_EQ(e.i32, 0);
}

TEST(JSONIntegers, ErrorNamesTheInnermostStructAndThePath) {
  // In the message the struct is the innermost one that owns the field, while the path runs from
  // the top without list positions: a bad size in the first file gives FileRef and then
  // files.size. When the list element itself has the wrong kind, the owner is Frame and the path
  // ends at files. With no field on the way, as at the top level, the text says "Go value"
  // instead.
  Frame f;
  EXPECT_EQ(ErrorOf([&] { json::Unmarshal(R"({"files":[{"name":"a","size":"big"}]})", f); }),
            "json: cannot unmarshal string into Go struct field FileRef.files.size of type int64");
  // The element stays in the list with the name it had already received, although its size was
  // refused. A type error does not undo what was decoded around it.
  EXPECT_EQ(f.files.size(), 1u);
  EXPECT_EQ(f.files[0].name, "a");
  EXPECT_EQ(ErrorOf([&] { json::Unmarshal(R"({"files":[7]})", f); }),
            "json: cannot unmarshal number into Go struct field Frame.files of type FileRef");
  EXPECT_EQ(ErrorOf([&] { json::Unmarshal(R"({"params":{"dust":{"spots":{}}}})", f); }),
            "json: cannot unmarshal object into Go struct field Dust.params.dust.spots of type []Spot");
  EXPECT_EQ(ErrorOf([&] { json::Unmarshal(R"([1,2])", f); }),
            "json: cannot unmarshal array into Go value of type Frame");
  std::vector<int> v;
  EXPECT_EQ(ErrorOf([&] { json::Unmarshal(R"([1,2.5])", v); }),
            "json: cannot unmarshal number 2.5 into Go value of type int");
}

// ----- keys -----

TEST(JSONKeys, ExactFirstThenAsciiFold) {
  struct Both {
    // The two keys differ by case alone. If folding were tried before an exact match,
    // {"A":1,"a":2} could put both numbers into the field listed first and leave the other at 0.
    int a = 0;
    int A = 0;
    static const json::Record<Both>& JSONRecord() {
      static const json::Record<Both> r("Both", {json::Field("a", &Both::a), json::Field("A", &Both::A)});
      return r;
    }
  };
  struct Case {
    const char* body;
    int rating;
  } cases[] = {
      {R"({"rating":1})", 1},
      {R"({"RATING":2})", 2},
      {R"({"Rating":3})", 3},
      {R"({"rating":1,"RATING":2})", 2},
      {R"({"RATING":2,"rating":1})", 1},
      {R"({"r\u0061ting":4})", 4},
      {R"({"raTinG":5,"unknown":{"deep":[1,{"x":2}]}})", 5},
      {"{\"rat\xc4\xb1ng\":6}", 0},  // dotless i does not fold to i
      {R"({"rating ":7})", 0},
  };
  for (const auto& c : cases) {
    Frame f;
    json::Unmarshal(c.body, f);
    EXPECT_EQ(f.rating, c.rating) << c.body;
  }
  Both b;
  json::Unmarshal(R"({"A":1,"a":2})", b);
  EXPECT_EQ(b.A, 1);
  EXPECT_EQ(b.a, 2);
  EXPECT_TRUE(json::FoldEqual("rollId", "ROLLID"));
  EXPECT_FALSE(json::FoldEqual("rollId", "rollI"));
  // '[' is 0x5B and '{' is 0x7B, 0x20 apart just like 'A' and 'a', so a comparison that merely
  // ignored that bit would wrongly call them equal.
  EXPECT_FALSE(json::FoldEqual("a[", "A{"));  // only letters fold
}

TEST(JSONKeys, OrderFollowsTheTableAndMapsSortBytewise) {
  Frame f;
  f.id = "r-001";
  f.diagnostics = {"dark"};
  f.target = TargetInfo{"it8", {}, 0};
  std::string text = json::Marshal(f);
  // keys_unsorted reports keys in the order of the text, whereas jq's plain keys would sort them
  // and hide a wrong order.
  EXPECT_EQ(Shell("jq -c keys_unsorted", text),
            R"(["id","rollId","index","files","captured","heart","rating","tags","params","diagnostics","rev","width","target"])"
            "\n");
  // The lens, quad and curves keys are missing from the expected list because those fields are
  // unset in this frame, while zero numbers such as exposure are still written.
  EXPECT_EQ(Shell("jq -c '.params|keys_unsorted'", text),
            R"(["stock","exposure","black","base","dust"])"
            "\n");
  // Sorting goes by unsigned byte values: B is 0x42, _ is 0x5F, a is 0x61, ~ is 0x7E, and the
  // two-byte é starts with 0xC3 and so comes last. Comparing signed chars would put é first.
  std::map<std::string, int> m = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"_", 5}, {"a0", 6}, {"~", 7}};
  std::string mt = json::Marshal(m);
  EXPECT_EQ(mt, "{\"B\":3,\"_\":5,\"a\":2,\"a0\":6,\"b\":1,\"~\":7,\"\xc3\xa9\":4}");
  EXPECT_EQ(Shell("jq -c keys_unsorted", mt), "[\"B\",\"_\",\"a\",\"a0\",\"b\",\"~\",\"\xc3\xa9\"]\n");
}

// ----- layout -----

Frame SampleFrame() {
  // These values are tied to frame_indent.json, which must change with them. PlainNumbersFrame
  // also needs the first file and the target to be present, because it writes through both without
  // checking.
  Frame f;
  f.id = "20240501-lisbon-007";
  f.rollId = "20240501-lisbon";
  f.index = 7;
  f.files = {{"007.CR3", 25165824, 0}, {"007_02.CR3", 0, -1.5}};
  f.captured = Time::Date(2024, 5, 1, 14, 3, 9, 120000000, 3600, "");
  f.heart = true;
  f.rating = 4;
  f.params.stock = "portra400";
  f.params.exposure = 0.3;
  f.params.black = 0.1f;
  f.params.base = {0.2, 0.35, 0.5};
  f.params.dust.sensitivity = 0.8;
  f.params.curves = {{"r", 1.5}, {"g", 1}};
  f.rev = 12;
  f.width = 6000;
  f.target = TargetInfo{"colorchecker", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, 1.25};
  return f;
}

TEST(JSONLayout, IndentedMatchesFixtureByteForByte) {
  Frame f = SampleFrame();
  std::string want = ReadFixture("frame_indent.json");
  ASSERT_FALSE(want.empty());
  // The fixture has a final line end for editors; the encoder writes none.
  ASSERT_EQ(want.back(), '\n');
  want.pop_back();
  EXPECT_EQ(json::MarshalIndent(f), want);
  Frame back;
  json::UnmarshalAll(want, back);
  EXPECT_EQ(back, f);
}

TEST(JSONLayout, EveryKindIndentedMatchesFixture) {
  // Never-null and raw empty containers, escapes, extreme integers, float
  // exponent forms, Base64 and a raw value re-indented with its record.
  Every e;
  e.i8 = -128;
  e.i16 = 32767;
  e.i32 = INT32_MIN;
  e.i64 = INT64_MAX;
  e.u8 = 255;
  e.u16 = 65535;
  e.u32 = UINT32_MAX;
  e.u64 = UINT64_MAX;
  e.f64 = 1e21;
  e.f32 = 1e-7f;
  e.flag = true;
  e.text = "<b>caf\xc3\xa9 & \xe2\x80\xa8\xff\"\\\n";
  e.lens = Lens{"Zeiss", "", 0};
  e.fixed = {0.1f, -0.5f, 3};
  e.byName["b"] = {"b.cr3", 1, 0.5};
  // Combines a leap day, a single nanosecond and an offset that is not a whole hour, so that lost
  // digits or an offset cut to hours would show in the text.
  e.at = Time::ParseRFC3339("2024-02-29T23:59:59.000000001-03:30");
  e.bytes = {0, 1, 2, 253, 254, 255};
  // The uneven spacing must vanish in the output, which is laid out at the depth of the field,
  // while 1.50 has to keep its trailing zero since raw numbers are copied as text.
  e.raw.text = "{\"x\": [ ], \"y\":{ }, \"z\" : [1.50, {\"k\": \"<v>\"}]}";
  std::string want = ReadFixture("every_indent.json");
  ASSERT_FALSE(want.empty());
  want.pop_back();
  EXPECT_EQ(json::MarshalIndent(e), want);
  // Reading the fixture and writing it again gives the same bytes, except
  // that the repaired byte is now a valid U+FFFD, written as it is.
  Every back;
  // After this the raw field holds the fixture's own indentation rather than the text set above.
  // Writing it again must replace that white space and not add to it.
  json::UnmarshalAll(want, back);
  std::string again = want;
  // Swaps the six-character escape for the three UTF-8 bytes of U+FFFD. Decoding turned the escape
  // into the real character, and a valid U+FFFD is written without an escape.
  again.replace(again.find("\\ufffd"), 6, "\xef\xbf\xbd");
  EXPECT_EQ(json::MarshalIndent(back), again);
  EXPECT_EQ(back.text, "<b>caf\xc3\xa9 & \xe2\x80\xa8\xef\xbf\xbd\"\\\n");
}

// Python's json.dumps(indent=N) lays out non-empty and empty containers as
// Go's MarshalIndent does; the frame below has no characters that the two
// escape differently and only numbers that both write with the same text.
std::string PythonIndented(const std::string& text, int indent) {
  // Python dictionaries keep insertion order, so the keys come back in the order they were sent.
  // ensure_ascii=False leaves other characters unescaped, and sys.stdout.write adds no final line
  // end, so the result can be compared as a whole.
  return Shell(
      "/usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "sys.stdout.write(json.dumps(d, indent=" + std::to_string(indent) + ", ensure_ascii=False))'",
      text);
}

Frame PlainNumbersFrame() {
  // The replacement fractions are sums of powers of two with short decimal forms. A float and a
  // double hold them exactly, so a field's width cannot affect the digits.
  Frame f = SampleFrame();
  f.params.exposure = 0.5;
  f.params.black = 0.25f;
  f.params.base = {0.25, 0.5, 1.5};
  f.params.dust.sensitivity = 0.75;
  f.params.curves = {{"r", 1.5}, {"g", 2.5}};
  f.target->de = 1.25;
  f.files[0].ev = 0.5;
  return f;
}

TEST(JSONLayout, IndentAgreesWithPython) {
  // Python is given our own text and lays it out again, so this checks white space and structure;
  // wrong field values would pass unnoticed here and are left to the fixture test.
  std::string ours = json::MarshalIndent(PlainNumbersFrame());
  EXPECT_EQ(ours, PythonIndented(ours, 2));
}

TEST(JSONLayout, OneSpaceIndentAgreesWithPython) {
  // The one-space files (styles, calibration tree, presets, manifests) lay
  // out nested objects, lists and re-indented raw values one space a level.
  std::string ours = json::MarshalIndent1(PlainNumbersFrame());
  EXPECT_EQ(ours, PythonIndented(ours, 1));
  EXPECT_NE(ours.find("\n \""), std::string::npos);
}

TEST(JSONLayout, EmptyListsNullUnlessNeverNullAndOmitEmpty) {
  Every e;
  std::string text = json::Marshal(e);
  EXPECT_NE(text.find(R"("list":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("always":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("byName":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("bytes":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("raw":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lens":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("at":"0001-01-01T00:00:00Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fixed":[0,0,0])"), std::string::npos) << text;

  Every back;
  // Both lists start filled so that the null for list and the [] for always must empty them; if
  // either were skipped, the comparison with e would fail.
  back.list = {"x"};
  back.always = {1};
  json::Unmarshal(text, back);
  EXPECT_EQ(back, e);
  EXPECT_TRUE(back.at.IsZero());
  json::Unmarshal(R"({"list":[],"always":null})", back);
  EXPECT_TRUE(back.list.empty());

  // Omit-when-empty drops zero scalars, empty lists and absent optionals,
  // never a record or a time.
  struct Omit {
    // In the expected text d, t and a remain: a fixed array is written even when all its numbers
    // are zero. The field v carries both flags and still disappears, so OmitEmpty takes effect
    // before NeverNull.
    int n = 0;
    std::string s;
    std::vector<int> v;
    std::optional<Lens> o;
    Dust d;
    Time t;
    std::array<int, 2> a{};
    static const json::Record<Omit>& JSONRecord() {
      static const json::Record<Omit> r("Omit", {
          json::Field("n", &Omit::n, json::OmitEmpty),
          json::Field("s", &Omit::s, json::OmitEmpty),
          json::Field("v", &Omit::v, json::OmitEmpty | json::NeverNull),
          json::Field("o", &Omit::o, json::OmitEmpty),
          json::Field("d", &Omit::d, json::OmitEmpty),
          json::Field("t", &Omit::t, json::OmitEmpty),
          json::Field("a", &Omit::a, json::OmitEmpty),
      });
      return r;
    }
  };
  EXPECT_EQ(json::Marshal(Omit{}),
            R"({"d":{"auto":false,"sensitivity":0,"maxSize":0,"spots":null},"t":"0001-01-01T00:00:00Z","a":[0,0]})");
  // A list at the top has no field entry to carry flags, so NeverNull is handed to the call
  // itself.
  EXPECT_EQ(json::Marshal(std::vector<int>{}), "null");
  EXPECT_EQ(json::Marshal(std::vector<int>{}, json::NeverNull), "[]");
  EXPECT_EQ(json::MarshalIndent(std::vector<int>{}, json::NeverNull), "[]");
  EXPECT_EQ(json::MarshalIndent(std::map<std::string, int>{}, json::NeverNull), "{}");
}

// ----- strings -----

TEST(JSONStrings, EscapingLikeGo) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nbreak\ttab\rret\b\f", R"("line\nbreak\ttab\rret\b\f")"},
      {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001f")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"del\x7f", "\"del\x7f\""},
      {"\xe2\x80\xa8 and \xe2\x80\xa9", R"("\u2028 and \u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad \xff end", R"("bad \ufffd end")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
  };
  std::string all;
  for (const auto& c : cases) {
    EXPECT_EQ(json::Marshal(c.in), c.out) << c.in;
    all += c.out + "\n";
  }
  // Every output is valid JSON that jq reads, one value per case.
  EXPECT_EQ(Lines(Shell("jq -c 'length'", all)).size(), std::size(cases));
  // Map keys and descriptor keys are escaped the same way.
  EXPECT_EQ(json::Marshal(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JSONStrings, DecodingRepairsInsteadOfFailing) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"bad \xff\xfe\"", "bad \xef\xbf\xbd\xef\xbf\xbd"},
      {"\"cut \xe2\x82\"", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"ok \xf0\x9f\x98\x80\"", "ok \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string s;
    json::UnmarshalAll(c.body, s);
    EXPECT_EQ(s, c.want) << c.body;
  }
}

// ----- syntax, EOF, depth -----

TEST(JSONSyntax, GoErrorTexts) {
  struct Case {
    const char* body;
    // White space alone counts as no input and gives "EOF"; once a value has begun, running out
    // gives "unexpected EOF". Anything after a complete value is not examined, so "{} x" passes.
    const char* first;  // Unmarshal (first value)
    // Reading the whole text uses one message for both ways of running out, and after the value
    // just white space may follow.
    const char* whole;  // UnmarshalAll (whole text)
  } cases[] = {
      {"", "EOF", "unexpected end of JSON input"},
      {"  \n\t ", "EOF", "unexpected end of JSON input"},
      {"{", "unexpected EOF", "unexpected end of JSON input"},
      {R"({"rating":)", "unexpected EOF", "unexpected end of JSON input"},
      {"tru", "unexpected EOF", "unexpected end of JSON input"},
      {"{} x", "", "invalid character 'x' after top-level value"},
      {"{}{}", "", "invalid character '{' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value",
       "invalid character 'x' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string",
       "invalid character 'x' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key", "invalid character '1' after object key"},
      {R"({"a":1 "b"})", "invalid character '\"' after object key:value pair",
       "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value",
       "invalid character ']' looking for beginning of value"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal",
       "invalid character '\\x01' in string literal"},
      {R"(["\x"])", "invalid character 'x' in string escape code", "invalid character 'x' in string escape code"},
      {R"(["\u12g4"])", "invalid character 'g' in \\u hexadecimal character escape",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"[-x]", "invalid character 'x' in numeric literal", "invalid character 'x' in numeric literal"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal",
       "invalid character 'x' after decimal point in numeric literal"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal",
       "invalid character 'x' in exponent of numeric literal"},
      {"[01]", "invalid character '1' after array element", "invalid character '1' after array element"},
      {"[trux]", "invalid character 'x' in literal true (expecting 'e')",
       "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected EOF", "unexpected end of JSON input"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value",
       "invalid character '\xc3\xaf' looking for beginning of value"},
      {"[\"a\"\x85]", "invalid character '\\u0085' after array element",
       "invalid character '\\u0085' after array element"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string",
       "invalid character '\\'' looking for beginning of object key string"},
      {"123", "", ""},
      {"123 ", "", ""},
  };
  for (const auto& c : cases) {
    // Raw JSON takes a value of any kind, so an error in this loop can come from the syntax and
    // not from a type that does not fit.
    RawJSON r;
    EXPECT_EQ(ErrorOf([&] { json::Unmarshal(c.body, r); }), c.first) << c.body;
    EXPECT_EQ(ErrorOf([&] { json::UnmarshalAll(c.body, r); }), c.whole) << c.body;
  }
  // The fixed identities of the end of input.
  Frame f;
  // Callers tell the two ends of input apart with Is, so matching text would not be enough; the
  // thrown error has to be the fixed one. FAIL covers the case where nothing is thrown.
  try {
    json::Unmarshal("", f);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrEOF));
  }
  try {
    json::Unmarshal("[", f);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrUnexpectedEOF));
  }
}

TEST(JSONSyntax, FirstValueOnlyForBodies) {
  Frame f;
  json::Unmarshal(R"({"rating":3} {"rating":4} garbage)", f);
  EXPECT_EQ(f.rating, 3);
  int n = 0;
  // The number ends at the comma, and with no container open the scan stops there at offset 2
  // without judging the comma.
  json::Unmarshal("12,", n);
  EXPECT_EQ(n, 12);
}

TEST(JSONSyntax, DepthIsBounded) {
  // Ten thousand levels fill the scanner's stack exactly to its limit; one more makes the size
  // exceed it. The scanner has not yet moved past the bracket at that point, which is why the
  // message names '['.
  auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  RawJSON r;
  json::UnmarshalAll(nest(10000), r);
  EXPECT_EQ(r.text.size(), 20000u);
  // The failed read must leave r as it was, since the 10000 levels stored by the call before are
  // written out again further down.
  EXPECT_EQ(ErrorOf([&] { json::UnmarshalAll(nest(10001), r); }), "invalid character '[' exceeded max depth");
  // A bomb far deeper than any stack, in a key that no field takes and as a
  // whole body: an error, not a crash.
  std::string bomb = "{\"unknown\":" + std::string(2000000, '[');
  Frame f;
  // The outer object takes one of the 10000 levels, so the scan stops at the 10000th '[' and never
  // walks through the rest of the two million.
  EXPECT_EQ(ErrorOf([&] { json::Unmarshal(bomb, f); }), "invalid character '[' exceeded max depth");
  std::string objs;
  for (int i = 0; i < 10001; ++i) objs += "{\"a\":";
  EXPECT_EQ(ErrorOf([&] { json::Unmarshal(objs, f); }), "invalid character '{' exceeded max depth");
  // Depth just inside the limit under an unknown key is skipped iteratively.
  json::Unmarshal("{\"unknown\":" + nest(9999) + ",\"rating\":2}", f);
  // The object adds one level to the 9999 in the unknown value, which is exactly the limit. A
  // rating of 2 shows that decoding carries on with the next key after skipping it.
  EXPECT_EQ(f.rating, 2);
  // Writing such raw JSON back is iterative as well.
  EXPECT_EQ(json::Marshal(r), nest(10000));
  // Indented: level k holds its one element on its own line.
  json::UnmarshalAll(nest(1000), r);
  // There are 2000 brackets, and the innermost pair stays together as []. Each outer level k from
  // 1 to 999 adds a line end and 2k spaces after its opening bracket, and a line end and 2(k-1)
  // spaces before its closing one, 4k in all. These sum to 4 * 999 * 1000 / 2 = 1998000, for a
  // total of 2000000.
  EXPECT_EQ(json::MarshalIndent(r).size(), 2000u + 2u * 999 * 1000);
}

TEST(JSONSyntax, SyntaxErrorAppliesNothing) {
  Frame f = SampleFrame();
  Frame before = f;
  // The bad byte comes last, after two members that would apply cleanly. They must not be applied,
  // because the syntax of the text is checked before decoding starts; a type error, in contrast,
  // lets the other keys through.
  EXPECT_NE(ErrorOf([&] { json::Merge(R"({"rating":1,"params":{"exposure":9},"notes":x})", f); }), "");
  EXPECT_EQ(f, before);
}

// ----- merge -----

TEST(JSONMerge, Table) {
  Frame stored = SampleFrame();
  // Fills the optionals and lists that SampleFrame leaves empty, so that the rows that remove or
  // replace them have something to act on.
  stored.params.lens = Lens{"Canon", "EF 50", 0.5f};
  stored.params.dust.spots = {{1, 2, 3}, {4, 5, 6}};
  stored.params.quad = Quad{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  stored.tags = {"a", "b"};

  struct Case {
    const char* name;
    // What null does depends on the kind of field: it removes an optional and empties a list, but
    // leaves scalars, times, fixed arrays and plain records alone. Records merge key by key,
    // whereas a list is rebuilt with elements that start from zero, so {"files":[{"size":5}]}
    // leaves one file with no name where there were two.
    const char* patch;
    std::function<void(Frame&)> expect;  // applied to a copy of stored
    // The error is the first one met in the order of the patch text, and it is raised although
    // later keys have been applied, so a caller that catches it holds a partly changed record.
    const char* err;
  } cases[] = {
      {"fixed array fills missing trailing numbers with 0", R"({"params":{"base":[0.2,0.3]}})",
       [](Frame& f) { f.params.base = {0.2, 0.3, 0}; }, ""},
      {"fixed array ignores extras", R"({"params":{"base":[1,2,3,4,5]}})",
       [](Frame& f) { f.params.base = {1, 2, 3}; }, ""},
      {"nested key keeps its siblings", R"({"params":{"dust":{"sensitivity":0.5}}})",
       [](Frame& f) { f.params.dust.sensitivity = 0.5; }, ""},
      {"null removes an optional record", R"({"params":{"lens":null}})",
       [](Frame& f) { f.params.lens.reset(); }, ""},
      {"object merges into an optional record", R"({"params":{"lens":{"model":"EF 35"}}})",
       [](Frame& f) { f.params.lens->model = "EF 35"; }, ""},
      {"null removes an optional fixed array", R"({"params":{"quad":null}})",
       [](Frame& f) { f.params.quad.reset(); }, ""},
      {"list is replaced whole", R"({"params":{"dust":{"spots":[{"x":9}]}}})",
       [](Frame& f) { f.params.dust.spots = {{9, 0, 0}}; }, ""},
      {"list elements decode from zero", R"({"files":[{"size":5}]})",
       [](Frame& f) { f.files = {{"", 5, 0}}; }, ""},
      {"null empties a list", R"({"tags":null})", [](Frame& f) { f.tags.clear(); }, ""},
      {"map keeps its other keys", R"({"params":{"curves":{"b":3,"g":4}}})",
       [](Frame& f) { f.params.curves["b"] = 3; f.params.curves["g"] = 4; }, ""},
      {"null leaves scalars, arrays and records alone",
       R"({"rating":null,"id":null,"heart":null,"params":{"base":null,"dust":null},"captured":null})",
       [](Frame&) {}, ""},
      {"wrong type leaves its field and the other keys still apply",
       R"({"rating":"five","heart":false,"params":{"exposure":[1],"stock":"hp5"},"index":9})",
       [](Frame& f) { f.heart = false; f.params.stock = "hp5"; f.index = 9; },
       "json: cannot unmarshal string into Go struct field Frame.rating of type int"},
      {"first error wins", R"({"params":{"exposure":"x"},"rating":"y"})", [](Frame&) {},
       "json: cannot unmarshal string into Go struct field Params.params.exposure of type float64"},
      {"wrong type for an optional record leaves it", R"({"target":5})", [](Frame&) {},
       "json: cannot unmarshal number into Go struct field Frame.target of type TargetInfo"},
      {"unknown keys are ignored", R"({"nope":{"a":[1,2]},"params":{"nope":1}})", [](Frame&) {}, ""},
  };
  for (const auto& c : cases) {
    // Every row starts from a fresh copy, and whole frames are compared, so a patch that disturbs
    // a field it does not mention also fails.
    Frame got = stored;
    std::string err = ErrorOf([&] { json::Merge(c.patch, got); });
    Frame want = stored;
    c.expect(want);
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(got, want) << c.name << "\n got: " << json::Marshal(got) << "\nwant: " << json::Marshal(want);
  }

  // A wrong type leaves an absent optional absent; an object creates it.
  Frame f;
  EXPECT_NE(ErrorOf([&] { json::Merge(R"({"target":"x"})", f); }), "");
  EXPECT_FALSE(f.target.has_value());
  json::Merge(R"({"target":{"kind":"it8"}})", f);
  ASSERT_TRUE(f.target.has_value());
  EXPECT_EQ(f.target->kind, "it8");
  // Missing parts become zero at both levels: [3] turns into {3, 0}, and the two corners that are
  // not given become {0, 0}.
  json::Merge(R"({"params":{"quad":[[1,2],[3]]}})", f);
  ASSERT_TRUE(f.params.quad.has_value());
  EXPECT_EQ(*f.params.quad, (Quad{{{1, 2}, {3, 0}, {0, 0}, {0, 0}}}));
}

TEST(JSONMerge, MapValuesDecodeFromZero) {
  Every e;
  e.byName["a"] = {"a.cr3", 10, 1};
  e.byName["b"] = {"b.cr3", 20, 2};
  // Unlike an optional record, a map value that already exists is not merged into: the entry a
  // loses its name and its last number and keeps just the new size 11. Entries the patch does not
  // name stay whole.
  json::Merge(R"({"byName":{"a":{"size":11}}})", e);
  EXPECT_EQ(e.byName["a"], (FileRef{"", 11, 0}));
  EXPECT_EQ(e.byName["b"], (FileRef{"b.cr3", 20, 2}));
  json::Merge(R"({"byName":null})", e);
  EXPECT_TRUE(e.byName.empty());
}

// ----- times, bytes, raw -----

TEST(JSONTime, TextAndUnset) {
  Every e;
  // The trailing zero of .120 is dropped when the time is written, but the offset is kept as given
  // and not turned into UTC.
  e.at = Time::ParseRFC3339("2024-05-01T14:03:09.120+02:00");
  std::string text = json::Marshal(e);
  EXPECT_NE(text.find(R"("at":"2024-05-01T14:03:09.12+02:00")"), std::string::npos) << text;
  Every back;
  json::Unmarshal(text, back);
  EXPECT_EQ(back.at, e.at);
  EXPECT_EQ(back.at.Offset(), 7200);
  // A time's error comes without the field path that other type errors carry. The following key is
  // still applied, as i32 shows.
  EXPECT_EQ(ErrorOf([&] { json::Unmarshal(R"({"at":5,"i32":1})", back); }),
            "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_EQ(back.i32, 1);
  EXPECT_NE(ErrorOf([&] { json::Unmarshal(R"({"at":"2024-13-01T00:00:00Z"})", back); }), "");
  // Still the time read from the text at the start: neither the number nor the month 13 has
  // replaced it.
  EXPECT_EQ(back.at, e.at);
}

TEST(JSONBytes, Base64) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, "null"},
      {{'f'}, R"("Zg==")"},
      {{'f', 'o'}, R"("Zm8=")"},
      {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{0xfb, 0xff, 0xfe, 0x00}, R"("+//+AA==")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Marshal(c.bytes), c.text);
    // Starts with one byte so that the null row must empty the list and not just leave it alone.
    std::vector<uint8_t> back = {9};
    json::UnmarshalAll(c.text, back);
    EXPECT_EQ(back, c.bytes) << c.text;
  }
  std::vector<uint8_t> b;
  // The \n is a JSON escape that becomes a real line end in the string, and the Base64 reader
  // skips it between the two groups.
  json::UnmarshalAll(R"("Zm9v\nYmFy")", b);
  EXPECT_EQ(std::string(b.begin(), b.end()), "foobar");
  // A list of numbers is read as bytes too, and it replaces the content that was there.
  json::UnmarshalAll("[1, 255]", b);
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 255}));
  EXPECT_EQ(json::Marshal(std::vector<uint8_t>{}, json::NeverNull), R"("")");
  struct Bad {
    // Positions count from 0 in the string without its quotes: the '!' in Zm9v! is byte 4. They
    // can also point just past the end, as in Zg=, where the second padding character would have
    // been byte 3.
    const char* text;
    const char* err;
  } bad[] = {
      {R"("Zg=")", "illegal base64 data at input byte 3"},
      {R"("Zg")", "illegal base64 data at input byte 0"},
      {R"("Zg=a")", "illegal base64 data at input byte 2"},
      {R"("Z===")", "illegal base64 data at input byte 1"},
      {R"("Zm9v!")", "illegal base64 data at input byte 4"},
      {R"("Zg==Zg==")", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : bad) {
    // Filled beforehand to show that a decoding failure leaves the target untouched, even when
    // valid groups came before the bad byte.
    std::vector<uint8_t> keep = {1, 2};
    EXPECT_EQ(ErrorOf([&] { json::UnmarshalAll(c.text, keep); }), c.err) << c.text;
    EXPECT_EQ(keep, (std::vector<uint8_t>{1, 2}));
  }
}

TEST(JSONRaw, VerbatimCompactAndReindented) {
  Every e;
  json::Unmarshal(R"({"raw": {"b": [1.50, 2e3, "x<y"],
      "a": {}, "c": [], "d": null}, "i32": 1})",
                  e);
  // The stored text runs from the value's first byte to its last, with the line end and spaces
  // inside it kept. Compacting and escaping happen on writing.
  EXPECT_EQ(e.raw.text, "{\"b\": [1.50, 2e3, \"x<y\"],\n      \"a\": {}, \"c\": [], \"d\": null}");
  std::string compact = json::Marshal(e);
  EXPECT_NE(compact.find(R"("raw":{"b":[1.50,2e3,"x\u003cy"],"a":{},"c":[],"d":null})"), std::string::npos)
      << compact;
  struct Holder {
    RawJSON r;
    static const json::Record<Holder>& JSONRecord() {
      static const json::Record<Holder> rec("Holder", {json::Field("r", &Holder::r)});
      return rec;
    }
  };
  Holder h{e.raw};
  EXPECT_EQ(json::MarshalIndent(h),
            "{\n  \"r\": {\n    \"b\": [\n      1.50,\n      2e3,\n      \"x\\u003cy\"\n    ],\n"
            "    \"a\": {},\n    \"c\": [],\n    \"d\": null\n  }\n}");
  // Null is stored as empty text, and empty text is written as null, so an unset raw value
  // survives the trip.
  json::Unmarshal(R"({"r":null})", h);
  EXPECT_EQ(h.r.text, "");
  EXPECT_EQ(json::Marshal(h), R"({"r":null})");
  // Text assigned in code has not been through a reader, so Marshal checks its syntax and wraps
  // the scanner's message. This is how a mistake in such text comes to light.
  h.r.text = "{bad";
  EXPECT_EQ(ErrorOf([&] { json::Marshal(h); }),
            "json: error calling MarshalJSON for type json.RawMessage: "
            "invalid character 'b' looking for beginning of object key string");
  h.r.text = R"(  "\u00e9\"\\"  )";
  EXPECT_EQ(json::Marshal(h), R"({"r":"\u00e9\"\\"})");
}

// ----- round trip -----

std::string RandomText(std::mt19937_64& rng) {
  // Each piece is complete, valid UTF-8. Broken bytes would come back as U+FFFD, and the record
  // read back would then differ from the one written.
  static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "<", ">", "&", "\n", "\t", "\x01", "\x7f",
                                 "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "/", "0"};
  std::string s;
  size_t n = rng() % 12;
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

double RandomDouble(std::mt19937_64& rng) {
  double x;
  do {
    x = std::bit_cast<double>(rng());
  } while (!std::isfinite(x));
  // About one result in four is turned into zero, a value that random bits would practically never
  // produce.
  return rng() % 4 == 0 ? 0.0 : x;
}

Every RandomEvery(std::mt19937_64& rng) {
  Every e;
  e.i8 = static_cast<int8_t>(rng());
  e.i16 = static_cast<int16_t>(rng());
  e.i32 = static_cast<int>(rng());
  e.i64 = static_cast<int64_t>(rng());
  e.u8 = static_cast<uint8_t>(rng());
  e.u16 = static_cast<uint16_t>(rng());
  e.u32 = static_cast<uint32_t>(rng());
  e.u64 = rng();
  e.f64 = RandomDouble(rng);
  // Draws again until the float is finite, since NaN and infinity make Marshal throw.
  do {
    e.f32 = std::bit_cast<float>(static_cast<uint32_t>(rng()));
  } while (!std::isfinite(e.f32));
  e.flag = rng() & 1;
  e.text = RandomText(rng);
  if (rng() & 1) e.lens = Lens{RandomText(rng), RandomText(rng), static_cast<float>(rng() % 1000) / 7};
  e.dust.autoOn = rng() & 1;
  e.dust.sensitivity = RandomDouble(rng);
  for (size_t i = rng() % 3; i > 0; --i) e.dust.spots.push_back({RandomDouble(rng), 1.5, -2});
  for (size_t i = rng() % 4; i > 0; --i) e.list.push_back(RandomText(rng));
  for (size_t i = rng() % 3; i > 0; --i) e.always.push_back(static_cast<int>(rng()));
  for (auto& x : e.fixed) x = static_cast<float>(static_cast<int>(rng() % 20001) - 10000) / 1000;
  for (size_t i = rng() % 3; i > 0; --i) e.byName[RandomText(rng)] = {RandomText(rng), 7, 0.25};
  if (rng() & 1) {
    // The offset is a number of quarter hours from -48 to 48, which is -12 to +12 hours; whole
    // minutes are needed because RFC 3339 text has no seconds in its offset. The subtraction is
    // unsigned and wraps for remainders below 48, and the cast to int restores the sign: 0 becomes
    // -48, or -43200 seconds.
    e.at = Time::FromUnix(static_cast<int64_t>(rng() % 4000000000), static_cast<int64_t>(rng() % 1000000000))
               .In(static_cast<int>(rng() % 97 - 48) * 900, "");
  }
  for (size_t i = rng() % 6; i > 0; --i) e.bytes.push_back(static_cast<uint8_t>(rng()));
  if (rng() & 1) {
    Lens inner{RandomText(rng), "", 0.5f};
    // Raw text in the form the encoder writes, so that it reads back equal.
    e.raw.text = json::Marshal(std::vector<Lens>{inner});
  }
  return e;
}

TEST(JSONRoundTrip, RandomRecords) {
  // The constant seed makes a failing record come up again on the next run.
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 500; ++i) {
    Every e = RandomEvery(rng);
    std::string compact = json::Marshal(e);
    std::string indented = json::MarshalIndent(e);
    Every a, b;
    json::Unmarshal(compact, a);
    json::UnmarshalAll(indented, b);
    ASSERT_EQ(a, e) << compact;
    // The raw value was read back with its indentation; compacted again it
    // is the same.
    ASSERT_EQ(json::Marshal(b), compact) << indented;
    // Replaced after the comparison above, which needs the indented raw text as it was read.
    // Without this the equality below would fail on white space alone.
    b.raw = e.raw;
    ASSERT_EQ(b, e) << indented;
    // The same record encodes to the same text again.
    ASSERT_EQ(json::Marshal(a), compact);
  }
}

TEST(JSONRoundTrip, ListsOfRecordsAtTheTop) {
  std::vector<Frame> frames = {SampleFrame(), Frame{}};
  std::string text = json::MarshalIndent(frames);
  // Holds one frame more than the text, so the read must also shorten the list.
  std::vector<Frame> back = {Frame{}, Frame{}, Frame{}};
  json::UnmarshalAll(text, back);
  EXPECT_EQ(back, frames);
}

}  // namespace
}  // namespace pelorin::base
