/*
 * Checks a recipe by encoding it to JSON and walking the result, so ranges are keyed by JSON key
 * rather than by struct field. The walk recurses through objects and lists with one decoder and
 * two strings: a path without list positions that picks the range, and a fuller one with positions
 * for the error message. Numbers go through the table lookup and texts through a size check; the
 * first value that fails ends the walk with an exception.
 */
#include "neg/limits.h"

#include <charconv>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/limit.h"

namespace pelorin::neg {

namespace {

namespace json = base::json;

// A range of numbers under a key path: keys joined with ".", list
// positions left out.
struct Limit {
  std::string_view path;
  double lo, hi;
};

// See limits.h for what each group measures.
constexpr Limit kLimits[] = {
    {"rotate90", 0, 3},
    {"grain", 0, 1},
    {"crop", -1, 2},
    {"gate", -1, 2},
    {"filmArea", -1, 2},
    {"quad", -1, 2},
    {"dust.spots", -1, 2},
    {"dust.spots.r", 0, 1},
    {"dust.maxSize", -1, 1},
    {"angle", -360, 360},
    {"exposure", -32, 32},
    {"autoEv", -32, 32},
    {"whitePoint", -32, 32},
    {"temp", -32, 32},
    {"tint", -32, 32},
    {"wb", -32, 32},
    {"base", -64, 64},
    {"flare", -64, 64},
    {"dlo", -16, 16},
    {"dhi", -16, 16},
    {"black", -100, 100},
    {"autoBlack", -100, 100},
    {"filmGamma", -16, 16},
    {"contrast", -16, 16},
    {"saturation", -16, 16},
    {"sharpen", -16, 16},
    {"dust.sensitivity", -16, 16},
    {"look", -64, 64},
    {"lens.focal", -10000, 10000},
    {"lens.zoom", -10000, 10000},
    {"lens.aperture", -1000, 1000},
    {"lens.frameMM", -1000, 1000},
    {"lens.calCrop", -100, 100},
    {"lens.calAspect", -100, 100},
    {"lens.dist", -64, 64},
    {"lens.tca", -64, 64},
    {"lens.vig", -64, 64},
    {"lens.manualDist", -64, 64},
    {"lens.manualVig", -64, 64},
    {"lens.vigAmount", -16, 16},
    {"calib.k", -64, 64},
    {"calib.o", -64, 64},
    {"calib.c", -64, 64},
    {"calib.b", -64, 64},
    {"calib.n", -64, 64},
    {"calib.gamma", -16, 16},
    {"scanProfile.m", -64, 64},
    {"scanProfile.black", -64, 64},
    {"scanProfile.gamma", -16, 16},
    {"style.curves", -64, 64},
    {"style.strength", -16, 16},
};
// Its empty path has length 0, so a table entry that matches at all beats it. Numbers such as
// calib.deBefore, which no entry covers, end up here.
constexpr Limit kAnyNumber = {"", -1e6, 1e6};

// The limit of the longest path that path starts with (on a key boundary).
const Limit& limitOf(std::string_view path) {
  const Limit* best = &kAnyNumber;
  for (const Limit& l : kLimits) {
    if (!path.starts_with(l.path)) continue;
    // A plain prefix is not enough: base must not cover a key like baseline. A dot has to follow,
    // as in dust.spots.x, which takes the range of dust.spots.
    if (path.size() != l.path.size() && path[l.path.size()] != '.') continue;
    // dust.spots.r matches both dust.spots (10 characters) and dust.spots.r (12); the longer one
    // wins whatever the table order, giving 0 to 1 instead of -1 to 2.
    if (l.path.size() > best->path.size()) best = &l;
  }
  return *best;
}

// Walks one JSON value of the recipe's own encoding. path names it for the
// limits (no list positions), shown for the message (with them).
void walk(json::Decoder& d, std::string& path, std::string& shown) {
  switch (d.Peek()) {
    case json::Decoder::Kind::Null:
      d.ReadNull();
      return;
    case json::Decoder::Kind::Bool:
      d.ReadBool();
      return;
    case json::Decoder::Kind::String: {
      std::string scratch;
      base::CheckTextSize(shown, d.ReadStringView(scratch), kMaxRecipeText);
      return;
    }
    case json::Decoder::Kind::Number: {
      const std::string_view lit = d.ReadNumber();
      double v = 0;
      std::from_chars(lit.data(), lit.data() + lit.size(), v);
      const Limit& l = limitOf(path);
      // The encoder writes finite numbers only; a range's ends are whole.
      if (!(v >= l.lo && v <= l.hi)) {
        throw base::Errorf("%s must be between %.0f and %.0f (got %s)", shown, l.lo, l.hi, lit);
      }
      return;
    }
    case json::Decoder::Kind::Array: {
      d.BeginArray();
      const size_t shownLen = shown.size();
      for (size_t i = 0; d.NextElement(); ++i) {
        // The index goes into shown alone, so quad[3][1] is still looked up as quad.
        shown += base::Sprintf("[%d]", i);
        walk(d, path, shown);
        shown.resize(shownLen);
      }
      return;
    }
    case json::Decoder::Kind::Object: {
      d.BeginObject();
      const size_t pathLen = path.size(), shownLen = shown.size();
      std::string_view key;
      while (d.NextKey(key)) {
        // No dot at the top level, because table paths have no leading one; shown already starts
        // with the caller's name.
        if (!path.empty()) path += '.';
        path += key;
        shown += '.';
        shown += key;
        walk(d, path, shown);
        // Both strings go back to their length on entry, or the next sibling key would be appended
        // to this one.
        path.resize(pathLen);
        shown.resize(shownLen);
      }
      return;
    }
  }
}

}  // namespace

void CheckLimits(const Params& p, std::string_view name) {
  const std::string text = json::Marshal(p);
  json::Decoder d(text);
  std::string path;
  // The caller's name goes into the message but not into path, so it has no effect on which range
  // applies.
  std::string shown(name);
  walk(d, path, shown);
}

}  // namespace pelorin::neg
