/*
 * Parses pattern texts into lists of segments and picks the handler for a request by comparing the
 * patterns that match it. Handle compares a new pattern with those already stored and refuses ties
 * and partial overlaps; Serve and Match rely on this when they keep a running best and replace it
 * only for a MoreSpecific candidate. Serve looks up the cleaned path, settles redirects and the
 * 404, and only then sets path values and calls the handler. The pattern list has no lock, so
 * registration must be over before requests are served.
 */
#include "http/router.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "http/url.h"

namespace pelorin::http {
namespace {

// How the requests matched by the left side relate to those matched by the right: MoreGeneral
// means the left side matches more.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Overlaps, Disjoint };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// How two relationships (of methods and of paths, or of successive
// segments) combine into the relationship of the whole patterns.
Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::Equivalent:
      return b;
    case Rel::Disjoint:
      return Rel::Disjoint;
    case Rel::Overlaps:
      return b == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (b == Rel::Equivalent) return a;
      // One part is wider and another narrower, so neither side contains the other. For "/a/{x}"
      // against "/{y}/b" the first segment gives MoreSpecific and the second MoreGeneral, hence
      // Overlaps: both match "/a/b".
      if (b == inverse(a)) return Rel::Overlaps;
      return b;
  }
  return Rel::Disjoint;
}

struct Segment {
  std::string s;       // literal text (unescaped); "/" for {$}
  bool wild = false;   // {name} or {name...}
  bool multi = false;  // {name...} or a trailing "/"
};

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    // Bytes from 0x80 up count as letters, so UTF-8 names pass undecoded; the cast is needed
    // because char may be signed. Digits may not come first: "x1" is valid, "1x" is not.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  static_cast<unsigned char>(c) >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  // The multi tests must come first: a multi segment also has wild set and would otherwise tie
  // with a plain {name}.
  if (a.multi && b.multi) return Rel::Equivalent;
  if (a.multi) return Rel::MoreGeneral;
  if (b.multi) return Rel::MoreSpecific;
  if (a.wild && b.wild) return Rel::Equivalent;
  if (a.wild) return b.s == "/" ? Rel::Disjoint : Rel::MoreGeneral;  // {x} never matches the final "/"
  if (b.wild) return a.s == "/" ? Rel::Disjoint : Rel::MoreSpecific;
  return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

}  // namespace

// Each wildcard segment adds one entry to names, and matchPath adds one value for it, so names[i]
// belongs to values[i]. Literals and {$} add to neither.
struct Router::Pattern {
  std::string text;
  std::string method;  // "" for any
  std::vector<Segment> segs;
  std::vector<std::string> names;  // of the wildcards, in order ("" for anonymous multi)
  Handler handler;

  bool lastMulti() const { return !segs.empty() && segs.back().multi; }

  Rel compareMethods(const Pattern& o) const {
    if (method == o.method) return Rel::Equivalent;
    if (method.empty()) return Rel::MoreGeneral;
    if (o.method.empty()) return Rel::MoreSpecific;
    // Must agree with methodMatches, where a GET pattern also accepts HEAD; that makes GET the
    // wider of the two.
    if (method == "GET" && o.method == "HEAD") return Rel::MoreGeneral;
    if (method == "HEAD" && o.method == "GET") return Rel::MoreSpecific;
    return Rel::Disjoint;
  }

  Rel comparePaths(const Pattern& o) const {
    if (segs.size() != o.segs.size() && !lastMulti() && !o.lastMulti()) return Rel::Disjoint;
    Rel rel = Rel::Equivalent;
    size_t n = std::min(segs.size(), o.segs.size());
    for (size_t i = 0; i < n; i++) {
      rel = combine(rel, compareSegments(segs[i], o.segs[i]));
      if (rel == Rel::Disjoint) return rel;
    }
    if (segs.size() == o.segs.size()) return rel;
    // The longer pattern's extra segments all fall under this one's final multi, so this side is
    // wider there. An earlier narrower segment still turns the result into Overlaps, as with
    // "/a/{rest...}" against "/{x}/b/".
    if (segs.size() < o.segs.size() && lastMulti()) return combine(rel, Rel::MoreGeneral);
    if (o.segs.size() < segs.size() && o.lastMulti()) return combine(rel, Rel::MoreSpecific);
    return Rel::Disjoint;
  }

  Rel compare(const Pattern& o) const {
    Rel m = compareMethods(o);
    if (m == Rel::Disjoint) return m;
    // Method and path are weighed together: "GET /posts/{id}" is narrower than "/posts/latest" by
    // method but wider by path, so the pair overlaps.
    return combine(m, comparePaths(o));
  }

  bool methodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Matches an escaped, clean path; fills the wildcard values.
  bool matchPath(std::string_view rest, std::vector<std::string>& values) const {
    // Callers reuse the vector, and a failed match can leave part of its values behind, so they
    // count only when the result is true.
    values.clear();
    for (const Segment& seg : segs) {
      if (seg.multi) {
        // At the top of each round rest is empty or starts with "/". Here that slash is dropped
        // and the whole tail, slashes included, becomes one value.
        auto v = PathUnescape(rest.empty() ? rest : rest.substr(1));
        if (!v) return false;
        values.push_back(std::move(*v));
        return true;
      }
      if (rest.empty()) return false;
      rest.remove_prefix(1);  // the "/"
      // {$} accepts a path only when nothing follows the slash: "/a/" passes, "/a/x" does not.
      if (seg.s == "/" && !seg.wild) return rest.empty();
      size_t i = rest.find('/');
      std::string_view s = rest.substr(0, i);
      rest = i == std::string_view::npos ? std::string_view() : rest.substr(i);
      auto v = PathUnescape(s);
      if (!v) return false;
      if (seg.wild) {
        // An empty segment never fills {name}, so "/posts//edit" does not match
        // "/posts/{id}/edit".
        if (s.empty()) return false;
        values.push_back(std::move(*v));
      } else if (*v != seg.s) {
        return false;
      }
    }
    return rest.empty();
  }

  // An exact match: no anonymous trailing-slash multi took a non-empty rest.
  bool exactFor(std::string_view path) const {
    if (!lastMulti()) return true;
    // "/tree/" also matches the path "/tree", with an empty rest. Calling that inexact is what
    // makes Serve try the path with a slash added.
    if (!path.empty() && path.back() != '/') return false;
    // Each segment accounts for one slash: the pattern "/tree/" has two segments, so the path
    // "/tree/" is exact and "/tree/x/", with three slashes, is not.
    return segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

Router::Router() = default;
Router::~Router() = default;

// The pattern is stored only after every check has passed, so a throw leaves the router as it was.
void Router::Handle(std::string_view text, Handler h) {
  auto p = std::make_unique<Pattern>();
  p->text = std::string(text);
  p->handler = std::move(h);
  std::string_view rest = text;
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (!validMethod(p->method)) throw base::Errorf("router: bad method in pattern %q", text);
  }
  if (rest.empty() || rest[0] != '/') throw base::Errorf("router: pattern %q must begin with a path", text);
  std::set<std::string> seen;
  rest.remove_prefix(1);
  // Each round starts with rest just past a "/".
  while (true) {
    if (rest.empty()) {
      // A trailing "/" matches the subtree.
      p->segs.push_back(Segment{"", true, true});
      p->names.emplace_back();
      break;
    }
    size_t i = rest.find('/');
    std::string_view seg = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view() : rest.substr(i);
    if (seg.find('{') == std::string_view::npos) {
      if (seg.find('}') != std::string_view::npos) throw base::Errorf("router: stray '}' in pattern %q", text);
      auto lit = PathUnescape(seg);
      if (!lit) throw base::Errorf("router: bad escape in pattern %q", text);
      p->segs.push_back(Segment{std::move(*lit), false, false});
    } else {
      if (seg.front() != '{' || seg.back() != '}' || seg.size() < 3)
        throw base::Errorf("router: a wildcard must be a whole segment in pattern %q", text);
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!rest.empty()) throw base::Errorf("router: {$} not at the end of pattern %q", text);
        p->segs.push_back(Segment{"/", false, false});
        break;
      }
      // "{...}" has a name of exactly three characters, so it is not taken as multi and validName
      // then refuses its dots.
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) {
        name.remove_suffix(3);
        if (!rest.empty()) throw base::Errorf("router: {...} not at the end of pattern %q", text);
      }
      if (!validName(name)) throw base::Errorf("router: bad wildcard name in pattern %q", text);
      if (!seen.insert(std::string(name)).second)
        throw base::Errorf("router: duplicate wildcard name %q in pattern %q", name, text);
      p->segs.push_back(Segment{"", true, multi});
      p->names.emplace_back(name);
      if (multi) break;
    }
    // "/a" stops here, while "/a/" still has its slash, goes round again and gets the subtree
    // segment.
    if (rest.empty()) break;
    rest.remove_prefix(1);
    if (rest.empty()) continue;  // trailing slash handled at the top
  }
  for (auto& q : patterns_) {
    Rel r = p->compare(*q);
    if (r == Rel::Equivalent || r == Rel::Overlaps)
      throw base::Errorf("router: pattern %q conflicts with pattern %q", text, q->text);
  }
  patterns_.push_back(std::move(p));
}

// Takes the path as given, without cleaning or redirects, so the answer can differ from what Serve
// does with an unclean path.
std::string Router::Match(std::string_view method, std::string_view rawPath) const {
  const Pattern* best = nullptr;
  std::vector<std::string> values;
  for (auto& p : patterns_) {
    if (!p->methodMatches(method) || !p->matchPath(rawPath, values)) continue;
    if (!best || p->compare(*best) == Rel::MoreSpecific) best = p.get();
  }
  return best ? best->text : std::string();
}

void Router::Serve(Reply& w, Request& r) const {
  auto find = [&](std::string_view path, std::vector<std::string>& vals) -> const Pattern* {
    const Pattern* best = nullptr;
    // A scratch vector, because matchPath clears its output even for a candidate that then loses
    // to the current best.
    std::vector<std::string> v;
    for (auto& p : patterns_) {
      if (!p->methodMatches(r.method) || !p->matchPath(path, v)) continue;
      if (!best || p->compare(*best) == Rel::MoreSpecific) {
        best = p.get();
        vals = v;
      }
    }
    return best;
  };
  auto redirect = [&](const std::string& to) {
    std::string loc = to;
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    w.Header().Set("Location", loc);
    bool getOrHead = r.method == "GET" || r.method == "HEAD";
    if (getOrHead && !w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (r.method == "GET") {
      std::string esc;
      // The location holds text from the request and goes into an HTML attribute, so markup
      // characters are escaped.
      for (char c : loc) {
        switch (c) {
          case '<': esc += "&lt;"; break;
          case '>': esc += "&gt;"; break;
          case '&': esc += "&amp;"; break;
          case '"': esc += "&#34;"; break;
          case '\'': esc += "&#39;"; break;
          default: esc.push_back(c);
        }
      }
      w.Write("<a href=\"" + esc + "\">Moved Permanently</a>.\n\n");
    }
  };

  std::string raw = r.rawPath.empty() ? std::string("/") : r.rawPath;
  std::string clean = r.method == "CONNECT" ? raw : CleanPath(raw);
  std::vector<std::string> vals;
  const Pattern* p = find(clean, vals);
  // This comes before the clean-path redirect, so an unclean path that also lacks its slash gets
  // both corrections in one reply: "/x/../tree" goes straight to "/tree/".
  if (r.method != "CONNECT" && (!p || !p->exactFor(clean)) && clean.back() != '/') {
    std::vector<std::string> v2;
    const Pattern* p2 = find(clean + "/", v2);
    if (p2 && p2->exactFor(clean + "/")) return redirect(clean + "/");
  }
  // Tested before the 404, so an unclean path is redirected even when nothing matches its clean
  // form.
  if (clean != raw) return redirect(clean);
  if (!p) return PlainError(w, "404 page not found", 404);
  for (size_t i = 0; i < p->names.size() && i < vals.size(); i++) {
    // A trailing "/" has an empty name: its value keeps the two lists aligned but is not passed
    // on.
    if (!p->names[i].empty()) r.SetPathValue(p->names[i], vals[i]);
  }
  p->handler(w, r);
}

Handler Router::AsHandler() const {
  return [this](Reply& w, Request& r) { Serve(w, r); };
}

}  // namespace pelorin::http
