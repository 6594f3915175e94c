/*
 * Checks the translation at two levels. Tables of small sources with exact expected text cover
 * ToMetal, body and the helper functions. The Kernels tests then walk the .cl files under the
 * source directory: they compare each with its .metal file, enforce rules on how kernels are
 * written, and run clang over both sides where it is installed. The expected header and work-item
 * tail are spelled out again here, so a change to either in the translator has to be repeated in
 * this file.
 */
#include "cl/translate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorin::cl {
namespace {

namespace fs = std::filesystem;

// The two lines that open each successful translation; body alone does not add them.
constexpr std::string_view kHead = "#include <metal_stdlib>\nusing namespace metal;\n";
// A second copy on purpose of comparison: the translator's constant has internal linkage and
// cannot be reached from here.
constexpr std::string_view kTail =
    "uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], "
    "uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], "
    "uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]]";

// Turns a thrown error into text, so one table can hold both translations and failures. Only
// base::Error is caught; another exception type would fail the test.
std::string translate(std::string_view src) {
  try {
    return ToMetal(src);
  } catch (const base::Error& e) {
    return std::string("ERROR ") + e.what();
  }
}

// When a source holds several refused words, the order of the translator's list decides which is
// reported, not the order in the source: "vload" is named although "printf" comes first in the
// text. The remaining rows reach the signature and parameter errors, so they must contain no
// refused word.
TEST(ToMetal, Refusals) {
  struct Case {
    std::string src, want;
  };
  const Case cases[] = {
      {"// no double here\n__kernel void k() {}", "ERROR cl: \"double\" has no Metal translation"},
      {"printf(1); vload4(0, p);", "ERROR cl: \"vload\" has no Metal translation"},
      {"int my_atomic_count;", "ERROR cl: \"atomic_\" has no Metal translation"},
      {"image3d_t a; image2d_t b;", "ERROR cl: \"image2d_t\" has no Metal translation"},
      {"__kernel void k(__global float* a {", "ERROR cl: kernel k: unbalanced parameter list"},
      {"kernel void k(int a) ;", "ERROR cl: kernel k: no body"},
      {"__kernel void k(__local float* t) {}", "ERROR cl: kernel k: __local parameters have no Metal translation"},
      {"__kernel void k(local float* t) {}", "ERROR cl: kernel k: __local parameters have no Metal translation"},
      {"__kernel void k(long n) {}", "ERROR cl: kernel k: parameter \"long n\" has no Metal translation"},
      {"__kernel void k(size_t n) {}", "ERROR cl: kernel k: parameter \"size_t n\" has no Metal translation"},
      {"__kernel void k(bool n) {}", "ERROR cl: kernel k: parameter \"bool n\" has no Metal translation"},
      {"__kernel void k(float2 v) {}", "ERROR cl: kernel k: parameter \"float2 v\" has no Metal translation"},
      {"__kernel void k(int) {}", "ERROR cl: kernel k: parameter \"int\" has no Metal translation"},
      {"__kernel void k(int\t  a,\n float\tb c) {}",
       "ERROR cl: kernel k: parameter \"float b c\" has no Metal translation"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.src), c.want) << c.src;
}

// Expected texts include the exact blanks. A skipped piece still uses up its buffer number, as in
// the row where b gets _p2. In the last row the "(" in the comment raises the depth to 2, so the
// next ")" does not close the list and the comment becomes part of the parameter.
TEST(ToMetal, Signatures) {
  struct Case {
    std::string src, want;
  };
  // With no parameters the prelude is empty, so the brace is followed directly by the kernel's
  // body.
  const std::string tailOnly = "(" + std::string(kTail) + ")\n{";
  const Case cases[] = {
      {"int x = 1; // no kernel\n", std::string(kHead) + "int x = 1; // no kernel\n"},
      {"__kernel void k() {}", std::string(kHead) + "kernel void k" + tailOnly + "}"},
      {"kernel  void\n k ( void ) { }", std::string(kHead) + "kernel void k" + tailOnly + " }"},
      {"__kernel void k() __attribute__((reqd_work_group_size(1,1,1))) {x}",
       std::string(kHead) + "kernel void k" + tailOnly + "x}"},
      {"__kernel void k(const int n, unsigned int m,) {}",
       std::string(kHead) + "kernel void k(constant int& _p0 [[buffer(0)]], constant unsigned int& _p1 [[buffer(1)]], " +
           std::string(kTail) + ")\n{\n  int n = _p0;\n  unsigned int m = _p1;}"},
      {"__kernel void k(__global float* a, , uchar b) {}",
       std::string(kHead) + "kernel void k(device float* _p0 [[buffer(0)]], constant uchar& _p2 [[buffer(2)]], " +
           std::string(kTail) + ")\n{\n  device float* a = _p0;\n  uchar b = _p2;}"},
      {"__kernel void k(__constant float* t, short* u, __global const float* restrict in) {}",
       std::string(kHead) + "kernel void k(device float* _p0 [[buffer(0)]], device short* _p1 [[buffer(1)]], " +
           "device const float* _p2 [[buffer(2)]], " + std::string(kTail) +
           ")\n{\n  device float* t = _p0;\n  device short* u = _p1;\n  device const float* restrict in = _p2;}"},
      // Qualifiers go in one pass in priority order; "const" stays.
      {"__kernel void k(const __global __restrict float* a, global restrict  int *b) {}",
       std::string(kHead) + "kernel void k(device const   float* _p0 [[buffer(0)]], device int* _p1 [[buffer(1)]], " +
           std::string(kTail) + ")\n{\n  device const   float* a = _p0;\n  device int* b = _p1;}"},
      // Brackets and parentheses hide commas; the last "*" splits.
      {"__kernel void k(global float * * pp, __global float* a[(1,2)]) {}",
       std::string(kHead) + "kernel void k(device float ** _p0 [[buffer(0)]], device float* _p1 [[buffer(1)]], " +
           std::string(kTail) + ")\n{\n  device float ** pp = _p0;\n  device float* a[(1,2)] = _p1;}"},
      // Helper code between kernels goes through the body rewrites too.
      {"__kernel void a() {}\nfloat h(__global float* p) { return p[0]; }\n__kernel void b() {}",
       std::string(kHead) + "kernel void a" + tailOnly + "}\nfloat h(device float* p) { return p[0]; }\n" +
           "kernel void b" + tailOnly + "}"},
      // The match of "__kernel" starts at its underscores; "mykernel" contains "kernel".
      {"x__kernel void a() {}", std::string(kHead) + "xkernel void a" + tailOnly + "}"},
      // Parentheses in comments count.
      {"__kernel void k(int n // (\n) ) {}",
       "ERROR cl: kernel k: parameter \"int n // ( )\" has no Metal translation"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.src), c.want) << c.src;
}

// These call body directly, so no header is expected. Rows whose two columns are equal pin down
// what must stay untouched: a dimension that is not 0, 1 or 2, lower-case barrier flags, a scalar
// cast, and vector types or widths outside the pattern.
TEST(ToMetal, BodyRewrites) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"__global __local __constant __private int x;", "device threadgroup constant  int x;"},
      {"my__globalx", "mydevicex"},
      {"get_global_id( 2 )", "int(_gid.z)"},
      {"get_global_id(0)+get_local_id(1)+get_group_id(2)", "int(_gid.x)+int(_lid.y)+int(_grp.z)"},
      {"get_num_groups (0) get_global_size(1) get_local_size(2)", "int(_ngrp.x) int(_gsz.y) int(_lsz.z)"},
      {"get_global_id(i)", "get_global_id(i)"},
      {"get_global_id(3)", "get_global_id(3)"},
      {"barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);",
       "threadgroup_barrier(mem_flags::mem_threadgroup | mem_flags::mem_device);"},
      {"barrier (CLK_GLOBAL_MEM_FENCE)", "threadgroup_barrier(mem_flags::mem_device)"},
      {"barrier(\n CLK_LOCAL_MEM_FENCE)", "threadgroup_barrier(mem_flags::mem_threadgroup)"},
      {"barrier(NONE)", "threadgroup_barrier(mem_flags::mem_none)"},
      {"barrier( )", "threadgroup_barrier(mem_flags::mem_none)"},
      {"barrier(flags)", "barrier(flags)"},
      {"(float)(x)", "(float)(x)"},
      {"( uchar4 ) (1,2,3,4)", "uchar4(1,2,3,4)"},
      {"(ushort2)(a, b) (int3)(0)", "ushort2(a, b) int3(0)"},
      {"(float2)((int2)(1, 2))", "float2(int2(1, 2))"},
      {"(float8)(0) (half4)(0) (int5)(0)", "(float8)(0) (half4)(0) (int5)(0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.in), c.want) << c.in;
}

TEST(ToMetal, Pieces) {
  EXPECT_EQ(matching("(a(b)c)d", 0), 6);
  EXPECT_EQ(matching("x(a(b)", 1), -1);
  auto pieces = splitTop("a, f(b, c), d[1,2],");
  // Three commas lie outside brackets, and the last one ends the text, so the fourth piece is
  // empty.
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[1], " f(b, c)");
  EXPECT_EQ(pieces[2], " d[1,2]");
  EXPECT_EQ(pieces[3], "");
  auto kp = kernelParams("k", "void");
  // The tail stands alone here, without a leading ", ".
  EXPECT_EQ(kp.params, kTail);
  EXPECT_EQ(kp.prelude, "");
}

TEST(ToMetal, ArgSizes) {
  auto sizes = KernelArgSizes(
      "__kernel void a(__global float* p, uchar u, char c, short s, const int i, unsigned int n, float f) {}\n"
      "__kernel void b(void) {}\n__kernel void bad(long n) {}");
  // The pointer counts as 0, and "const" does not hide the size of i.
  EXPECT_EQ(sizes["a"], (std::vector<int>{0, 1, 1, 2, 4, 4, 4}));
  EXPECT_TRUE(sizes["b"].empty());
  EXPECT_EQ(sizes.count("bad"), 0u);
}

// ---- the kernel sources of the tree ----

std::string readFile(const fs::path& p) {
  // Binary mode keeps line endings as they are, so golden files are compared byte for byte. A file
  // that cannot be opened reads as empty text.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> kernelSources() {
  std::vector<fs::path> out;
  // PELORIN_SOURCE_DIR has to come from the build as a string literal naming the root of the
  // source tree.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(PELORIN_SOURCE_DIR) / "src")) {
    if (e.is_regular_file() && e.path().extension() == ".cl") out.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting makes the tests visit files, and report
  // failures, in the same order each time.
  std::sort(out.begin(), out.end());
  return out;
}

// Every kernel source has a committed translation beside it (foo.cl ->
// foo.metal). PELORIN_UPDATE_GOLDEN=1 rewrites them.
TEST(Kernels, GoldenTranslations) {
  auto sources = kernelSources();
  // Without this, a wrong source directory or an empty tree would let the loop below pass without
  // checking a single file.
  ASSERT_FALSE(sources.empty());
  // Only the presence of the variable counts, so setting it to 0 or to nothing also rewrites the
  // files.
  bool update = std::getenv("PELORIN_UPDATE_GOLDEN") != nullptr;
  for (const auto& src : sources) {
    std::string got = ToMetal(readFile(src));
    // replace_extension changes the path it is called on, hence the temporary copy of src.
    fs::path golden = fs::path(src).replace_extension(".metal");
    if (update) {
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the next one is handled. An update run compares nothing in this test.
      std::ofstream(golden, std::ios::binary) << got;
      continue;
    }
    // A missing file ends the test at once, while a differing one is reported and the loop goes
    // on.
    ASSERT_TRUE(fs::exists(golden)) << "no golden translation " << golden;
    EXPECT_EQ(got, readFile(golden)) << src;
  }
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The text before pos, white space skipped backwards.
size_t skipBack(const std::string& t, size_t pos) {
  while (pos > 0 && std::isspace(static_cast<unsigned char>(t[pos - 1]))) --pos;
  return pos;
}

// Whether the work-item call at pos is the whole right side of
// "int NAME = get_...(d);".
bool assignedToInt(const std::string& t, size_t pos) {
  size_t close = t.find(')', pos);
  if (close == std::string::npos) return false;
  size_t after = close + 1;
  while (after < t.size() && std::isspace(static_cast<unsigned char>(t[after]))) ++after;
  // Requiring ";" right after the call rejects larger expressions such as "get_global_id(0) + 1;".
  if (after >= t.size() || t[after] != ';') return false;
  size_t p = skipBack(t, pos);
  if (p == 0 || t[p - 1] != '=') return false;
  p = skipBack(t, p - 1);
  size_t nameEnd = p;
  while (p > 0 && isWordChar(t[p - 1])) --p;
  // No name before the "=" means it belongs to another operator or target: "x +=
  // get_global_id(0);" stops here at the "+", and "a[0] = ..." at the "]".
  if (p == nameEnd) return false;
  size_t typeEnd = skipBack(t, p);
  // The typeEnd < 3 test must precede the comparison, since typeEnd - 3 would wrap around for a
  // shorter prefix.
  if (typeEnd == p || typeEnd < 3 || t.compare(typeEnd - 3, 3, "int") != 0) return false;
  // Rejects longer words ending in "int". For "uint x = get_global_id(0);" typeEnd is 4 and t[0]
  // is "u", so the answer is false. For "int x = get_global_id(0);" typeEnd is 3, nothing precedes
  // the type, and the index typeEnd - 4 is never formed.
  return typeEnd == 3 || !isWordChar(t[typeEnd - 4]);
}

// The rules the dialect cannot check itself: work-item calls go into an int
// first (they are size_t in OpenCL but int after translation), pointer
// parameters say __global, and nothing is __constant (64 KiB limit).
TEST(Kernels, SourceRules) {
  const std::vector<std::string> calls = {"get_global_id", "get_local_id", "get_group_id",
                                          "get_num_groups", "get_global_size", "get_local_size"};
  for (const auto& src : kernelSources()) {
    std::string text = readFile(src);
    for (const auto& call : calls) {
      // A plain text search, so a call mentioned in a comment is held to the same rule.
      for (size_t pos = text.find(call); pos != std::string::npos; pos = text.find(call, pos + 1)) {
        EXPECT_TRUE(assignedToInt(text, pos)) << src << ": assign " << call << " to an int, at byte " << pos;
      }
    }
    EXPECT_EQ(text.find("__constant"), std::string::npos) << src << ": no __constant data";
    for (size_t pos = text.find("kernel"); pos != std::string::npos; pos = text.find("kernel", pos + 1)) {
      // "kernel void NAME(" (also "__kernel"): the parameters follow "(".
      size_t open = text.find('(', pos);
      size_t v = pos + 6;
      while (v < text.size() && std::isspace(static_cast<unsigned char>(text[v]))) ++v;
      // Skips other uses of the word "kernel", for instance in comments, that are not followed by
      // "void".
      if (text.compare(v, 4, "void") != 0 || open == std::string::npos) continue;
      long close = matching(text, open);
      ASSERT_GE(close, 0) << src;
      // Kept in a named string because the pieces from splitTop are views into it and are used
      // throughout the loop.
      std::string params = text.substr(open + 1, static_cast<size_t>(close) - open - 1);
      for (auto piece : splitTop(params)) {
        if (piece.find('*') != std::string_view::npos) {
          EXPECT_NE(piece.find("__global"), std::string_view::npos) << src << ": " << piece;
        }
      }
    }
  }
}

// Tests the checker itself, so that SourceRules cannot pass merely because assignedToInt accepts
// too much. The "uint" and "size_t" rows guard the whole-word test on the type.
TEST(Kernels, AssignedToIntCheck) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"int x = get_global_id(0);", true},
      {"  int  x=get_global_id( 1 ) ;", true},
      {"uint x = get_global_id(0);", false},
      {"size_t x = get_global_id(0);", false},
      {"int x = get_global_id(0) + 1;", false},
      {"out[get_global_id(0)] = 1;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(assignedToInt(c.text, c.text.find("get_")), c.want) << c.text;
}

int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  // Yields the command's exit status, or -1 when it did not exit normally, so a compiler killed by
  // a signal differs from the expected 0.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Asks the shell through its "command -v", with output discarded; only the exit status matters.
bool have(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// The sources are OpenCL C 1.2 as clang reads it.
TEST(Kernels, ClangAcceptsSources) {
  if (!have("clang-14")) GTEST_SKIP() << "clang-14 not installed";
  for (const auto& src : kernelSources()) {
    // The default header declares OpenCL built-ins such as get_global_id, which the kernels call
    // without any include. The single quotes keep a path with blanks in one piece.
    EXPECT_EQ(run("clang-14 -x cl -cl-std=CL1.2 -fsyntax-only -Xclang -finclude-default-header '" + src.string() +
                  "'"),
              0)
        << src;
  }
}

// No Metal compiler exists here: the translations are checked as C++ against
// a stub of the Metal words they use.
TEST(Kernels, GoldenTranslationsParse) {
  if (!have("clang++")) GTEST_SKIP() << "clang++ not installed";
  std::string stub = std::string(PELORIN_SOURCE_DIR) + "/testdata/cl/metal_stub";
  for (const auto& src : kernelSources()) {
    fs::path golden = fs::path(src).replace_extension(".metal");
    // Checks the .metal file on disk, not a fresh translation. The language is forced because the
    // extension does not say C++, the stub directory supplies <metal_stdlib>, and the warning is
    // switched off because attributes such as [[buffer(0)]] are unknown to C++.
    EXPECT_EQ(run("clang++ -std=c++17 -fsyntax-only -Wno-unknown-attributes -I '" + stub + "' -x c++ '" +
                  golden.string() + "'"),
              0)
        << golden;
  }
}

}  // namespace
}  // namespace pelorin::cl
