// The descriptive metadata of exported files: title, description,
// photographer and copyright, contact, camera, film, lens, dates with their
// precision, rating, label and keywords, filled from the photographer
// settings, the roll, the frame and the export's recipe. Also the reader of
// a roll's free-text "shot" date.
//
// Everything here is a pure function of its arguments; the caller reads the
// photographer settings under the configuration lock and passes a copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "imgproc/meta.h"
#include "library/records.h"
#include "neg/recipe.h"
#include "server/config.h"

namespace pelorin::server {

// Date precisions of FileMeta::OriginalPrecision.
inline constexpr imgproc::DatePrecision kPrecisionDay = 1;
inline constexpr imgproc::DatePrecision kPrecisionMonth = 2;
inline constexpr imgproc::DatePrecision kPrecisionYear = 3;

// The answer of shotDate: a local-midnight date and its precision, valid
// only when found.
struct ShotDate {
  base::Time date;
  imgproc::DatePrecision precision = 0;
  bool found = false;
};

// Reads a date out of free text (a roll's "shot" field). The first of three
// forms found anywhere in the text decides:
//   1. d/m/yyyy or d.m.yyyy (one or two digits each; 19xx or 20xx), not
//      glued to other digits. With "/" both orders are in use: when both
//      numbers could be months the day is unknown (year precision); a second
//      number above 12 means month/day; both above 12 is no date (year).
//   2. yyyy, yyyy-mm or yyyy-mm-dd ("-" or "." between), not glued to
//      letters, digits, "_" or "/". An impossible month or day falls back to
//      1 January with year precision.
//   3. yyyy alone, with the same boundaries.
// Dates are local midnight. Works in time linear in the text's length with
// no recursion, so any user text is safe.
ShotDate shotDate(std::string_view text);

// The copyright line: the template (or "© {year} {name}" when it is blank)
// with every "{year}" and "{name}" replaced, trimmed. Empty when the
// trimmed name is empty and the template wants it.
std::string copyrightNotice(std::string_view tmpl, std::string_view name, int year);

// The metadata record of one exported file, or null when the photographer
// switched metadata off. now is the file's "Modified" time and the fallback
// year of the copyright notice.
std::shared_ptr<const imgproc::FileMeta> exportMeta(const Photographer& ph, const std::string& description,
                                                    const library::Frame& f, const neg::Params& recipe,
                                                    const library::Roll& roll, const base::Time& now);

}  // namespace pelorin::server
