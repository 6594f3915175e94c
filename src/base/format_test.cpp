// Sprintf, Errorf, GoQuote and the white-space helpers against Go's outputs.
// The expected texts are what Go's fmt, strconv and strings packages print
// for the same formats and values.
#include "base/format.h"
#include "base/testing/testutil.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace pelorin::base {
namespace {

// Compares the formatter and the text helpers with fixed expected results, for the most part
// through tables that a loop walks row by row. The formatter is also a tool of the tests: the
// GoQuote, white-space and DecodeRune loops print their input with "% x" in failure messages, so a
// fault in byte formatting garbles those messages too. The error tests check both the text and the
// cause chain, since a wrapped and an unwrapped error can print the same. Two tests depend on the
// machine they run on: one starts Python, the other needs a German locale.
struct Case {
  // Holds the finished text, not the format and its arguments. The Sprintf calls of the whole
  // table therefore run while the array is being built, before the first comparison, and a crash
  // in one of them gives no case number.
  std::string got;
  // Bytes outside ASCII are written as octal escapes, which end after at most three digits. A \x
  // escape takes in as many hex digits as follow, so it would swallow a letter such as the b in
  // "a\377b".
  std::string want;
};

// Zero padding counts the sign but not a base prefix: %03d of -7 gives -07, three characters in
// all, while %#04x of 5 gives 0x0005, four digits after the prefix. A precision sets the digit
// count by itself and the width then pads with blanks, so %6.3d of -7 is two blanks and -007.
// Durations are split by verb: for 1500ns, %d prints the count 1500, but %x prints 312e35c2b573,
// the hex of the text "1.5µs".
TEST(Sprintf, MatchesGo) {
  // Floats are rounded from their exact binary value, with ties going to even. With %.1f, 0.25 is
  // a true tie and gives 0.2; 0.35 gives 0.3 because the stored double lies just below it, and
  // 0.05 gives 0.1 because it lies just above. In the index cases, "%[2]*[1]d|" with 12 and 5
  // takes its width from the second argument and its value from the first, hence three blanks and
  // 12. Formats that pick arguments by index report no leftovers: "%[1]d %d" with 5 and 6 goes on
  // from the index and prints both.
  const Case cases[] = {
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%03d", 7), "007"},
      {Sprintf("%03d", -7), "-07"},
      {Sprintf("%03d", 12345), "12345"},
      {Sprintf("%04d", -3), "-003"},
      {Sprintf("%05d", 42), "00042"},
      {Sprintf("%010d", int64_t{-1234567890}), "-1234567890"},
      {Sprintf("%+d", 5), "+5"},
      {Sprintf("%+d", -5), "-5"},
      {Sprintf("% d", 5), " 5"},
      {Sprintf("%-5d|", 3), "3    |"},
      {Sprintf("%5d|", -3), "   -3|"},
      {Sprintf("%-05d|", 3), "3    |"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%6.3d", -7), "  -007"},
      {Sprintf("%.0d", 0), ""},
      {Sprintf("%5.0d|", 0), "     |"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%#X", 255), "0XFF"},
      {Sprintf("%#x", 0), "0x0"},
      {Sprintf("%#04x", 5), "0x0005"},
      {Sprintf("%#04x", 4660), "0x1234"},
      {Sprintf("%#02x", 5), "0x05"},
      {Sprintf("%#02x", uint8_t{171}), "0xab"},
      {Sprintf("%04X", 171), "00AB"},
      {Sprintf("%04x", 171), "00ab"},
      {Sprintf("%02x", uint8_t{7}), "07"},
      {Sprintf("%06x", 703710), "0abcde"},
      {Sprintf("%08X", uint32_t{3735928559}), "DEADBEEF"},
      {Sprintf("%07X", 31), "000001F"},
      {Sprintf("%#08x", 31), "0x0000001f"},
      {Sprintf("%-4sx%07X", "ab", 42), "ab  x000002A"},
      {Sprintf("%b", 5), "101"},
      {Sprintf("%#b", 5), "0b101"},
      {Sprintf("%o", 8), "10"},
      {Sprintf("%#o", 8), "010"},
      {Sprintf("%O", 8), "0o10"},
      {Sprintf("%#o", 0), "0"},
      {Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {Sprintf("%x", uint64_t{18446744073709551615ULL}), "ffffffffffffffff"},
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%d", uint16_t{65535}), "65535"},
      {Sprintf("%d", int16_t{-300}), "-300"},
      {Sprintf("%c", 65), "A"},
      {Sprintf("%c", 19990), "\344\270\226"},
      {Sprintf("%c", -1), "\357\277\275"},
      {Sprintf("%c", 55296), "\357\277\275"},
      {Sprintf("%3c|", 97), "  a|"},
      {Sprintf("%q", 97), "'a'"},
      {Sprintf("%q", 10), "'\\n'"},
      {Sprintf("%q", 39), "'\\''"},
      {Sprintf("%q", 128512), "'\360\237\230\200'"},
      {Sprintf("%+q", 19990), "'\\u4e16'"},
      {Sprintf("%q", 1114112), "'\357\277\275'"},
      {Sprintf("%U", 65), "U+0041"},
      {Sprintf("%#U", 19990), "U+4E16 '\344\270\226'"},
      {Sprintf("%U", 128512), "U+1F600"},
      {Sprintf("%#U", 10), "U+000A"},
      {Sprintf("%.6U", 65), "U+000041"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%f", 5), "%!f(int=5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%v", double{1.5}), "1.5"},
      {Sprintf("%v", double{0.1}), "0.1"},
      {Sprintf("%v", double{1000000.0}), "1e+06"},
      {Sprintf("%v", double{123456.0}), "123456"},
      {Sprintf("%v", double{1234567.0}), "1.234567e+06"},
      {Sprintf("%v", double{1e+20}), "1e+20"},
      {Sprintf("%v", double{1e+21}), "1e+21"},
      {Sprintf("%v", double{0.0001}), "0.0001"},
      {Sprintf("%v", double{1e-05}), "1e-05"},
      {Sprintf("%v", double{1e-07}), "1e-07"},
      {Sprintf("%v", double{100.0}), "100"},
      {Sprintf("%v", double{0.0}), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", double{5e-324}), "5e-324"},
      {Sprintf("%v", double{1.7976931348623157e+308}), "1.7976931348623157e+308"},
      {Sprintf("%v", double{-2.5}), "-2.5"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v", -std::numeric_limits<double>::infinity()), "-Inf"},
      {Sprintf("%v", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Sprintf("%+v", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Sprintf("%5.2f|", std::numeric_limits<double>::quiet_NaN()), "  NaN|"},
      {Sprintf("%05v|", std::numeric_limits<double>::infinity()), " +Inf|"},
      {Sprintf("%v", float{0.1f}), "0.1"},
      {Sprintf("%v", float{16777216.0f}), "1.6777216e+07"},
      {Sprintf("%v", float{3.4028235e+38f}), "3.4028235e+38"},
      {Sprintf("%v", float{1e-07f}), "1e-07"},
      {Sprintf("%g", float{0.3f}), "0.3"},
      {Sprintf("%.1f", float{0.25f}), "0.2"},
      {Sprintf("%g", double{0.1}), "0.1"},
      {Sprintf("%g", double{1000000.0}), "1e+06"},
      {Sprintf("%G", double{1e-10}), "1E-10"},
      {Sprintf("%g", double{100000.0}), "100000"},
      {Sprintf("%.4g", double{3.14159265}), "3.142"},
      {Sprintf("%.4g", double{1.5}), "1.5"},
      {Sprintf("%.4g", double{123456.0}), "1.235e+05"},
      {Sprintf("%.4g", double{1.2345e-05}), "1.234e-05"},
      {Sprintf("%.4g", double{100.0}), "100"},
      {Sprintf("%.4g", double{0.0}), "0"},
      {Sprintf("%.0g", double{2.5}), "2"},
      {Sprintf("%.3g", double{1e-05}), "1e-05"},
      {Sprintf("%+g", double{1.0}), "+1"},
      {Sprintf("%+g", double{-0.5}), "-0.5"},
      {Sprintf("%+g", double{0.0}), "+0"},
      {Sprintf("% g", double{2.0}), " 2"},
      {Sprintf("%+gEV", double{0.3333333333333333}), "+0.3333333333333333EV"},
      {Sprintf("%e", double{1234.5678}), "1.234568e+03"},
      {Sprintf("%E", double{1234.5678}), "1.234568E+03"},
      {Sprintf("%.2e", double{0.0}), "0.00e+00"},
      {Sprintf("%e", double{1e-300}), "1.000000e-300"},
      {Sprintf("%.0e", double{15.0}), "2e+01"},
      {Sprintf("%e", double{1e+100}), "1.000000e+100"},
      {Sprintf("%f", double{3.14159}), "3.141590"},
      {Sprintf("%F", double{2.0}), "2.000000"},
      {Sprintf("%.1f", double{0.05}), "0.1"},
      {Sprintf("%.1f", double{0.25}), "0.2"},
      {Sprintf("%.1f", double{0.35}), "0.3"},
      {Sprintf("%.0f", double{0.5}), "0"},
      {Sprintf("%.0f", double{1.5}), "2"},
      {Sprintf("%.0f", double{2.5}), "2"},
      {Sprintf("%.2f", double{-0.001}), "-0.00"},
      {Sprintf("%.3f", double{1e+20}), "100000000000000000000.000"},
      {Sprintf("%+.2f", double{1.005}), "+1.00"},
      {Sprintf("%+.2f", double{-3.0}), "-3.00"},
      {Sprintf("%+.1f", double{0.0}), "+0.0"},
      {Sprintf("%8.3f|", double{-3.14159}), "  -3.142|"},
      {Sprintf("%-8.3f|", double{3.14159}), "3.142   |"},
      {Sprintf("%08.3f", double{-3.14159}), "-003.142"},
      {Sprintf("%08.3f", double{3.14159}), "0003.142"},
      {Sprintf("%+08.3f", double{3.14159}), "+003.142"},
      {Sprintf("% .2f", double{1.0}), " 1.00"},
      {Sprintf("%.2f", double{1e+300}), "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.00"},
      {Sprintf("%#g", double{1.0}), "1.00000"},
      {Sprintf("%#g", double{1000000.0}), "1.00000e+06"},
      {Sprintf("%#.3g", double{1.0}), "1.00"},
      {Sprintf("%#.0f", double{3.0}), "3."},
      {Sprintf("%#e", double{1.0}), "1.000000e+00"},
      {Sprintf("%#v", double{1.0}), "1"},
      {Sprintf("%x", double{1.0}), "0x1p+00"},
      {Sprintf("%X", double{-0.5}), "-0X1P-01"},
      {Sprintf("%.3x", double{3.14159}), "0x1.922p+01"},
      {Sprintf("%x", double{5e-324}), "0x1p-1074"},
      {Sprintf("%x", float{0.1f}), "0x1.99999ap-04"},
      {Sprintf("%#x", double{1.0}), "0x1.0000p+00"},
      {Sprintf("%b", double{1.0}), "4503599627370496p-52"},
      {Sprintf("%b", float{1.0f}), "8388608p-23"},
      {Sprintf("%d", double{1.5}), "%!d(float64=1.5)"},
      {Sprintf("%s", float{2.0f}), "%!s(float32=2)"},
      {Sprintf("%s", "hello"), "hello"},
      {Sprintf("%v", "hello"), "hello"},
      {Sprintf("%q", "hi\012\"there\""), "\"hi\\n\\\"there\\\"\""},
      {Sprintf("%+q", "\346\227\245\346\234\254"), "\"\\u65e5\\u672c\""},
      {Sprintf("%#q", "back`q"), "\"back`q\""},
      {Sprintf("%#q", "raw\\path"), "`raw\\path`"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%X", "hi"), "6869"},
      {Sprintf("% x", "hi!"), "68 69 21"},
      {Sprintf("% X", "\001\303\277"), "01 C3 BF"},
      {Sprintf("%#x", "hi"), "0x6869"},
      {Sprintf("%# x", "hi"), "0x68 0x69"},
      {Sprintf("%x", ""), ""},
      {Sprintf("%5x|", ""), "     |"},
      {Sprintf("%8x|", "ab"), "    6162|"},
      {Sprintf("%-8x|", "ab"), "6162    |"},
      {Sprintf("%.1x", "abc"), "61"},
      {Sprintf("%5s|", "ab"), "   ab|"},
      {Sprintf("%-5s|", "ab"), "ab   |"},
      {Sprintf("%-4s|", "abcdef"), "abcdef|"},
      {Sprintf("%5s|", "\346\227\245\346\234\254"), "   \346\227\245\346\234\254|"},
      {Sprintf("%.2s", "\346\227\245\346\234\254\350\252\236"), "\346\227\245\346\234\254"},
      {Sprintf("%.5s", "ab"), "ab"},
      {Sprintf("%.0s|", "ab"), "|"},
      {Sprintf("%05s", "ab"), "000ab"},
      {Sprintf("%.1q", "\346\227\245\346\234\254"), "\"\346\227\245\""},
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%c", "x"), "%!c(string=x)"},
      {Sprintf("%s", "a\377b"), "a\377b"},
      {Sprintf("%q", std::string_view("a\377b\177\000", 5)), "\"a\\xffb\\x7f\\x00\""},
      {Sprintf("%10q|", "ab"), "      \"ab\"|"},
      {Sprintf("%s", true), "%!s(bool=true)"},
      {Sprintf("%v", false), "false"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%6t|", false), " false|"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("% x", std::vector<uint8_t>{1,171,255}), "01 ab ff"},
      {Sprintf("%x", std::vector<uint8_t>{1,171}), "01ab"},
      {Sprintf("%X", std::vector<uint8_t>{1,171}), "01AB"},
      {Sprintf("%v", std::vector<uint8_t>{1,2,3}), "[1 2 3]"},
      {Sprintf("%d", std::vector<uint8_t>{1,2}), "[1 2]"},
      {Sprintf("%s", std::vector<uint8_t>{104,105}), "hi"},
      {Sprintf("%q", std::vector<uint8_t>{104,10}), "\"h\\n\""},
      {Sprintf("%c", std::vector<uint8_t>{104,105}), "[h i]"},
      {Sprintf("%02x", std::vector<uint8_t>{1,2}), "0102"},
      {Sprintf("%T", std::vector<uint8_t>{1}), "[]uint8"},
      {Sprintf("%v", std::array<uint8_t, 4>{1,2,3,4}), "[1 2 3 4]"},
      {Sprintf("%x", std::array<uint8_t, 4>{1,2,3,4}), "01020304"},
      {Sprintf("%T", std::array<uint8_t, 4>{0,0,0,0}), "[4]uint8"},
      {Sprintf("%v", std::vector<int>{1,-2,3}), "[1 -2 3]"},
      {Sprintf("%d", std::vector<int>{}), "[]"},
      {Sprintf("%03d", std::vector<int>{1,2}), "[001 002]"},
      {Sprintf("%x", std::vector<int>{10,255}), "[a ff]"},
      {Sprintf("%v", std::vector<std::string>{"a","b c"}), "[a b c]"},
      {Sprintf("%q", std::vector<std::string>{"a","b"}), "[\"a\" \"b\"]"},
      {Sprintf("%d", std::vector<std::string>{"a","b"}), "[%!d(string=a) %!d(string=b)]"},
      {Sprintf("%v", std::vector<double>{0.5,1000000.0}), "[0.5 1e+06]"},
      {Sprintf("%.1f", std::vector<double>{0.25,1}), "[0.2 1.0]"},
      {Sprintf("%T", std::vector<int>{}), "[]int"},
      {Sprintf("%T", std::vector<std::string>{}), "[]string"},
      {Sprintf("%T", std::vector<double>{}), "[]float64"},
      {Sprintf("%T", 1), "int"},
      {Sprintf("%T", int64_t{1}), "int64"},
      {Sprintf("%T", uint32_t{1}), "uint32"},
      {Sprintf("%T", uint8_t{1}), "uint8"},
      {Sprintf("%T", int16_t{1}), "int16"},
      {Sprintf("%T", uint64_t{1ULL}), "uint64"},
      {Sprintf("%T", double{1.0}), "float64"},
      {Sprintf("%T", float{1.0f}), "float32"},
      {Sprintf("%T", "x"), "string"},
      {Sprintf("%T", true), "bool"},
      {Sprintf("%T", nullptr), "<nil>"},
      {Sprintf("%T", std::chrono::nanoseconds(1)), "time.Duration"},
      {Sprintf("%T", Error("x")), "*errors.errorString"},
      {Sprintf("%8T|", 1), "     int|"},
      {Sprintf("%-8T|", double{1.0}), "float64 |"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%s", Error("boom")), "boom"},
      {Sprintf("%q", Error("boom")), "\"boom\""},
      {Sprintf("%x", Error("hi")), "6869"},
      {Sprintf("%10v|", Error("boom")), "      boom|"},
      {Sprintf("%-10s|", Error("boom")), "boom      |"},
      {Sprintf("%v", std::chrono::nanoseconds(0)), "0s"},
      {Sprintf("%v", std::chrono::nanoseconds(1)), "1ns"},
      {Sprintf("%v", std::chrono::nanoseconds(999)), "999ns"},
      {Sprintf("%v", std::chrono::nanoseconds(1000)), "1\302\265s"},
      {Sprintf("%v", std::chrono::nanoseconds(1500)), "1.5\302\265s"},
      {Sprintf("%v", std::chrono::nanoseconds(1500000)), "1.5ms"},
      {Sprintf("%v", std::chrono::nanoseconds(150000000)), "150ms"},
      {Sprintf("%v", std::chrono::nanoseconds(1500000000)), "1.5s"},
      {Sprintf("%v", std::chrono::nanoseconds(120000000000)), "2m0s"},
      {Sprintf("%v", std::chrono::nanoseconds(3600000000000)), "1h0m0s"},
      {Sprintf("%v", std::chrono::nanoseconds(3723004005006)), "1h2m3.004005006s"},
      {Sprintf("%v", std::chrono::nanoseconds(-1500000000)), "-1.5s"},
      {Sprintf("%v", std::chrono::nanoseconds(-1)), "-1ns"},
      {Sprintf("%v", std::chrono::nanoseconds(9223372036854775807)), "2562047h47m16.854775807s"},
      {Sprintf("%v", std::chrono::nanoseconds(INT64_MIN)), "-2562047h47m16.854775808s"},
      {Sprintf("%s", std::chrono::nanoseconds(100000000)), "100ms"},
      {Sprintf("%q", std::chrono::nanoseconds(2000000000)), "\"2s\""},
      {Sprintf("%d", std::chrono::nanoseconds(1500)), "1500"},
      {Sprintf("%x", std::chrono::nanoseconds(1500)), "312e35c2b573"},
      {Sprintf("%8v|", std::chrono::nanoseconds(1000000000)), "      1s|"},
      {Sprintf("%f", std::chrono::nanoseconds(2)), "%!f(time.Duration=2)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("x", 3, "a"), "x%!(EXTRA int=3, string=a)"},
      {Sprintf("%s", "a", nullptr), "a%!(EXTRA <nil>)"},
      {Sprintf("%d", 1, Error("e")), "1%!(EXTRA *errors.errorString=e)"},
      {Sprintf("%s", "a", std::chrono::nanoseconds(1000)), "a%!(EXTRA time.Duration=1\302\265s)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5%|"), "%|"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%\303\251", 1), "%!\303\251(int=1)"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[1]d %d", 5, 6), "5 6"},
      {Sprintf("%[0]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[1]", 1), "%!(NOVERB)"},
      {Sprintf("%*d|", 5, 42), "   42|"},
      {Sprintf("%-*d|", 5, 42), "42   |"},
      {Sprintf("%*d|", -5, 42), "42   |"},
      {Sprintf("%.*f", 2, double{3.14159}), "3.14"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", "x", 1), "%!(BADPREC)1"},
      {Sprintf("%*.*f|", 8, 3, double{3.14159}), "   3.142|"},
      {Sprintf("%.*d", -1, 7), "%!(BADPREC)7"},
      {Sprintf("%[2]*[1]d|", 12, 5), "   12|"},
      {Sprintf("%3[1]d", 1), "  1"},
      {Sprintf("%.[2]d", 1, 2), "2"},
      {Sprintf("%d %s %v %q %T %c %x %X %g %e %f", 1, "s", double{0.5}, "q", float{1.0f}, 9786, 255, "z", double{1e-05}, double{12.5}, double{2.5}), "1 s 0.5 \"q\" float32 \342\230\272 ff 7A 1e-05 1.250000e+01 2.500000"},
      {Sprintf("%s is damaged (%v)", "a.tif", "index out of range"), "a.tif is damaged (index out of range)"},
      {Sprintf("cl: unsupported kernel arg %d (%T)", 2, double{1.5}), "cl: unsupported kernel arg 2 (float64)"},
      {Sprintf("HDR step %+gEV (%.4gs) is outside", double{-1.0}, double{0.0166666}), "HDR step -1EV (0.01667s) is outside"},
      {Sprintf("scsi status %#02x", 2), "scsi status 0x02"},
  };
  // Rows have no names, so the printed number is the zero-based position in the table. A row added
  // in the middle shifts the numbers of those after it.
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(cases[k].got, cases[k].want) << "case " << k;
  }
}

// Goes through the branches of MakeArg that depend on the C++ type of the argument, where two
// types can share a value and still need different handling.
TEST(Sprintf, ArgumentKinds) {
  std::string s = "str";
  std::string_view sv = "view";
  const char* cs = "cstr";
  // A typed null pointer, unlike nullptr itself, enters the StringLike branch. MakeArg tests it
  // there and returns the Nil argument before a string_view is built from it, which would read
  // through the null pointer.
  const char* none = nullptr;
  // MakeArg receives this as char[8], not as a pointer, and stops at the first NUL. The 'x' behind
  // it must not show up in the output, so the array prints as "ab".
  char buf[8] = {'a', 'b', '\0', 'x'};
  EXPECT_EQ(Sprintf("%s %s %s %s|%v", s, sv, cs, buf, none), "str view cstr ab|<nil>");
  // One char gives three results: %c shows the character, %d its code 120, and %T the name uint8
  // that IntTypeName gives to char.
  EXPECT_EQ(Sprintf("%c %d %T", 'x', 'x', 'x'), "x 120 uint8");
  // MakeArg goes through unsigned char before widening. Where char is signed, a direct conversion
  // would carry the sign along and print -1 instead of 255.
  EXPECT_EQ(Sprintf("%d %T", static_cast<char>(-1), static_cast<char>(-1)), "255 uint8");
  EXPECT_EQ(Sprintf("%d %d", size_t{7}, long{-8}), "7 -8");
  // Durations of other units are cast to nanoseconds in MakeArg, so the unit of the C++ type does
  // not matter: 90 s becomes 90000000000 ns and prints as 1m30s.
  EXPECT_EQ(Sprintf("%v", std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s");
  // A floating-point duration is truncated to whole nanoseconds by duration_cast. A quarter of a
  // second is exact in binary and becomes 250000000 ns.
  EXPECT_EQ(Sprintf("%v", std::chrono::duration<double>(0.25)), "250ms");
  // std::vector<bool> packs its elements and has no bool objects to refer to. MakeList therefore
  // has its own branch that reads each element as a bool value, which MakeArg then stores by copy.
  EXPECT_EQ(Sprintf("%v", std::vector<bool>{true, false}), "[true false]");
  const uint8_t raw[] = {0xde, 0xad};
  // The const in the element type must not hide that these are bytes. With it removed, MakeList
  // picks the Bytes kind, and "% x" runs over the bytes as one text instead of formatting a list.
  EXPECT_EQ(Sprintf("% x", std::span<const uint8_t>(raw)), "de ad");
  // Each inner vector becomes a List argument of its own, reached through the at function of the
  // outer one. The type name is built the same way, from the outside in: "[]" plus the name of
  // vector<int>, which is "[]int".
  std::vector<std::vector<int>> nested{{1, 2}, {3}};
  EXPECT_EQ(Sprintf("%v %T", nested, nested), "[[1 2] [3]] [][]int");
}

// Has no String member, so MakeArg converts it to its underlying int and keeps the C++ type on the
// side for %T. Giving the type a text form would need a class with String instead.
enum class Color { kRed = 1, kBlue = 7 };

struct Point {
  int x, y;
  // Satisfies HasString, which makes Point a Stringer argument. It calls Sprintf itself, so the
  // formatter is entered a second time while the outer call is still at work, and it must not keep
  // its state in shared buffers.
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

TEST(Sprintf, EnumsAndStringers) {
  EXPECT_EQ(Sprintf("%d %v %x", Color::kBlue, Color::kRed, Color::kBlue), "7 1 7");
  // MakeArg clears the Go type name for enums, so the name comes from the demangled C++ type. The
  // check looks for the bare name and leaves the spelling of the namespaces open.
  EXPECT_NE(Sprintf("%T", Color::kRed).find("Color"), std::string::npos);
  Point p{1, -2};
  // The text "(1,-2)" is six characters long, so %6v meets its width exactly and adds no blank.
  EXPECT_EQ(Sprintf("%v|%s|%q|%6v|", p, p, p, p), "(1,-2)|(1,-2)|\"(1,-2)\"|(1,-2)|");
  // A Stringer offers no number to %d. Just the start of the verb error is compared, so the text
  // after it is not fixed by this test.
  EXPECT_EQ(Sprintf("%d", p).substr(0, 3), "%!d");
  EXPECT_EQ(Sprintf("%v", std::vector<Point>{{1, 2}, {3, 4}}), "[(1,2) (3,4)]");
  // An empty vector is enough, because ListTypeName works from the static element type and reads
  // no element. The expected text spells out the full demangled name, so renaming Point or moving
  // it to another namespace breaks this line.
  EXPECT_EQ(Sprintf("%T", std::vector<Point>{}), "[]pelorin::base::(anonymous namespace)::Point");
}

TEST(Errorf, WrapsTheErrorOfW) {
  // Kept in a variable because the checks below look for this very error again through one and
  // then three levels of wrapping.
  const Error inner = Error::Sentinel("camera not connected");
  Error e = Errorf("open %q: %w", "cam0", inner);
  EXPECT_EQ(e.Text(), "open \"cam0\": camera not connected");
  // Checked apart from Is, since matching text alone would also pass if %w had printed the error
  // without attaching it.
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(Is(e, inner));
  // Three wraps deep, with context added at each level.
  Error top = Errorf("scan: %w", Errorf("frame %d: %w", 3, e));
  EXPECT_EQ(top.Text(), "scan: frame 3: open \"cam0\": camera not connected");
  // The error around frame 3 is a temporary that is gone once the statement building top ends.
  // Finding inner here needs top to hold on to its cause by itself, although the formatter merely
  // borrows its arguments.
  EXPECT_TRUE(Is(top, inner));
  EXPECT_FALSE(Is(top, ErrNotExist));
}

// The counterpart of the %w tests: the texts of both errors appear in the message, yet the result
// has no cause. Callers rely on this difference when they choose between reporting an error and
// letting it be matched further up.
TEST(Errorf, VAndSDoNotWrap) {
  Error e = Errorf("lost: %v / %s", ErrNotExist, ErrEOF);
  EXPECT_EQ(e.Text(), "lost: file does not exist / EOF");
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_FALSE(Is(e, ErrNotExist));
}

TEST(Errorf, WOfAPathErrorKeepsItsType) {
  PathError pe("open", "/x", ENOENT);
  Error e = Errorf("load: %w", pe);
  EXPECT_EQ(e.Text(), "load: open /x: no such file or directory");
  // The argument is packed as a pointer to the base class Error. Getting a PathError back shows
  // that wrapping kept the derived part and did not cut the object down to its base.
  const PathError* got = As<PathError>(e);
  // An ASSERT leaves the test at once, which keeps the next check from reading through a null
  // pointer.
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Path(), "/x");
  // The match goes through two steps: from the wrapper to the path error, and from its ENOENT code
  // to ErrNotExist.
  EXPECT_TRUE(Is(e, ErrNotExist));
  // MakeArg sets neither a Go name nor a C++ type for errors, so %T has to learn the name from the
  // error object. That is why a path error and a wrapping error, both packed as Kind::Error, print
  // different names.
  EXPECT_EQ(Sprintf("%T", pe), "*fs.PathError");
  EXPECT_EQ(Sprintf("%T", e), "*fmt.wrapError");
}

TEST(Errorf, BadW) {
  // %w of something that is not an error is a verb error and wraps nothing.
  Error e = Errorf("n=%w", 3);
  // The verb error is the one that other verbs give for an argument that does not fit, with the
  // type and the value of the int. The call still returns a usable Error.
  EXPECT_EQ(e.Text(), "n=%!w(int=3)");
  EXPECT_EQ(e.Cause(), nullptr);
  // With two %w the first error is the cause; both texts are printed.
  Error two = Errorf("%w, %w", ErrEOF, ErrExist);
  EXPECT_EQ(two.Text(), "EOF, file already exists");
  // The first %w decides the cause. For ErrExist just the text is checked, so this test does not
  // settle whether Is finds it.
  EXPECT_TRUE(Is(two, ErrEOF));
  // Flags apply to %w as to %v.
  EXPECT_EQ(Errorf("[%-6w]", ErrEOF).Text(), "[EOF   ]");
  // Sprintf prints the text of a %w error.
  EXPECT_EQ(Sprintf("x: %w", ErrEOF), "x: EOF");
}

// The limits are not symmetric: 9223372036854775808 is one too many as a positive number but valid
// with a minus sign. A parser that collects the digits in an int64 and negates at the end would
// overflow on the smallest value.
TEST(Atoi, AsStrconvAtoi) {
  struct Case {
    std::string_view in;
    // An optional keeps a refused text apart from a real zero: "0" must give 0, while "", "+" and
    // "-" must give none.
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0}, {"42", 42}, {"+4", 4}, {"-7", -7}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {" 4", std::nullopt}, {"4 ", std::nullopt}, {"4.0", std::nullopt}, {"0x10", std::nullopt},
      {"+-1", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Atoi(c.in), c.want) << c.in;
}

TEST(GoQuote, MatchesStrconvQuote) {
  // Inputs are built with an explicit length because one of them starts with a NUL byte, where
  // construction from a plain literal would stop. A genuine U+FFFD stays as it is, while a bad
  // byte, which decodes to the same rune, is written as \xNN; the width from DecodeRune tells them
  // apart. A surrogate fails byte by byte and so gives three escapes, and a combining accent stays
  // literal because marks count as printable.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("", 0), "\"\""},
      {std::string("hello", 5), "\"hello\""},
      {std::string("\007\010\014\012\015\011\013", 7), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\\\"", 2), "\"\\\\\\\"\""},
      {std::string("'", 1), "\"'\""},
      {std::string("\000\001\037\177", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {std::string("\377", 1), "\"\\xff\""},
      {std::string("a\303", 2), "\"a\\xc3\""},
      {std::string("\303\251", 2), "\"\303\251\""},
      {std::string("\302\240", 2), "\"\\u00a0\""},
      {std::string("\302\255", 2), "\"\\u00ad\""},
      {std::string("\342\200\250", 3), "\"\\u2028\""},
      {std::string("\364\217\277\277", 4), "\"\\U0010ffff\""},
      {std::string("\360\237\230\200", 4), "\"\360\237\230\200\""},
      {std::string("\357\273\277", 3), "\"\\ufeff\""},
      {std::string("\357\277\275", 3), "\"\357\277\275\""},
      {std::string("\355\240\200", 3), "\"\\xed\\xa0\\x80\""},
      {std::string("\300\200", 2), "\"\\xc0\\x80\""},
      {std::string("\364\220\200\200", 4), "\"\\xf4\\x90\\x80\\x80\""},
      {std::string("\342\202", 2), "\"\\xe2\\x82\""},
      {std::string("\346\227\245\346\234\254\350\252\236", 9), "\"\346\227\245\346\234\254\350\252\236\""},
      {std::string("\302\205", 2), "\"\\u0085\""},
      {std::string("e\314\201", 3), "\"e\314\201\""},
      {std::string("\356\200\200", 3), "\"\\ue000\""},
      {std::string("\315\270", 2), "\"\\u0378\""},
      {std::string("\363\240\200\201", 4), "\"\\U000e0001\""},
      {std::string(" ", 1), "\" \""},
      {std::string("\343\200\200", 3), "\"\\u3000\""},
      {std::string("\200\200", 2), "\"\\x80\\x80\""},
      {std::string("tab\011here", 8), "\"tab\\there\""},
      {std::string("\342\200\213", 3), "\"\\u200b\""},
      {std::string("\360\235\220\200", 4), "\"\360\235\220\200\""},
  };
  for (const auto& [in, want] : cases) {
    // The input is shown in hex, since many rows hold control bytes or broken UTF-8 that would not
    // be readable in a log.
    EXPECT_EQ(GoQuote(in), want) << "input " << Sprintf("% x", in);
  }
}

// One input serves both helpers. The inner blanks of " a b " stay in the trimmed text but separate
// the fields.
struct SpaceCase {
  std::string in;
  std::string trimmed;
  std::vector<std::string> fields;
};

TEST(WhiteSpace, TrimSpaceAndFieldsMatchGo) {
  // The helpers must judge decoded runes, not bytes. U+0085 is white space, yet a lone \205 byte
  // is an invalid sequence and has to stay. Likewise \302 followed by a blank keeps the \302, so
  // trimming from the end must not join the two. Zero-width characters and the byte order mark are
  // not white space and stay in place at either end.
  const SpaceCase cases[] = {
      {"", "", {}},
      {"  ", "", {}},
      {" a ", "a", {"a"}},
      {"\011\012\013\014\015 a b \015\012", "a b", {"a", "b"}},
      {"\302\205x\302\240", "x", {"x"}},
      {"\341\232\200\342\200\200\342\200\201\342\200\202\342\200\203\342\200\204\342\200\205\342\200\206\342\200\207\342\200\210\342\200\211\342\200\212x\342\200\250\342\200\251\342\200\257\342\201\237\343\200\200", "x", {"x"}},
      {"\342\200\213x\342\200\213", "\342\200\213x\342\200\213", {"\342\200\213x\342\200\213"}},
      {"\357\273\277x", "\357\273\277x", {"\357\273\277x"}},
      {"\377x\377", "\377x\377", {"\377x\377"}},
      {" \302", "\302", {"\302"}},
      {"\302 ", "\302", {"\302"}},
      {"a\302\240b", "a\302\240b", {"a", "b"}},
      {" \205 ", "\205", {"\205"}},
      {"\341\240\216 x", "\341\240\216 x", {"\341\240\216", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << "input " << Sprintf("% x", c.in);
    std::vector<std::string> got;
    // Fields returns views into c.in, which outlives the loop. They are copied into strings so
    // that the result can be compared with the expected vector as a whole.
    for (std::string_view f : Fields(c.in)) got.emplace_back(f);
    EXPECT_EQ(got, c.fields) << "input " << Sprintf("% x", c.in);
  }
}

TEST(WhiteSpace, IsSpaceSet) {
  // The run from U+2000 to U+200A is sampled at its start, in the middle and at its end; the table
  // above goes through it in full.
  const char32_t spaces[] = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast prints the code point as a number. Since C++20, writing a char32_t to a char stream
  // does not compile.
  for (char32_t r : spaces) EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  // U+1FFF and U+200B sit directly outside the run U+2000 to U+200A, so a range that is off by one
  // at either end fails here.
  const char32_t others[] = {0, 'a', 0x1C, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x1FFF, 0x200B, 0xFFFD};
  for (char32_t r : others) EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
}

TEST(DecodeRune, GoRules) {
  struct {
    std::string in;
    char32_t rune;
    // Needed next to the rune because U+FFFD alone is ambiguous: width 0 means empty input, 1 an
    // invalid sequence and 3 a genuine U+FFFD. A truncated sequence also has width 1, so a caller
    // moves on by one byte and decodes the rest afresh; GoQuote shows this by writing two escapes
    // for two leftover bytes.
    size_t width;
  } cases[] = {
      {"", 0xFFFD, 0},           {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},     {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", 0xFFFD, 1},   // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1},
      {"\xed\xa0\x80", 0xFFFD, 1},  // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},   // truncated
      {"\x80", 0xFFFD, 1},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Sprintf("% x", c.in);
    EXPECT_EQ(d.width, c.width) << Sprintf("% x", c.in);
  }
}

// The committed range table against Python's unicodedata, rune by rune.
TEST(IsPrint, AgreesWithPythonUnicodedata) {
  // Prints one '1' or '0' for each code point, in order and without separators, so the position in
  // the output is the code point. The blank is let in by hand because its category starts with Z.
  // The categories come from the Unicode version of the installed Python, so a Python with newer
  // or older data than the table reports differences at code points assigned in between.
  const char* script =
      "/usr/bin/python3 -c \"import sys,unicodedata as u\n"
      "sys.stdout.write(''.join('1' if c == 0x20 or u.category(chr(c))[0] in 'LMNPS' else '0'"
      " for c in range(0x110000)))\"";
  // popen succeeds as soon as the shell starts, so a missing Python is not noticed here but
  // through the exit status below.
  FILE* p = popen(script, "r");
  ASSERT_NE(p, nullptr);
  std::string bits;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) bits.append(chunk, n);
  // Closing comes before the other checks, because a failing ASSERT returns from the test and
  // would leave the pipe open. A nonzero status covers both a missing interpreter and a script
  // that failed, and it fails the test instead of skipping it.
  ASSERT_EQ(pclose(p), 0);
  // Guards the indexing below: each code point needs its own character, 0x110000 in total.
  ASSERT_EQ(bits.size(), 0x110000u);
  int mismatches = 0;
  // Stops after five differences, so that a shifted table does not flood the log with up to a
  // million failures.
  for (char32_t r = 0; r < 0x110000 && mismatches < 5; ++r) {
    if (IsPrint(r) != (bits[r] == '1')) {
      ADD_FAILURE() << "IsPrint(U+" << Sprintf("%04X", static_cast<uint32_t>(r)) << ")";
      ++mismatches;
    }
  }
}

TEST(DurationString, Units) {
  using namespace std::chrono;
  EXPECT_EQ(DurationString(nanoseconds(0)), "0s");
  EXPECT_EQ(DurationString(milliseconds(150)), "150ms");
  EXPECT_EQ(DurationString(microseconds(1500)), "1.5ms");
  // The unit is the micro sign U+00B5, two bytes in UTF-8, and not the similar-looking Greek
  // letter mu.
  EXPECT_EQ(DurationString(nanoseconds(1500)), "1.5\xc2\xb5s");
  EXPECT_EQ(DurationString(minutes(2)), "2m0s");
  EXPECT_EQ(DurationString(hours(1)), "1h0m0s");
  // Hours are the largest unit, so two days and an hour print as 49h. Once hours are present the
  // minutes are printed even when they are zero.
  EXPECT_EQ(DurationString(hours(49) + seconds(1)), "49h0m1s");
  EXPECT_EQ(DurationString(-milliseconds(1)), "-1ms");
}

// Numbers keep a '.' when the process runs under a locale whose decimal
// separator is a comma (GTK sets the locale from the environment).
TEST(Sprintf, IgnoresTheLocale) {
  // Declared outside the block so that the results survive it: the formatting runs while comma
  // exists, and the comparisons after it has been destroyed.
  std::string fixed, exp, g;
  {
    testutil::CommaDecimalLocale comma;
    // Skipping returns from the test, so the empty strings never reach the comparisons below.
    if (!comma.ok()) GTEST_SKIP() << "no German locale available";
    fixed = Sprintf("%.1f %.2f %f", 2.25, -0.125, 1e20);
    exp = Sprintf("%.2e %e", 12345.678, 0.5);
    g = Sprintf("%.4g %g", 3.14159, 2.5);
  }
  // 2.25 and -0.125 are exact in binary and therefore real ties, which round to the even digit:
  // 2.2 and -0.12.
  EXPECT_EQ(fixed, "2.2 -0.12 100000000000000000000.000000");
  EXPECT_EQ(exp, "1.23e+04 5.000000e-01");
  EXPECT_EQ(g, "3.142 2.5");
}

}  // namespace
}  // namespace pelorin::base
