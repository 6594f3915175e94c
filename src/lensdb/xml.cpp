// Lensfun XML documents, read with expat.
//
// The document's root element (whatever its name) holds <lens> elements;
// everything else at the root (<mount>, <camera>) is ignored. A lens holds
// <maker> and <model> variants (attribute lang), <mount>, <cropfactor>,
// <aspect-ratio>, <type> and <calibration> blocks of <distortion>, <tca> and
// <vignetting> rows whose numbers are attributes:
//
//   <lens>
//     <maker>Canon</maker>
//     <model>Canon EF-S 18-55mm f/3.5-5.6 IS</model>
//     <mount>Canon EF-S</mount>
//     <cropfactor>1.6</cropfactor>
//     <calibration>
//       <distortion model="ptlens" focal="18" a="0.0208" b="-0.067" c="0.029"/>
//       <tca model="poly3" focal="18" vr="1.0002" vb="0.9998"/>
//       <vignetting model="pa" focal="18" aperture="3.5" distance="10" k1="-0.5" k2="0.1" k3="0"/>
//     </calibration>
//   </lens>
//
// Only an element's own text counts (text inside nested elements does not),
// names match by their local part (after any "prefix:"), and a single-valued
// element given twice takes its last value. Reading ends with the root
// element: bytes after it are not looked at.
//
// The documents come from a download: a DOCTYPE that declares an entity
// stops the parse (no entity expansion of any kind), external entities are
// never loaded, and a reference to an entity the document does not define is
// an error, so only the five predefined entities and character references
// are read.
#include <expat.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>

#include "base/error.h"
#include "base/format.h"
#include "base/lower.h"
#include "lensdb/internal.h"
#include "lensdb/lensdb.h"

namespace pelorin::lensdb {

namespace {

// A lens element as written, before the reading rules turn it into a Lens.
struct rawLens {
  std::vector<variant> makers;
  std::vector<variant> models;
  std::vector<std::string> mounts;
  std::string cropfactor;
  std::string aspect;
  std::string type;
  using attrs = std::map<std::string, std::string, std::less<>>;
  std::vector<attrs> distortion, tca, vignetting;
};

std::string_view localName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

double attrNum(const rawLens::attrs& a, std::string_view key, double def) {
  const auto it = a.find(key);
  return it == a.end() ? def : num(it->second, def);
}

std::string attrText(const rawLens::attrs& a, std::string_view key) {
  const auto it = a.find(key);
  return it == a.end() ? std::string() : it->second;
}

// The reading rules: a lens without a model or a positive crop factor is
// none; rows of unknown models, and rows without a focal length (and for
// vignetting an aperture), are dropped.
std::optional<Lens> toLens(const rawLens& raw, std::string_view source) {
  Lens l;
  l.Maker = pick(raw.makers);
  l.Model = pick(raw.models);
  l.Crop = num(raw.cropfactor, 0);
  l.Aspect = aspectOf(raw.aspect);
  l.Type = std::string(base::TrimSpace(raw.type));
  l.Mounts = raw.mounts;
  l.Source = std::string(source);
  if (l.Model.empty() || !(l.Crop > 0)) return std::nullopt;

  std::string names;
  for (const auto* list : {&raw.makers, &raw.models}) {
    for (const auto& v : *list) {
      if (!names.empty()) names += ' ';
      names += v.text;
    }
  }
  l.names = base::ToLower(names);
  l.makerLower = base::ToLower(l.Maker);
  l.modelLower = base::ToLower(l.Model);

  for (const auto& a : raw.distortion) {
    distRow r;
    r.focal = attrNum(a, "focal", 0);
    r.model = attrText(a, "model");
    if (r.model == "poly3") {
      r.a = attrNum(a, "k1", 0);
    } else if (r.model == "poly5") {
      r.a = attrNum(a, "k1", 0);
      r.b = attrNum(a, "k2", 0);
    } else if (r.model == "ptlens") {
      r.a = attrNum(a, "a", 0);
      r.b = attrNum(a, "b", 0);
      r.c = attrNum(a, "c", 0);
    } else {
      continue;
    }
    if (r.focal > 0) l.dist.push_back(std::move(r));
  }
  for (const auto& a : raw.tca) {
    tcaRow r;
    r.focal = attrNum(a, "focal", 0);
    const std::string model = attrText(a, "model");
    if (model == "linear") {
      r.v = {attrNum(a, "kr", 1), 0, 0, attrNum(a, "kb", 1), 0, 0};
    } else if (model == "poly3") {
      r.v = {attrNum(a, "vr", 1), attrNum(a, "cr", 0), attrNum(a, "br", 0),
             attrNum(a, "vb", 1), attrNum(a, "cb", 0), attrNum(a, "bb", 0)};
    } else {
      continue;
    }
    if (r.focal > 0) l.tca.push_back(r);
  }
  for (const auto& a : raw.vignetting) {
    if (attrText(a, "model") != "pa") continue;
    vigRow r;
    r.focal = attrNum(a, "focal", 0);
    r.aperture = attrNum(a, "aperture", 0);
    r.distance = attrNum(a, "distance", 1000);
    r.k = {attrNum(a, "k1", 0), attrNum(a, "k2", 0), attrNum(a, "k3", 0)};
    if (r.focal > 0 && r.aperture > 0) l.vig.push_back(r);
  }
  auto byFocal = [](const auto& x, const auto& y) { return x.focal < y.focal; };
  std::stable_sort(l.dist.begin(), l.dist.end(), byFocal);
  std::stable_sort(l.tca.begin(), l.tca.end(), byFocal);
  l.HasDist = !l.dist.empty();
  l.HasTCA = !l.tca.empty();
  l.HasVig = !l.vig.empty();

  bool any = false;
  auto see = [&](double f) {
    if (!any) {
      l.FocalMin = l.FocalMax = f;
      any = true;
    } else {
      l.FocalMin = std::min(l.FocalMin, f);
      l.FocalMax = std::max(l.FocalMax, f);
    }
  };
  for (const auto& r : l.dist) see(r.focal);
  for (const auto& r : l.tca) see(r.focal);
  for (const auto& r : l.vig) see(r.focal);
  if (!any) std::tie(l.FocalMin, l.FocalMax) = focalsFromName(l.Model);

  l.ID = MakeID(l.Maker, l.Model, l.Crop);
  return l;
}

struct reader {
  XML_Parser parser = nullptr;
  int depth = 0;               // elements open, the root at depth 1
  bool done = false;           // the root element has ended
  std::string refused;         // why the document was refused by us, not expat
  bool inCalibration = false;  // inside a <calibration> of the open lens

  std::vector<rawLens> lenses;
  std::optional<rawLens> cur;  // the open <lens> element
  // The open text element of the lens (depth 3) and its text so far.
  std::string textName;
  std::string text;
  std::string lang;

  void refuse(std::string why) {
    if (refused.empty()) refused = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  void start(std::string_view name, const XML_Char** atts) {
    ++depth;
    const std::string_view local = localName(name);
    if (depth == 2 && local == "lens") {
      cur.emplace();
      return;
    }
    if (!cur) return;
    if (depth == 3) {
      textName.clear();
      if (local == "maker" || local == "model" || local == "mount" || local == "cropfactor" ||
          local == "aspect-ratio" || local == "type") {
        textName = local;
        text.clear();
        lang.clear();
        for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
          if (localName(a[0]) == "lang") lang = a[1];
        }
      }
    } else if (depth == 4 && inCalibration) {
      std::vector<rawLens::attrs>* rows = nullptr;
      if (local == "distortion") {
        rows = &cur->distortion;
      } else if (local == "tca") {
        rows = &cur->tca;
      } else if (local == "vignetting") {
        rows = &cur->vignetting;
      }
      if (rows == nullptr) return;
      rawLens::attrs attrs;
      for (const XML_Char** a = atts; a[0] != nullptr; a += 2) attrs[std::string(localName(a[0]))] = a[1];
      rows->push_back(std::move(attrs));
    }
    if (depth == 3) inCalibration = local == "calibration";
  }

  void end() {
    if (cur && depth == 3 && !textName.empty()) {
      if (textName == "maker") {
        cur->makers.push_back({lang, text});
      } else if (textName == "model") {
        cur->models.push_back({lang, text});
      } else if (textName == "mount") {
        cur->mounts.push_back(text);
      } else if (textName == "cropfactor") {
        cur->cropfactor = text;
      } else if (textName == "aspect-ratio") {
        cur->aspect = text;
      } else if (textName == "type") {
        cur->type = text;
      }
      textName.clear();
    }
    if (depth == 3) inCalibration = false;
    if (cur && depth == 2) {
      lenses.push_back(std::move(*cur));
      cur.reset();
    }
    --depth;
    if (depth == 0) {
      done = true;
      XML_StopParser(parser, XML_FALSE);
    }
  }

  void chars(std::string_view s) {
    if (cur && depth == 3 && !textName.empty()) text += s;
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  static_cast<reader*>(data)->start(name, atts);
}
void XMLCALL onEnd(void* data, const XML_Char*) { static_cast<reader*>(data)->end(); }
void XMLCALL onChars(void* data, const XML_Char* s, int len) {
  static_cast<reader*>(data)->chars(std::string_view(s, static_cast<size_t>(len)));
}
void XMLCALL onEntityDecl(void* data, const XML_Char* name, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  static_cast<reader*>(data)->refuse(base::Sprintf("entity declarations are not allowed (%s)", name));
}
void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int) {
  static_cast<reader*>(data)->refuse(base::Sprintf("undefined entity &%s;", name));
}

struct parserGuard {
  XML_Parser p;
  ~parserGuard() { XML_ParserFree(p); }
};

}  // namespace

void DB::ParseXML(std::string_view document, std::string_view source) {
  reader r;
  r.parser = XML_ParserCreate(nullptr);
  if (r.parser == nullptr) throw base::Error(base::Sprintf("%s: out of memory", source));
  parserGuard guard{r.parser};
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(r.parser, onChars);
  XML_SetEntityDeclHandler(r.parser, onEntityDecl);
  XML_SetSkippedEntityHandler(r.parser, onSkippedEntity);
  // Parameter entities and external DTD subsets are never read.
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // Fed in pieces: expat takes an int length.
  constexpr size_t piece = 1 << 20;
  size_t off = 0;
  while (!r.done) {
    const size_t n = std::min(piece, document.size() - off);
    const bool last = off + n == document.size();
    const XML_Status st = XML_Parse(r.parser, document.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    if (r.done) break;
    if (!r.refused.empty()) {
      throw base::Error(base::Sprintf("%s: XML syntax error on line %d: %s", source,
                                      static_cast<int>(XML_GetCurrentLineNumber(r.parser)), r.refused));
    }
    if (st != XML_STATUS_OK) {
      throw base::Error(base::Sprintf("%s: XML syntax error on line %d: %s", source,
                                      static_cast<int>(XML_GetCurrentLineNumber(r.parser)),
                                      XML_ErrorString(XML_GetErrorCode(r.parser))));
    }
    off += n;
    if (last) break;
  }
  if (!r.done) throw base::Error(base::Sprintf("%s: unexpected EOF", source));

  // The whole document read: its lenses join the database in order, the
  // first one under an id winning.
  for (const auto& raw : r.lenses) {
    auto l = toLens(raw, source);
    if (!l) continue;
    if (byID_.contains(l->ID)) continue;
    auto p = std::make_shared<const Lens>(std::move(*l));
    byID_.emplace(p->ID, p);
    Lenses.push_back(std::move(p));
  }
}

}  // namespace pelorin::lensdb
