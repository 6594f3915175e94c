/*
 * Rewrites kernel source text piece by piece, without building a syntax tree. ToMetal first looks
 * for refused words, then repeatedly takes the next kernel signature: the text before it goes
 * through body, its parameter list through kernelParams, and the scan resumes just after the
 * opening brace. KernelArgSizes walks the same signatures but keeps only sizes; both rely on
 * parseParam, so they agree on which parameters are accepted. The scanners pass string views into
 * the caller's source, which must stay alive during the call, and errors leave as exceptions from
 * Errorf.
 */
#include "cl/translate.h"

#include <array>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace pelorin::cl {
namespace {

using base::Errorf;

// Words with no Metal counterpart, tested in this order as plain substrings
// (comments and longer identifiers count too).
constexpr std::array<std::string_view, 9> kRefused = {
    "image2d_t", "image3d_t", "sampler_t", "atomic_", "atom_", "vload", "vstore", "double", "printf"};

// Scalar parameter types that arrive as 4-byte constants, with their OpenCL
// sizes in bytes.
struct ScalarType {
  std::string_view name;
  int size;
};
constexpr std::array<ScalarType, 7> kScalars = {{
    {"int", 4}, {"uint", 4}, {"float", 4}, {"unsigned int", 4}, {"short", 2}, {"uchar", 1}, {"char", 1}}};

// OpenCL work-item functions and the Metal variables that replace them.
struct WorkItem {
  std::string_view fn;  // after "get_"
  std::string_view var;
};
// No name here is a prefix of another, so workItemAt can give up as soon as one name matches but
// its argument does not. A new entry has to keep that property, and its var must be declared in
// kTail.
constexpr std::array<WorkItem, 6> kWorkItems = {{{"global_id", "_gid"},
                                                  {"local_id", "_lid"},
                                                  {"group_id", "_grp"},
                                                  {"num_groups", "_ngrp"},
                                                  {"global_size", "_gsz"},
                                                  {"local_size", "_lsz"}}};

struct Replacement {
  std::string_view from, to;
};
constexpr std::array<Replacement, 4> kAddressSpaces = {
    {{"__global", "device"}, {"__local", "threadgroup"}, {"__constant", "constant"}, {"__private", ""}}};

// Qualifiers dropped from the pointed-to type of a pointer parameter, in
// priority order.
constexpr std::array<std::string_view, 5> kPointerQualifiers = {"__global", "global ", "__constant", "restrict",
                                                                "__restrict"};

// Goes at the end of each kernel's parameter list, whether or not the kernel uses it. The names
// must match the var column of kWorkItems, because a rewritten call such as int(_gid.x) refers to
// them.
constexpr std::string_view kTail =
    "uint3 _gid [[thread_position_in_grid]], uint3 _lid [[thread_position_in_threadgroup]], "
    "uint3 _grp [[threadgroup_position_in_grid]], uint3 _ngrp [[threadgroups_per_grid]], "
    "uint3 _gsz [[threads_per_grid]], uint3 _lsz [[threads_per_threadgroup]]";

// The pattern classes: \s is [ \t\n\f\r], \w is ASCII [A-Za-z0-9_].
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Needs i <= s.size(), as substr throws beyond that. Near the end substr returns a shorter view,
// which simply compares unequal.
bool startsAt(std::string_view s, size_t i, std::string_view word) { return s.substr(i, word.size()) == word; }
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// A match of the kernel-signature pattern
// (?:__kernel|kernel)\s+void\s+(\w+)\s*\( .
struct Signature {
  size_t start;   // first byte of the match
  size_t open;    // the "(" ending the match
  // A view into the scanned text, not a copy.
  std::string_view name;
};

// The signature pattern tried at position i; its end is the "(".
std::optional<Signature> signatureAt(std::string_view s, size_t i) {
  size_t j;
  // Taking the underscores into the match matters because ToMetal copies everything before start:
  // a match beginning at the inner "kernel" would leave "__" in the output.
  if (startsAt(s, i, "__kernel")) {
    j = i + 8;
  } else if (startsAt(s, i, "kernel")) {
    j = i + 6;
  } else {
    return std::nullopt;
  }
  size_t k = skipSpace(s, j);
  // k == j means no white space followed, so "kernelvoid" is not a signature. The same test after
  // "void" rejects "voidk(".
  if (k == j || !startsAt(s, k, "void")) return std::nullopt;
  j = k + 4;
  k = skipSpace(s, j);
  if (k == j) return std::nullopt;
  size_t nameStart = k;
  while (k < s.size() && isWord(s[k])) ++k;
  if (k == nameStart) return std::nullopt;
  std::string_view name = s.substr(nameStart, k - nameStart);
  k = skipSpace(s, k);
  if (k >= s.size() || s[k] != '(') return std::nullopt;
  return Signature{i, k, name};
}

// Returns the leftmost match, so callers meet kernels in source order and can cut the text after
// each one.
std::optional<Signature> findSignature(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (auto sig = signatureAt(s, i)) return sig;
  }
  return std::nullopt;
}

std::string replaceAddressSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Reads from s and writes to out, so replaced text is never scanned again. Bytes that start no
  // entry are copied one at a time, which is why a match inside a longer word is replaced too.
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const auto& r : kAddressSpaces) {
      if (startsAt(s, i, r.from)) {
        out += r.to;
        i += r.from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

// get_(global_id|...)\s*\(\s*([012])\s*\)  ->  int(VAR.C); the end of the
// match at i, or 0 when there is none.
size_t workItemAt(std::string_view s, size_t i, std::string* out) {
  if (!startsAt(s, i, "get_")) return 0;
  for (const auto& w : kWorkItems) {
    size_t j = i + 4;
    if (!startsAt(s, j, w.fn)) continue;
    j = skipSpace(s, j + w.fn.size());
    if (j >= s.size() || s[j] != '(') return 0;
    j = skipSpace(s, j + 1);
    // Only a literal 0, 1 or 2 can become a component letter. A call with a variable or another
    // number returns 0 and is copied as it stands. Nothing has been added to out by this point, so
    // a failed match leaves no trace.
    if (j >= s.size() || s[j] < '0' || s[j] > '2') return 0;
    char dim = s[j];
    j = skipSpace(s, j + 1);
    if (j >= s.size() || s[j] != ')') return 0;
    *out += "int(";
    *out += w.var;
    *out += '.';
    *out += static_cast<char>('x' + (dim - '0'));
    *out += ')';
    // The end lies past "get_" and is therefore above 0, which frees 0 to mean "no match".
    return j + 1;
  }
  return 0;
}

std::string replaceWorkItems(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t end = workItemAt(s, i, &out)) {
      i = end;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool isBarrierFlagChar(char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == '|' || c == ' '; }

// barrier\s*\(\s*([A-Z_| ]+)\)  ->  threadgroup_barrier(FLAGS)
std::string replaceBarriers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (startsAt(s, i, "barrier")) {
      size_t j = skipSpace(s, i + 7);
      if (j < s.size() && s[j] == '(') {
        size_t afterParen = j + 1;
        size_t k = skipSpace(s, afterParen);
        size_t m = k;
        while (m < s.size() && isBarrierFlagChar(s[m])) ++m;
        // The capture needs one character at least; a run of blanks that \s*
        // took can give it back.
        bool ok = m < s.size() && s[m] == ')' && (m > k || (k > afterParen && s[k - 1] == ' '));
        if (ok) {
          std::string_view flags = s.substr(k, m - k);
          std::string repl;
          // Flags are recognised by substring, and the threadgroup flag comes first whatever order
          // the source used. Flags naming neither word, or no flags, end up as mem_none.
          if (flags.find("LOCAL") != std::string_view::npos) repl = "mem_flags::mem_threadgroup";
          if (flags.find("GLOBAL") != std::string_view::npos) {
            if (!repl.empty()) repl += " | ";
            repl += "mem_flags::mem_device";
          }
          if (repl.empty()) repl = "mem_flags::mem_none";
          out += "threadgroup_barrier(";
          out += repl;
          out += ')';
          i = m + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// \(\s*((?:u?int|float|u?char|u?short)[234])\s*\)\s*\(  ->  $1(
std::string replaceVectorLiterals(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '(') {
      size_t j = skipSpace(s, i + 1);
      size_t typeStart = j;
      bool typed = false;
      // "float" is tried before the optional "u" is consumed, so "ufloat2" is not taken for a
      // vector type.
      if (startsAt(s, j, "float")) {
        j += 5;
        typed = true;
      } else {
        if (j < s.size() && s[j] == 'u') ++j;
        for (std::string_view t : {"int", "char", "short"}) {
          if (startsAt(s, j, t)) {
            j += t.size();
            typed = true;
            break;
          }
        }
      }
      // The width digit is required, which keeps an ordinary cast such as "(float)(x)" unchanged.
      // "(float16)(x)" fails here too, on its "1".
      if (typed && j < s.size() && s[j] >= '2' && s[j] <= '4') {
        ++j;
        std::string_view type = s.substr(typeStart, j - typeStart);
        j = skipSpace(s, j);
        if (j < s.size() && s[j] == ')') {
          j = skipSpace(s, j + 1);
          if (j < s.size() && s[j] == '(') {
            out += type;
            out += '(';
            // Continues just inside the argument list, so nested literals are rewritten as well:
            // "(float2)((int2)(1, 2))" becomes "float2(int2(1, 2))".
            i = j + 1;
            continue;
          }
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// Leaves single blanks between words. parseParam depends on this, since it searches for texts with
// one trailing blank, such as "const " and "global ", and compares "unsigned int" literally.
std::string joinFields(std::string_view s) {
  std::string out;
  for (auto f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string removeAll(std::string_view s, std::string_view word) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (startsAt(s, i, word)) {
      i += word.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

const ScalarType* findScalar(std::string_view type) {
  for (const auto& t : kScalars) {
    if (t.name == type) return &t;
  }
  return nullptr;
}

// One parameter piece after white-space normalisation; empty pieces and
// "void" are skipped (kind Skip).
struct Param {
  enum Kind { Skip, Pointer, Scalar } kind = Skip;
  // For a pointer, the pointed-to type without its last "*" and without the dropped qualifiers;
  // for a scalar, the spelling found in kScalars.
  std::string type;
  std::string name;
  int size = 0;  // scalar size in bytes
};

Param parseParam(std::string_view kernel, std::string_view piece) {
  Param p;
  std::string norm = joinFields(piece);
  if (norm.empty() || norm == "void") return p;
  // Splitting at the last "*" keeps the outer levels in the type: "float * * pp" gives type "float
  // *" and name "pp". Whatever follows the star, including "restrict" or an array suffix, stays in
  // the name.
  size_t star = norm.rfind('*');
  if (star != std::string::npos) {
    std::string_view typePart = base::TrimSpace(std::string_view(norm).substr(0, star));
    std::string_view name = base::TrimSpace(std::string_view(norm).substr(star + 1));
    // Must come before the qualifier loop, which knows nothing of local memory and would leave the
    // word in the type.
    if (typePart.find("__local") != std::string_view::npos || typePart.find("local ") != std::string_view::npos) {
      throw Errorf("cl: kernel %s: __local parameters have no Metal translation", kernel);
    }
    std::string type;
    for (size_t i = 0; i < typePart.size();) {
      bool hit = false;
      for (auto q : kPointerQualifiers) {
        if (startsAt(typePart, i, q)) {
          i += q.size();
          hit = true;
          break;
        }
      }
      if (!hit) type += typePart[i++];
    }
    p.kind = Param::Pointer;
    // Only the ends are trimmed. Blanks left inside by removed words remain, so "const __global
    // float" yields "const  float" with two blanks.
    p.type = std::string(base::TrimSpace(type));
    p.name = std::string(name);
    return p;
  }
  std::string noConst = removeAll(norm, "const ");
  auto words = base::Fields(noConst);
  const ScalarType* scalar = nullptr;
  // The last word is the name and the words before it form the type: "const unsigned int m" loses
  // "const " and splits into "unsigned int" and "m". A single word such as "int" has no name, so
  // scalar stays null and the parameter is refused.
  if (words.size() >= 2) {
    std::string type;
    for (size_t w = 0; w + 1 < words.size(); ++w) {
      if (w > 0) type += ' ';
      type += words[w];
    }
    scalar = findScalar(type);
    p.type = type;
  }
  if (scalar == nullptr) {
    throw Errorf("cl: kernel %s: parameter %q has no Metal translation", kernel, norm);
  }
  p.kind = Param::Scalar;
  p.name = std::string(words.back());
  p.size = scalar->size;
  return p;
}

}  // namespace

// Expects text[open] to be "(". In "(a(b)c)d" from 0 the depth runs 1, 2, 1, 0 and the result is
// 6.
long matching(std::string_view text, size_t open) {
  long depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      --depth;
      if (depth == 0) return static_cast<long>(i);
    }
  }
  return -1;
}

// Returns at least one piece, even for empty text, and a trailing comma adds an empty last piece.
// Callers must therefore cope with empty pieces, which parseParam does by skipping them. The
// pieces are views into text.
std::vector<std::string_view> splitTop(std::string_view text) {
  std::vector<std::string_view> pieces;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

KernelParamsResult kernelParams(std::string_view name, std::string_view text) {
  KernelParamsResult r;
  std::vector<std::string> params;
  auto pieces = splitTop(text);
  for (size_t i = 0; i < pieces.size(); ++i) {
    Param p = parseParam(name, pieces[i]);
    // The buffer index is the piece's position, not a count of the accepted parameters. In "float*
    // a, , uchar b" the empty piece uses up 1, so b is bound to buffer 2.
    int idx = static_cast<int>(i);
    switch (p.kind) {
      case Param::Skip:
        break;
      case Param::Pointer:
        params.push_back(base::Sprintf("device %s* _p%d [[buffer(%d)]]", p.type, idx, idx));
        r.prelude += base::Sprintf("\n  device %s* %s = _p%d;", p.type, p.name, idx);
        break;
      case Param::Scalar:
        params.push_back(base::Sprintf("constant %s& _p%d [[buffer(%d)]]", p.type, idx, idx));
        // The scalar is copied into a local under its OpenCL name, so the kernel may assign to it
        // although the buffer itself is constant.
        r.prelude += base::Sprintf("\n  %s %s = _p%d;", p.type, p.name, idx);
        break;
    }
  }
  params.emplace_back(kTail);
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) r.params += ", ";
    r.params += params[i];
  }
  return r;
}

std::string body(std::string_view text) {
  // Address spaces go first because removing one can expose a vector literal: "(__private int2)(a,
  // b)" turns into "( int2)(a, b)" and only then matches and becomes "int2(a, b)".
  return replaceVectorLiterals(replaceBarriers(replaceWorkItems(replaceAddressSpaces(text))));
}

std::string ToMetal(std::string_view src) {
  for (auto word : kRefused) {
    if (src.find(word) != std::string_view::npos) throw Errorf("cl: %q has no Metal translation", word);
  }
  std::string out = "#include <metal_stdlib>\nusing namespace metal;\n";
  std::string_view rest = src;
  for (;;) {
    auto sig = findSignature(rest);
    if (!sig) {
      out += body(rest);
      return out;
    }
    out += body(rest.substr(0, sig->start));
    long close = matching(rest, sig->open);
    if (close < 0) throw Errorf("cl: kernel %s: unbalanced parameter list", sig->name);
    // Anything between the closing parenthesis and this brace, such as an __attribute__ list, is
    // not copied to the output.
    size_t brace = rest.find('{', static_cast<size_t>(close));
    if (brace == std::string_view::npos) throw Errorf("cl: kernel %s: no body", sig->name);
    auto kp = kernelParams(sig->name, rest.substr(sig->open + 1, static_cast<size_t>(close) - sig->open - 1));
    out += base::Sprintf("kernel void %s(%s)\n{%s", sig->name, kp.params, kp.prelude);
    // The kernel's own body stays in rest and is rewritten on the next pass, as the text before
    // the following signature or as the final remainder.
    rest = rest.substr(brace + 1);
  }
}

std::map<std::string, std::vector<int>> KernelArgSizes(std::string_view src) {
  std::map<std::string, std::vector<int>> out;
  std::string_view rest = src;
  while (auto sig = findSignature(rest)) {
    long close = matching(rest, sig->open);
    // Without a closing parenthesis there is no point to resume from, so the kernels collected so
    // far are returned.
    if (close < 0) break;
    std::string_view list = rest.substr(sig->open + 1, static_cast<size_t>(close) - sig->open - 1);
    try {
      std::vector<int> sizes;
      for (auto piece : splitTop(list)) {
        Param p = parseParam(sig->name, piece);
        if (p.kind == Param::Pointer) sizes.push_back(0);
        if (p.kind == Param::Scalar) sizes.push_back(p.size);
      }
      // Reached only when every parameter parsed, so no partial list is stored. A later kernel of
      // the same name replaces the earlier entry, and "(void)" stores an empty list.
      out[std::string(sig->name)] = std::move(sizes);
    } catch (const base::Error&) {
      // Not in the dialect: Build has refused it already.
    }
    // Resumes after the parameter list rather than after a brace, so a signature without a body is
    // listed too.
    rest = rest.substr(static_cast<size_t>(close) + 1);
  }
  return out;
}

}  // namespace pelorin::cl
