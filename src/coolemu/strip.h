// The film strip in the strip feeder: where it is along the feed path, which
// sensors it covers, and how the feeder motor's phase patterns move it, with
// slip and backlash. Positions are in units of 1/2700 inch along the path,
// growing inward from the entry at 0.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace pelorin::coolemu {

struct PanoFilm;

struct Strip {
  double ScanLine = 3000;  // position of the sensor line
  double Length = 24794;
  double Lead = 0;  // leading edge; the strip covers Lead - Length .. Lead
  bool In = false;
  std::shared_ptr<const PanoFilm> Film;  // null: the built-in strip
  double Slip = 0;                       // factor on every move; 0 = none
  double Backlash = 0;                   // play taken up after a reversal
  int64_t Moves = 0;
  std::vector<uint8_t> Phases;  // empty: the patterns 09 05 06 0A
  double PhaseUnits = 0;        // units per table step with Phases
  int64_t dir = 0;              // -1 outward, +1 inward, 0 none yet
  int64_t lastDir = 0;
  double slack = 0;
  uint8_t phase = 0;

  void Insert();
  bool Covered(double p) const;
  // Distance from the leading edge seen by LS-2000 sensor line `line`, or -1.
  double FilmPos(int64_t line) const;
  double AN4() const { return ScanLine - 1012; }
  double AN7() const { return ScanLine + 600; }
  bool Perforation() const;
  void Tick(uint8_t bits);
};

Strip NewStrip();

// The strip feeder's sensors as the A/D converter reads them (LS-2000 and
// LS-40 family): channel 4 the perforation sensor (900 on film base),
// channel 5 the entry (900 when the strip covers position 0), channel 7
// the sensor past the scan line (900 when covered); 300 otherwise.
uint16_t StripADC(const Strip& s, int channel);

}  // namespace pelorin::coolemu
