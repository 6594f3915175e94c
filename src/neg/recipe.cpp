/*
 * Implements the recipe's rules: which fields reach JSON and under which key, how a film stock
 * fills a recipe, and how a recipe is patched, turned, cropped and stripped of its look. A recipe
 * usually begins as a stock row passed through Defaults; MergeParams and ApplyStock then build a
 * complete second Params and move it over the old one at the end. The optional parts are pointers
 * to const objects that copies share, so changing one means replacing the pointer. The stock table
 * and the JSON records are function-local statics, built on the first call and only read after
 * that.
 */
#include "neg/recipe.h"

#include <algorithm>

#include "base/json.h"
#include "neg/sharedjson.h"

namespace pelorin::neg {

namespace json = base::json;
using imgproc::Rect;

// ----- Lens -----

const json::Record<Lens>& Lens::JSONRecord() {
  using L = Lens;
  // The flag drops zero numbers, false switches, empty text and absent optionals, but a fixed-size
  // array is never empty. That is why Lens{} still writes "zoom", "dist" and "frameMM" although
  // they carry the flag too.
  constexpr unsigned o = json::OmitEmpty;
  static const json::Record<L> r("Lens", {
                                             json::Field("maker", &L::Maker, o),
                                             json::Field("model", &L::Model, o),
                                             json::Field("focal", &L::Focal, o),
                                             json::Field("aperture", &L::Aperture, o),
                                             json::Field("zoom", &L::Zoom, o),
                                             json::Field("focalNote", &L::FocalNote, o),
                                             json::Field("distModel", &L::DistModel, o),
                                             json::Field("dist", &L::Dist, o),
                                             json::Field("tca", &L::TCA, o),
                                             json::Field("vig", &L::Vig, o),
                                             json::Field("calCrop", &L::CalCrop, o),
                                             json::Field("calAspect", &L::CalAspect, o),
                                             json::Field("frameMM", &L::FrameMM, o),
                                             json::Field("off", &L::Off, o),
                                             json::Field("noDist", &L::NoDist, o),
                                             json::Field("noTCA", &L::NoTCA, o),
                                             json::Field("noVig", &L::NoVig, o),
                                             json::Field("vigAmount", &L::VigAmount, o),
                                             json::Field("manualDist", &L::ManualDist, o),
                                             json::Field("manualVig", &L::ManualVig, o),
                                         });
  return r;
}

// Each correction needs its own switch to be clear and some data to work with. The manual amounts
// are tested against 0, not for being positive, so -0.1 counts. For TCA and Vig presence alone
// decides: an array of zeros still makes the lens active.
bool Lens::Active() const {
  if (Off) return false;
  const bool dist = !NoDist && (!DistModel.empty() || ManualDist != 0);
  const bool tca = !NoTCA && TCA.has_value();
  const bool vig = !NoVig && (Vig.has_value() || ManualVig != 0);
  return dist || tca || vig;
}

bool Active(const std::shared_ptr<const Lens>& lens) { return lens && lens->Active(); }

// ----- Stocks -----

const json::Record<Stock>& Stock::JSONRecord() {
  using S = Stock;
  // No field carries OmitEmpty, so a stock writes all eight keys, zeros included, such as "Tint":0
  // for most rows.
  static const json::Record<S> r("Stock", {
                                              json::Field("Key", &S::Key),
                                              json::Field("Name", &S::Name),
                                              json::Field("Mode", &S::Mode),
                                              json::Field("Gamma", &S::Gamma),
                                              json::Field("Saturation", &S::Saturation),
                                              json::Field("Contrast", &S::Contrast),
                                              json::Field("Temp", &S::Temp),
                                              json::Field("Tint", &S::Tint),
                                          });
  return r;
}

const std::vector<Stock>& Stocks() {
  // key, display name, mode, gamma, saturation, contrast, temp, tint
  static const std::vector<Stock> table = {
      {"c41", "Generic colour negative", "c41", 0.6, 1.1, 1.15, 0, 0},
      {"portra160", "Kodak Portra 160", "c41", 0.51, 1.0, 1.05, 0.02, 0},
      {"portra400", "Kodak Portra 400", "c41", 0.57, 1.02, 1.08, 0.03, 0},
      {"portra800", "Kodak Portra 800", "c41", 0.52, 1.05, 1.1, 0.03, 0},
      {"ektar100", "Kodak Ektar 100", "c41", 0.55, 1.25, 1.18, 0, 0},
      {"gold200", "Kodak Gold 200", "c41", 0.6, 1.15, 1.15, 0.08, 0},
      {"ultramax400", "Kodak UltraMax 400", "c41", 0.55, 1.18, 1.15, 0.05, 0},
      {"pro400h", "Fujifilm Pro 400H", "c41", 0.56, 1.05, 1.08, -0.03, -0.04},
      {"c200", "Fujicolor C200", "c41", 0.66, 1.12, 1.12, -0.02, -0.02},
      {"superia400", "Fujifilm Superia X-TRA 400", "c41", 0.68, 1.15, 1.15, -0.02, -0.03},
      {"cinestill800t", "CineStill 800T (tungsten)", "c41", 0.62, 1.08, 1.1, -0.25, 0.02},
      {"cinestill50d", "CineStill 50D", "c41", 0.6, 1.08, 1.1, 0, 0},
      {"lomo800", "Lomography 800", "c41", 0.64, 1.25, 1.18, 0.04, 0},
      {"bw", "Generic black & white", "bw", 0.65, 0, 1.15, 0, 0},
      {"hp5", "Ilford HP5 Plus", "bw", 0.62, 0, 1.12, 0, 0},
      {"fp4", "Ilford FP4 Plus", "bw", 0.66, 0, 1.15, 0, 0},
      {"delta100", "Ilford Delta 100", "bw", 0.68, 0, 1.18, 0, 0},
      {"trix", "Kodak Tri-X 400", "bw", 0.65, 0, 1.18, 0, 0},
      {"tmax", "Kodak T-Max 100/400", "bw", 0.68, 0, 1.15, 0, 0},
      {"acros", "Fujifilm Acros II", "bw", 0.66, 0, 1.15, 0, 0},
      {"e6", "Slide (E-6) generic", "e6", 1.0, 1.0, 1.0, 0, 0},
      {"positive", "Positive scan (already inverted)", "pos", 1.0, 1.0, 1.0, 0, 0},
      {"provia", "Fujifilm Provia 100F", "e6", 1.0, 1.0, 1.0, 0, 0},
      {"velvia", "Fujifilm Velvia 50", "e6", 1.0, 1.0, 1.0, 0, 0},
      {"velvia100", "Fujifilm Velvia 100", "e6", 1.0, 1.0, 1.0, 0, 0},
      {"ektachrome", "Kodak Ektachrome E100", "e6", 1.0, 1.0, 1.0, -0.02, 0},
  };
  return table;
}

// Scans the table from the top and returns a reference into it, not a copy, so the result stays
// valid as long as the static table does. An unknown or empty key is not reported: the caller gets
// the "c41" row and can tell only by comparing Key.
const Stock& StockByKey(std::string_view key) {
  const auto& table = Stocks();
  for (const auto& s : table) {
    if (s.Key == key) return s;
  }
  return table.front();
}

// ----- Params -----

const json::Record<Params>& Params::JSONRecord() {
  using P = Params;
  // Only the fields that pass this flag can be left out of the text. The others are written even
  // when zero, so a saved recipe states them outright and, when merged over another, replaces that
  // recipe's values.
  constexpr unsigned o = json::OmitEmpty;
  // LightRef and Camera live in memory only and have no key.
  static const json::Record<P> r("Params", {
                                               json::Field("mode", &P::Mode),
                                               json::Field("stock", &P::Stock),
                                               json::Field("base", &P::Base),
                                               json::Field("dlo", &P::DLo),
                                               json::Field("dhi", &P::DHi),
                                               json::Field("levelsLocked", &P::LevelsLocked),
                                               json::Field("slideAuto", &P::SlideAuto),
                                               json::Field("restore", &P::Restore, o),
                                               json::Field("flare", &P::Flare),
                                               json::Field("rotate90", &P::Rotate90),
                                               json::Field("flipH", &P::FlipH),
                                               json::Field("angle", &P::Angle),
                                               json::Field("crop", &P::Crop),
                                               json::Field("gate", &P::Gate),
                                               json::Field("quad", &P::Quad, o),
                                               json::Field("border", &P::Border, o),
                                               json::Field("filmArea", &P::FilmArea),
                                               json::Field("lens", &P::Lens, o),
                                               json::Field("filmGamma", &P::FilmGamma),
                                               json::Field("exposure", &P::Exposure),
                                               json::Field("autoEv", &P::AutoEV),
                                               json::Field("calib", &P::Calib, o),
                                               json::Field("scanProfile", &P::ScanProfile, o),
                                               json::Field("contrast", &P::Contrast),
                                               json::Field("whitePoint", &P::WhitePoint),
                                               json::Field("black", &P::Black),
                                               json::Field("autoBlack", &P::AutoBlack),
                                               json::Field("look", &P::Look, o),
                                               json::Field("style", &P::Style, o),
                                               json::Field("balance", &P::Balance),
                                               json::Field("temp", &P::Temp),
                                               json::Field("tint", &P::Tint),
                                               json::Field("wb", &P::WB),
                                               json::Field("saturation", &P::Saturation),
                                               json::Field("colorimetric", &P::Colorimetric),
                                               json::Field("sharpen", &P::Sharpen),
                                               json::Field("dust", &P::Dust),
                                               json::Field("grain", &P::Grain, o),
                                           });
  return r;
}

Params Defaults(const Stock& s) {
  Params p;
  // The one non-zero value that does not come from the stock row.
  p.Dust.Sensitivity = 0.5;
  p.Mode = s.Mode;
  // Takes the key from the row, not from the caller's text, so an unknown key passed through
  // StockByKey is stored as "c41".
  p.Stock = s.Key;
  p.FilmGamma = s.Gamma;
  p.Contrast = s.Contrast;
  p.Saturation = s.Saturation;
  p.Temp = s.Temp;
  p.Tint = s.Tint;
  // True for "e6" alone; a "pos" row such as "positive" gets false.
  p.Colorimetric = s.Mode == "e6";
  return p;
}

void MergeParams(std::string_view text, Params& p) {
  // Decoding goes into a copy because it can throw after some keys have already been stored. In
  // {"exposure":2,"mode":3} the exposure is good and the mode is not; p must keep its old exposure
  // as well. The copy shares the optional parts with p, so this relies on the JSON layer replacing
  // such a part instead of writing into it.
  Params next = p;
  json::UnmarshalAll(text, next);
  p = std::move(next);
}

namespace {
// The text in Calibration::FromFrame that marks a calibration as belonging to the neural look.
// ApplyStock and DropLook both decide by it, and the match is exact.
constexpr std::string_view kAutoLook = "auto-look";

bool isAutoLook(const std::shared_ptr<const Calibration>& c) { return c && c->FromFrame == kAutoLook; }

// One clockwise quarter turn of a normalised rectangle.
Rect rotRectCW(const Rect& r) { return Rect{1 - r.Y - r.H, r.X, r.H, r.W}; }
}  // namespace

// Starts from the new stock's template and copies back what belongs to the frame and not to the
// film. A field not copied here is reset: Exposure, WB, Style, Flare, LightRef and Camera, for
// example. A new Params field therefore needs a decision here on whether it survives a change of
// stock.
void Params::ApplyStock(std::string_view key) {
  Params next = Defaults(StockByKey(key));
  next.Base = Base;
  next.DLo = DLo;
  next.DHi = DHi;
  next.LevelsLocked = LevelsLocked;
  next.Rotate90 = Rotate90;
  next.FlipH = FlipH;
  next.Angle = Angle;
  next.Crop = Crop;
  next.Gate = Gate;
  next.Quad = Quad;
  next.Border = Border;
  next.FilmArea = FilmArea;
  next.Lens = Lens;
  // Replaces the template's whole dust object, including its sensitivity of 0.5, with the present
  // one.
  next.Dust = Dust;
  next.Grain = Grain;
  next.Balance = Balance;
  next.Look = Look;
  next.ScanProfile = ScanProfile;
  // A calibration from any other source is dropped, so the new stock's FilmGamma applies again in
  // vigExponent.
  if (isAutoLook(Calib)) next.Calib = Calib;
  // Comparing two truth values acts as an exclusive or. From "c41" to "hp5" it is true and the
  // levels are cleared; from "hp5" to "trix", or from "e6" to "positive", both sides agree and the
  // levels stay. It must run while this still holds the old Mode.
  if ((Mode == "bw") != (next.Mode == "bw")) {
    next.DLo = {};
    next.DHi = {};
  }
  *this = std::move(next);
}

void Params::TurnCW(int k) {
  // C++ % keeps the dividend's sign: bring n into 0..3 for any k.
  const int n = ((k % 4) + 4) % 4;
  // Also brings a stored value outside 0..3 back into range: Rotate90 = -1 with n = 0 gives (-1 +
  // 0 + 4) % 4 = 3.
  Rotate90 = ((Rotate90 % 4) + n + 4) % 4;
  for (Rect* r : {&Crop, &FilmArea, &Gate}) {
    // A zero rectangle stands for the whole picture and must stay zero. Turned like the others it
    // would become {1, 0, 0, 0}, which no longer has that meaning.
    if (r->Full()) continue;
    for (int i = 0; i < n; ++i) *r = rotRectCW(*r);
  }
  // With n = 0 the pointer is left as it is, so copies go on sharing one object and nothing is
  // allocated.
  if (Quad && n > 0) {
    QuadCorners q = *Quad;
    for (int i = 0; i < n; ++i) {
      QuadCorners t;
      for (int c = 0; c < 4; ++c) t[c] = {1 - q[c][1], q[c][0]};
      // The old bottom-left corner becomes the new top-left.
      q = {t[3], t[0], t[1], t[2]};
    }
    // Other recipes may share the old corners, so the turned ones go into a new object.
    Quad = std::make_shared<const QuadCorners>(q);
  }
}

imgproc::RGBPtr Params::Orient(const imgproc::RGBPtr& pic) const { return pic->Rotate90(Rotate90, FlipH); }

Rect Params::OutputCrop() const {
  if (Border == "film") {
    // Without this check a zero film area would give a strip 0.015 wide and high at the top-left
    // corner.
    if (FilmArea.W <= 0 || FilmArea.H <= 0) return Rect{};
    // The margin is added to the edges and clamped there, and the size is taken from the clamped
    // edges. A film area of {0.1, 0.2, 0.7, 0.6} gives x from 0.085 to 0.815, hence a width of
    // 0.73. Clamping the position but not the size would push the far edge outside the picture.
    const double x0 = std::max(FilmArea.X - 0.015, 0.0);
    const double y0 = std::max(FilmArea.Y - 0.015, 0.0);
    const double x1 = std::min(FilmArea.X + FilmArea.W + 0.015, 1.0);
    const double y1 = std::min(FilmArea.Y + FilmArea.H + 0.015, 1.0);
    return Rect{x0, y0, x1 - x0, y1 - y0};
  }
  if (Border == "full") return Rect{};
  return Crop;
}

// Green stands for all three channels. Both comparisons are strict, so equal densities or an
// unmeasured base of 0 mean no levels.
bool Params::HasLevels() const { return DHi[1] > DLo[1] && Base[1] > 0; }

void Params::DropLook() {
  Look.reset();
  if (isAutoLook(Calib)) Calib.reset();
}

std::string Params::levelMethod() const { return Balance == "lab" ? "percentile" : "ai"; }

// The fallbacks run in order. In mode "c41" with FilmGamma 0.7, a calibration gamma of 0.9 gives
// 0.9, while one of 0 or -1 leaves 0.7. In "bw" the calibration is ignored. If the value left is
// not above 0, the result is 0.6, so negative modes never get an exponent of zero.
double Params::vigExponent() const {
  if (Mode == "e6") return -1.5;
  if (Mode == "pos") return -1;
  double g = FilmGamma;
  if (Mode == "c41" && Calib && Calib->Gamma > 0) g = Calib->Gamma;
  return g > 0 ? g : 0.6;
}

}  // namespace pelorin::neg
