/*
 * Turns sense codes into text for the user and into a status for the program. classify returns a
 * status for the conditions it knows and throws a SenseError for the rest. The message of that
 * error is put together by senseErrorText from a phrase for the key, the detail Describe finds in
 * the message table, and the raw codes. The table is searched from the top, so the order of its
 * rows decides which text appears.
 */
#include "coolscan/sense.h"

#include <array>

#include "base/format.h"
#include "base/json.h"

namespace pelorin::coolscan {

// Leaves out the FRU, so senses that differ only there print alike: key 2 with ASC 0x3A gives
// "02-3a-00-00" for any FRU.
std::string Sense::String() const { return base::Sprintf("%02x-%02x-%02x-%02x", Key, ASC, ASCQ, Info); }

const base::json::Record<Sense>& Sense::JSONRecord() {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  // Unlike String, the record includes the FRU.
  static const base::json::Record<Sense> r("Sense", {
                                                        base::json::Field("Key", &Sense::Key),
                                                        base::json::Field("ASC", &Sense::ASC),
                                                        base::json::Field("ASCQ", &Sense::ASCQ),
                                                        base::json::Field("Info", &Sense::Info),
                                                        base::json::Field("FRU", &Sense::FRU),
                                                    });
  return r;
}

namespace {

// The channel or light source a FRU byte names: below 16 red, 16..31 green,
// above that by the high nibble.
std::string channelName(uint8_t fru) {
  if (fru < 16) return "red";
  if (fru < 32) return "green";
  // The high nibble picks the name, so 0x23 is blue and 0x92 is "every".
  switch (fru >> 4) {
    case 2: return "blue";
    case 3: return "infrared";
    case 9: return "every";
    default: return "";
  }
}

// One row of the message table; -1 matches any value. The first matching row
// wins, so "other ASCQ" rows follow their specific ones.
enum class Arg { None, Variant, Name, NameVariant, ASC };
// The placeholders in text must fit arg: none for None, %d for Variant, %s for Name, %s and then
// %d for NameVariant, and a hex number for ASC.
struct Row {
  int key, asc, ascq;
  const char* text;
  Arg arg;
};
// Rows for an ASC stand before those that test only the key, so key 5 with 0x30/0x01 reports the
// unsupported adapter, not a rejected command. The last row matches everything and gives no text.
// The array size must follow the number of rows.
constexpr std::array<Row, 21> kMessages{{
    {-1, 0x04, 0x02, "the scanner needs initialising: reload the film or reset the scanner", Arg::None},
    {-1, 0x04, 0x03,
     "the scanner needs attention (variant %d): check the adapter is fully inserted and the film holder is seated",
     Arg::Variant},
    {-1, 0x04, -1, "the scanner is busy", Arg::None},
    {2, 0x05, -1, "the scanner is still initialising (homing its motors and running its self-test)", Arg::None},
    {-1, 0x3A, -1, "no film or no adapter (variant %d)", Arg::Variant},
    {-1, 0x30, 0x01, "this adapter or film type isn't supported", Arg::None},
    {-1, 0x61, 0x02, "autofocus didn't converge (the scan continued at the last focus)", Arg::None},
    {-1, 0x11, 0x00, "read error on the %s channel (stage %d)", Arg::NameVariant},
    {-1, 0x11, 0x01, "the %s channel couldn't be read after retries", Arg::Name},
    {-1, 0x60, -1,
     "%s light source failed calibration (step %d): the LED is weak or dead, or the light path is blocked (dust on "
     "the optics, or film/adapter in the way)",
     Arg::NameVariant},
    {-1, 0x15, 0x01, "mechanism positioning error (motor %d): something is obstructing the strip, adapter or focus",
     Arg::Variant},
    {-1, 0x15, -1, "positioning error", Arg::None},
    {-1, 0x03, -1, "peripheral fault", Arg::None},
    {-1, 0x08, -1, "internal communication timeout", Arg::None},
    {-1, 0x44, -1, "internal hardware fault (%d)", Arg::Variant},
    {-1, 0x53, -1, "film load or eject failed (variant %d): check for a jam", Arg::Variant},
    {-1, 0x62, -1,
     "the power-on self-test failed: switch the scanner off and on; if it persists the scanner needs service",
     Arg::None},
    {5, -1, -1, "the scanner rejected a command (ASC %02x)", Arg::ASC},
    {6, -1, -1, "the scanner was reset or the adapter changed", Arg::None},
    {11, -1, -1, "the scan was aborted", Arg::None},
    {-1, -1, -1, "", Arg::None},
}};

// The phrase of a SenseError by sense key.
std::string phrase(uint8_t key) {
  switch (key) {
    case 2: return "scanner not ready";
    case 3: return "scanner medium error (film jammed or adapter fault)";
    case 4: return "scanner hardware error";
    case 5: return "scanner rejected a command (illegal request)";
    case 6: return "scanner was reset or the adapter changed";
    case 11: return "scan aborted by the scanner";
    default: return "scanner error";
  }
}

// Key 4, ASC 0x53 and FRU 0x92 give "scanner hardware error: film load or eject failed (variant
// 2): check for a jam (sense 04-53-00-00)".
std::string senseErrorText(const Sense& s) {
  std::string msg = phrase(s.Key);
  const std::string d = Describe(s.Key, s.ASC, s.ASCQ, s.Info, s.FRU);
  if (!d.empty()) msg += ": " + d;
  return base::Sprintf("%s (sense %s)", msg, s.String());
}

}  // namespace

std::string Describe(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t info, uint8_t fru) {
  // Key 0 with a nonzero ASC still goes through the table.
  if (key == 0 && asc == 0) return "";
  // The low nibble is the number shown in the message, 0 to 15.
  const int v = fru & 0x0F;
  for (const Row& r : kMessages) {
    if ((r.key >= 0 && r.key != key) || (r.asc >= 0 && r.asc != asc) || (r.ascq >= 0 && r.ascq != ascq)) continue;
    switch (r.arg) {
      case Arg::None: return r.text;
      case Arg::Variant: return base::Sprintf(r.text, v);
      case Arg::Name: return base::Sprintf(r.text, channelName(fru));
      // With FRU 0x23 the row for 0x11/0x00 reads "read error on the blue channel (stage 3)".
      case Arg::NameVariant: return base::Sprintf(r.text, channelName(fru), v);
      case Arg::ASC: return base::Sprintf(r.text, asc);
    }
  }
  // Reached only if the table loses its final catch-all row.
  return "";
}

SenseError::SenseError(const Sense& sense) : base::Error(senseErrorText(sense)), sense_(sense) {}

// Copies the full SenseError, so the sense stays with the error when it is held as a base::Error.
std::shared_ptr<const base::Error> SenseError::Clone() const { return std::make_shared<SenseError>(*this); }

const base::Error errNoFilm = base::Error::Sentinel(
    "no film in the scanner \u2014 insert a strip in the adapter (it is drawn in automatically) or a slide");

Status classify(const Sense& s) {
  switch (s.Key) {
    case 0: return statusReady;
    case 2:
      // Only ASCQ 0x02 asks for initialising; any other value under this ASC counts as busy.
      if (s.ASC == 0x04) return s.ASCQ == 0x02 ? statusInit : statusBusy;
      if (s.ASC == 0x05) return statusBusy;
      if (s.ASC == 0x3A) return statusNoFilm;
      break;
    // Key 9 never throws: ASC 0x80 asks for a reissue, and any other ASC counts as ready.
    case 9: return s.ASC == 0x80 ? statusReissue : statusReady;
    default: break;
  }
  // Reached by key 2 with an ASC not handled above, and by every key other than 0, 2 and 9.
  throw SenseError(s);
}

}  // namespace pelorin::coolscan
