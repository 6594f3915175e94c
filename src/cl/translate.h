// The OpenCL C kernel dialect and its textual translation to Metal Shading
// Language.
//
// Every GPU kernel is written once in a small subset of OpenCL C. ToMetal is
// a text rewrite, not a compiler: refused words, kernel signatures found by
// pattern, each kernel's parameter list rewritten into Metal's buffer-indexed
// parameters plus a prelude that re-creates the OpenCL parameters as locals,
// and four rewrites of all other text (address spaces, work-item functions,
// barriers, vector literals). Whatever is not rewritten is copied unchanged.
//
// All functions here are pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::cl {

// ToMetal translates a whole kernel source. Throws base::Error with texts
// such as "cl: \"double\" has no Metal translation" or
// "cl: kernel k: unbalanced parameter list"; no partial output.
std::string ToMetal(std::string_view src);

// Pieces of the translation, exposed for tests.

// The rewritten parameter list (ending with the fixed work-item tail) and
// the prelude of one kernel. Throws base::Error.
struct KernelParamsResult {
  std::string params;
  std::string prelude;
};
KernelParamsResult kernelParams(std::string_view name, std::string_view text);

// The four rewrites applied to all text outside kernel signatures.
std::string body(std::string_view text);

// The position of the parenthesis closing the one at open, counting every
// parenthesis; -1 when the text ends first.
long matching(std::string_view text, size_t open);

// The pieces of text between commas outside all parentheses and brackets.
std::vector<std::string_view> splitTop(std::string_view text);

// The byte size of every parameter of every kernel of an OpenCL source, in
// parameter order: 0 for a pointer, else the scalar's declared size (1 for
// char and uchar, 2 for short, 4 for the 32-bit types). Used to bind the
// 4-byte constants of a dispatch at the size the OpenCL kernel declares.
// Kernels whose parameter list does not translate are left out.
std::map<std::string, std::vector<int>> KernelArgSizes(std::string_view src);

}  // namespace pelorin::cl
