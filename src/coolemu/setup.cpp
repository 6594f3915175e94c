// The board set-ups and the board's own per-slice work: film and adapter
// settings, the strip feeder's insertion and ejection rules, the LS-2000's
// scan-motor tracking and the scene and blur functions through which the
// front ends see the film.
#include "coolemu/setup.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "coolemu/asic.h"
#include "coolemu/asic40.h"
#include "coolemu/film.h"
#include "coolemu/fsc.h"
#include "coolemu/fw1394.h"
#include "coolemu/isp1581.h"
#include "coolemu/usb40.h"

namespace pelorin::coolemu {

namespace {

constexpr size_t KiB = 1024;
// 2700 / 2900 dpi, and 2900 / 4000 dpi.
constexpr double k = 27.0 / 29.0;
constexpr double k4000 = 0.725;

// The LS-2000 reads its scan motor's 16 patterns from the flash here.
constexpr uint32_t kLS2000ScanTable = 0x2AECE;
// Firmware RAM bytes that the set-ups watch (meaning unknown beyond the
// values used): the LS-2000 strip feeder's state and the USB-ready flag.
constexpr uint32_t kLS2000StripA = 0x4009CA, kLS2000StripB = 0x406237;
constexpr uint32_t kUSBReady = 0x400086, kUSBReadyLS5000 = 0xFFE08A;

Board& board(void* u) { return *static_cast<Board*>(u); }

bool contains(std::span<const uint8_t> hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Flash image, sector table and unlock addresses of the later boards.
const std::vector<uint32_t> kSectors512 = {0,       0x4000,  0x6000,  0x8000,  0x10000, 0x20000,
                                           0x30000, 0x40000, 0x50000, 0x60000, 0x70000};

// A scanIdx of -1 means that no phase is known yet, so the first pattern given to scanPhase sets
// the reference without moving the carriage.
std::unique_ptr<Board> newBoard(std::vector<uint8_t> image, std::vector<uint32_t> sectors) {
  auto b = std::make_unique<Board>();
  b->scanIdx = -1;
  b->Flash = Flash(std::move(image), std::move(sectors));
  return b;
}

// Maps a chip's registers into the board's address space. The chip travels as a void pointer and
// the two lambdas cast it back to T. The board's device entry does not own it; the set-ups pass
// chips that the board itself holds.
template <class T>
void addChip(Board& b, const char* name, uint32_t start, uint32_t end, T* chip) {
  b.addDev(device{start, end, name, [](void* c, uint32_t a) { return static_cast<T*>(c)->read(a); },
                  [](void* c, uint32_t a, uint8_t v) { static_cast<T*>(c)->write(a, v); }, chip});
}

// The interrupt lines of the host-interface chips.
template <int line>
void irqLine(void* u, bool level) {
  Board& b = board(u);
  // The set-ups add the host-interface chips before useChip, so a line may change while the board
  // has no CPU yet; such a change is dropped.
  if (b.Chip) b.Chip->SetIRQ(line, level);
}

// The text is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
void boardLog(void* u, const std::string& text) { board(u).note("%s", text); }

// ---- LS-2000 ----

double ls2000Scene(void* u, int c, double x, double y) {
  Board& b = board(u);
  if (b.Adapter == 1) {
    const double p = b.Strip.FilmPos(int64_t(y));
    // A negative position means that no film lies over the sensor at this line: the open light
    // path.
    if (p < 0) return 1.0;
    // Strip.Film is addressed in millimetres across, measured from pixel 1333 at 2700 dpi: pixel
    // 4033 gives 25.4. StripScene below takes the pixel itself.
    if (b.Strip.Film) return b.Strip.Film->At(c, (x - 1333) * 25.4 / 2700, p);
    return StripScene(c, x, p);
  }
  if (b.HasFilm()) return SlideScene(c, x, y);
  return 1.0;
}

double ls2000Blur(void* u) {
  Board& b = board(u);
  const auto it = b.Motors.find("focus");
  if (it == b.Motors.end()) return 0;
  // The image is sharp 166 steps from the home point, and 12 steps away from there give a blur of
  // 1. Until the home point is known FromHome is 0, which gives a blur of about 13.8.
  return std::abs(double(it->second.FromHome() - 166)) / 12;
}

uint16_t ls2000ADC(void* u, int channel) {
  Board& b = board(u);
  if (b.Adapter == 1) return StripADC(b.Strip, channel);
  return channel >= 4 && b.HasFilm() ? 900 : 300;
}

void ls2000PortOut(void* u, int port, uint8_t v) {
  if (port == 11) board(u).Motors["focus"].Phase(v);
}

void ls2000TPCStep(void* u, int channel, int port, uint8_t v) {
  Board& b = board(u);
  // The feeder's coil pattern is in the upper four pins of port 11, so it is shifted down to the
  // low bits for Strip.Tick.
  if (port == 11 && channel == 2 && b.Adapter == 1) b.Strip.Tick(uint8_t(v >> 4));
  if (port == 10) b.scanPhase(v);
}

uint8_t ls2000PortIn(void* u, int port) {
  Board& b = board(u);
  switch (port) {
    case 4: return b.Adapter == 2 || b.Adapter == 3 ? 0xFB : 0xFF;
    case 7: return b.Motors["focus"].AtHome() ? 0xFE : 0xFF;
    // The sensors pull their bits low, so the conditions combine by AND: adapter 1 with the
    // carriage at 0 gives 0xDF & 0xF7 = 0xD7.
    case 12: {
      uint8_t v = b.scanPos <= 0 ? 0xDF : 0xFF;  // carriage home sensor
      if (b.Adapter == 0) v &= 0x7F;
      if (b.Adapter == 1 || b.Adapter == 3) v &= 0xF7;
      return v;
    }
    default: return 0xFF;
  }
}

void ls2000Unknown(void* u, bool write, uint32_t addr, uint8_t v) {
  Board& b = board(u);
  if (write) {
    b.note("chip write %06x = %02x", addr, v);
  } else {
    b.note("chip read  %06x", addr);
  }
}

// ---- the LS-40 family's scenes ----

double ls40Scene(void* u, int c, double x, double y) {
  Board& b = board(u);
  if (b.Adapter == 1) return b.ls40Strip(c, x, y);
  if (b.HasFilm()) return LS40SlideAt(c, x, y);
  return 1.0;
}

// The LS-4000 and LS-50 see the same film through a 4000-dpi sensor.
double ls4000Scene(void* u, int c, double x, double y) { return ls40Scene(u, c, k4000 * x, k4000 * y); }

double ls40Blur(void* u) {
  Board& b = board(u);
  // Sharp at Pos -60; at Pos 60 the blur is 120 / 12 = 10.
  return b.LS40Focus ? std::abs(double(b.LS40Focus->Pos + 60)) / 12 : 0;
}

// Common part of the later boards: flash, RAM, the ASIC40 window, the
// front end with its register preset.
std::unique_ptr<Board> laterBoard(std::vector<uint8_t> image, std::string model, size_t ram1, size_t ram2,
                                  size_t ram3) {
  auto b = newBoard(std::move(image), kSectors512);
  b->Flash.unlockA = 0xAAAA;
  b->Flash.unlockB = 0x5555;
  b->Model = std::move(model);
  b->addRAM(ram1, 0x400000);
  b->addRAM(ram2, 0x800000);
  b->addRAM(ram3, 0xC00000);
  b->ASIC40 = std::make_unique<ASIC40>(*b);
  b->ASIC40->r[0x41] = 2;
  b->ASIC40->User = b.get();
  addChip(*b, "asic", 0x200000, 0x2004FF, b->ASIC40.get());
  return b;
}

void addFW(Board& b) {
  b.FW = std::make_unique<FW1394>(b);
  addChip(b, "fw1394", 0x600000, 0x6000FF, b.FW.get());
  b.FW->User = &b;
  b.FW->irq = irqLine<4>;
}

// Uses the same address window as addFW, so a set-up calls one or the other. The interrupt line
// differs because the LS-5000 has its own CPU type and firmware.
void addISP(Board& b, bool ls5000) {
  b.ISP = std::make_unique<ISP1581>(b);
  addChip(b, "isp1581", 0x600000, 0x6000FF, b.ISP.get());
  b.ISP->User = &b;
  b.ISP->irq = ls5000 ? irqLine<5> : irqLine<4>;
}

// User must be the board, since the pin and sensor callbacks cast it back with board(). Callbacks
// on the chip can be set only after this call.
void useChip(Board& b, std::unique_ptr<h8::Chip> chip) {
  b.Chip = std::move(chip);
  b.Chip->User = &b;
}

}  // namespace

// ---- board operations ----

uint64_t Board::cycles() const { return Chip ? Chip->CPU.Cycles : 0; }

// FilmAt is a time in CPU cycles at which the film arrives. Codes other than 1 and 4 store 0,
// which means no film until SetFilm is called. Reload lets the strip feeder offer a new strip
// after an ejection.
void Board::SetAdapter(int64_t code) {
  Adapter = code;
  FilmAt = code == 1 ? 160000000 : code == 4 ? 128000000 : 0;
  Reload = true;
}

// Taking film away is not used by the system: it ends the film's presence.
void Board::SetFilm(bool present) {
  if (!present) {
    FilmAt = 0;
    return;
  }
  const uint64_t now = cycles();
  // 0 is reserved for no film, so a call before the first cycle stores 1 instead.
  FilmAt = now == 0 ? 1 : now;
}

bool Board::HasFilm() const { return Adapter != 0 && FilmAt != 0 && cycles() >= FilmAt; }

void Board::InsertHolder() {
  LS8000Holder = true;
  // Remembers where m2 stood at insertion; a board without m2 uses 0.
  ls8000HolderAt = LS8000M2 ? LS8000M2->Pos : 0;
}

void Board::Tick() {
  const uint64_t now = cycles();
  if (HolderAt != 0 && now >= HolderAt) {
    // Cleared first, so that one setting of HolderAt inserts the holder once.
    HolderAt = 0;
    InsertHolder();
  }
  if (ISP) ISP->tick();
  if (FW) FW->tick();
  // The LS-2000 has no ASIC40, so this test separates the later boards from it. Its strip rules
  // run only with adapter 1; ls40Tick makes the same check itself.
  if (ASIC40) {
    ls40Tick();
  } else if (Adapter == 1) {
    ls2000StripRules();
  }
}

void Board::ls2000StripRules() {
  const uint8_t a = Read8(kLS2000StripA), b = Read8(kLS2000StripB);
  const uint64_t now = cycles();
  // A strip goes in when its time has come and the firmware's two state bytes read 3 and 0.
  // Clearing FilmAt makes this happen once; until the state fits, the strip keeps waiting.
  if (FilmAt != 0 && !Strip.In && now >= FilmAt && a == 3 && b == 0) {
    Strip.Insert();
    FilmAt = 0;
  }
  // The strip is gone once the state bytes read 2 and 0 and its leading end is short of the scan
  // line.
  if (Strip.In && a == 2 && b == 0 && Strip.Lead < Strip.ScanLine) Strip.In = false;
  // Acts on the change from in to out: the next strip comes four emulated seconds later.
  // stripWasIn has to be updated after this test, or the change would not be seen.
  if (stripWasIn && !Strip.In && Reload && FilmAt == 0) FilmAt = now + uint64_t(4.0 * double(Chip ? Chip->ClockHz : 0));
  stripWasIn = Strip.In;
}

void Board::ls40Tick() {
  if (Adapter != 1) return;
  const uint64_t now = cycles();
  if (FilmAt != 0 && !Strip.In && now >= FilmAt) {
    Strip.Insert();
    FilmAt = 0;
  }
  // Notes the time of the feeder's latest movement, from which the idle time below is measured.
  if (Strip.Moves != stripMoves) {
    stripMoves = Strip.Moves;
    stripMovedAt = now;
  }
  const uint64_t idle = 3 * (Chip ? Chip->ClockHz : 0);
  // These boards judge ejection by motion, not by firmware bytes: the last movement ran backwards,
  // the leading end is short of the scan line, and the feeder has rested for more than three
  // emulated seconds.
  if (Strip.In && now - stripMovedAt > idle && Strip.dir < 0 && Strip.Lead < Strip.ScanLine) Strip.In = false;
  if (stripWasIn && !Strip.In && Reload && FilmAt == 0) FilmAt = now + uint64_t(4.0 * double(Chip ? Chip->ClockHz : 0));
  stripWasIn = Strip.In;
}

// Looks the pattern up in the motor's 16-entry table and moves scanPos by the shorter way round
// from the last index. Going forward in the table lowers scanPos. The first pattern, or the first
// after all coils were off, only sets scanIdx.
void Board::scanPhase(uint8_t pattern) {
  // The table: the LS-2000 reads its flash live; the others set their own.
  uint8_t table[16];
  if (scanTableFlash) {
    for (uint32_t i = 0; i < 16; i++) table[i] = Flash.read(kLS2000ScanTable + i);
  } else {
    // Missing entries become 0xFF, which cannot match because p is masked to six bits.
    for (size_t i = 0; i < 16; i++) table[i] = i < scanTable.size() ? scanTable[i] : 0xFF;
  }
  const uint8_t p = pattern & 0x3F;
  int64_t i = -1;
  for (int64_t j = 0; j < 16; j++) {
    if (table[j] == p) {
      i = j;
      break;
    }
  }
  if (i < 0) {
    // All coils off loses the phase without a fault.
    if (p != 0) MotorFaults.push_back(base::Sprintf("scan motor: pattern %#x is not a phase of the motor", p));
    scanIdx = -1;
    return;
  }
  Stepper& scan = Motors["scan"];
  if (scanIdx >= 0) {
    // From index 15 to 1 this gives 2; from 1 to 15 it gives 14, folded to -2 on the next line.
    int64_t d = (i - scanIdx + 16) % 16;
    if (d > 8) d -= 16;
    // A jump of more than two is recorded as a fault, yet the carriage still follows it, so
    // position and phase stay together.
    if (d < -2 || d > 2) {
      MotorFaults.push_back(base::Sprintf("scan motor: phase jumped %d micro-steps (%#x after %#x)", d, p,
                                          table[scanIdx]));
    }
    scanPos -= d;
    // With scanMax at 0 or below, the position has no limits.
    if (scanMax > 0) scanPos = std::clamp(scanPos, scanMin, scanMax);
    if (d != 0) scan.Steps++;
  }
  scanIdx = i;
  // This Stepper only mirrors scanPos and the step count; its own Phase and learned cycle are not
  // used here.
  scan.Pos = scanPos;
}

bool Board::usbReady() {
  // The LS-5000's flag is read through the CPU chip's Read8, not the board's, so without a Chip it
  // is not ready.
  if (Model == "LS-5000") return Chip && Chip->Read8(kUSBReadyLS5000) == 1;
  return Read8(kUSBReady) == 1;
}

double Board::ls40Strip(int c, double x, double y) const {
  const double d = y - 2198;
  if (std::abs(d) > 5000 || !Strip.In) return 1.0;
  const double q = d * k + Strip.ScanLine;
  if (!Strip.Covered(q)) return 1.0;
  // Both calls measure along the film back from its leading end. Across it, Strip.Film wants
  // millimetres from pixel 1459 at 2900 dpi, while StripScene wants 2700-dpi pixels, hence x * k.
  if (Strip.Film) return Strip.Film->At(c, (x - 1459) * 25.4 / 2900, Strip.Lead - q);
  return StripScene(c, x * k, Strip.Lead - q);
}

double LS40SlideAt(int c, double x, double y) { return SlideScene(c, x * k, (y + 2146) * k + 1221); }

// ---- set-ups ----

std::unique_ptr<Board> NewLS2000(std::span<const uint8_t> image) {
  if (image.size() != 256 * KiB) throw base::Error("LS-2000 flash image must be 256 KB");
  auto bp = newBoard(std::vector<uint8_t>(image.begin(), image.end()),
                     {0, 0x4000, 0x6000, 0x8000, 0x10000, 0x20000, 0x30000});
  Board& b = *bp;
  b.addRAM(32 * KiB, 0x400000);
  b.addRAM(32 * KiB, 0x600000);
  b.addRAM(96 * KiB, 0xA00000);
  b.addRAM(32 * KiB, 0xB00000);
  b.addRAM(32 * KiB, 0xB80000);
  b.ASIC = std::make_unique<coolemu::ASIC>(b);
  b.ASIC->User = &b;
  b.ASIC->Scene = ls2000Scene;
  b.ASIC->Blur = ls2000Blur;
  b.FSC = std::make_unique<coolemu::FSC>();
  b.FSC->User = &b;
  b.FSC->log = boardLog;
  b.FSC->DMA = [](void* u, bool fromMemory) -> std::pair<uint8_t, bool> {
    // Only transfers out of memory take their bytes from the front end; the other direction gets
    // none.
    if (!fromMemory) return {0, false};
    return board(u).ASIC->Next();
  };
  b.FSC->irq = irqLine<5>;
  addChip(b, "asic", 0x200000, 0x2001FF, b.ASIC.get());
  addChip(b, "scsi", 0x800000, 0x80FFFF, b.FSC.get());
  b.addDev(device{0xC00000, 0xC0000F, "dac", [](void*, uint32_t) -> uint8_t { return 0xFF; },
                  [](void* c, uint32_t, uint8_t v) { static_cast<coolemu::ASIC*>(c)->writeDAC(v); }, b.ASIC.get()});
  useChip(b, h8::NewChip(&b));
  b.Adapter = 4;
  b.FilmAt = 128000000;
  Stepper focus;
  focus.Name = "focus";
  // The home point is fixed the first time the focus is 120 steps from its power-on position, on
  // whichever side that happens.
  focus.HomeAfter = 120;
  b.Motors["focus"] = focus;
  Stepper scan;
  scan.Name = "scan";
  b.Motors["scan"] = scan;
  b.Strip = NewStrip();
  b.scanPos = 1500;
  b.scanIdx = -1;
  b.scanTableFlash = true;
  b.Chip->ADC = ls2000ADC;
  b.Chip->PortOut = ls2000PortOut;
  b.Chip->TPCStep = ls2000TPCStep;
  b.Chip->PortIn = ls2000PortIn;
  b.Chip->Unknown = ls2000Unknown;
  return bp;
}

std::unique_ptr<Board> NewLS40(std::span<const uint8_t> update, std::span<const uint8_t> boot) {
  // The upper limit is the room above the boot sector: 0x10000 + 0x70000 is exactly 512 KB, so the
  // copy below cannot run past the image.
  if (update.size() < 4096 || update.size() > 0x70000) {
    throw base::Error("LS-40 update image looks wrong (expected the ~243 KB PT17035 file)");
  }
  if (boot.size() < 64 * KiB) throw base::Error("need a full LS-50 flash dump to borrow its boot sector");
  // 0xFF is what erased flash reads, so the space after the update looks blank to the firmware.
  std::vector<uint8_t> image(512 * KiB, 0xFF);
  std::copy_n(boot.begin(), 64 * KiB, image.begin());
  std::copy(update.begin(), update.end(), image.begin() + 0x10000);
  // These two bytes lie in the borrowed boot area, so they have to be cleared after the copy.
  image[0x4000] = 0;
  image[0x4001] = 0;
  auto bp = laterBoard(std::move(image), "LS-40", 128 * KiB, 256 * KiB, 64 * KiB);
  Board& b = *bp;
  b.ASIC40->Scene = ls40Scene;
  b.ASIC40->Blur = ls40Blur;
  b.USB = std::make_unique<USB40>(b);
  addChip(b, "usb", 0x700000, 0x7000FF, b.USB.get());
  b.addDev(device{0xDC0000, 0xDC00FF, "io_dc",
                  [](void* u, uint32_t a) -> uint8_t {
                    board(u).note("io_dc read %06x (pc %06x)", a, board(u).pc());
                    return 0;
                  },
                  [](void* u, uint32_t a, uint8_t) { board(u).note("io_dc write %06x (pc %06x)", a, board(u).pc()); },
                  &b});
  useChip(b, h8::NewChip(&b));
  b.USB->User = &b;
  b.USB->irq = irqLine<5>;
  b.ls40Mech();
  return bp;
}

std::unique_ptr<Board> NewLS4000(std::span<const uint8_t> dump) {
  if (dump.size() != 512 * KiB) throw base::Error("LS-4000 flash dump should be 512 KB");
  auto bp = laterBoard(std::vector<uint8_t>(dump.begin(), dump.end()), "LS-4000", 128 * KiB, 256 * KiB, 64 * KiB);
  Board& b = *bp;
  b.ASIC40->FineStep = 0.75;
  b.ASIC40->Scene = ls4000Scene;
  b.ASIC40->Blur = ls40Blur;
  addFW(b);
  useChip(b, h8::NewChip(&b));
  b.ls40Mech();
  // Set after ls40Mech, so that this start position holds over one set there.
  b.scanPos = 18627;
  return bp;
}

std::unique_ptr<Board> NewLS50(std::span<const uint8_t> dump) {
  if (dump.size() != 512 * KiB) throw base::Error("LS-50 flash dump should be 512 KB (MBM29F400)");
  // A dump with both names counts as an LS-50, and so does one with neither.
  const bool ls5000 = contains(dump, "LS-5000 ED") && !contains(dump, "LS-50 ED ");
  auto bp = laterBoard(std::vector<uint8_t>(dump.begin(), dump.end()), ls5000 ? "LS-5000" : "LS-50", 128 * KiB,
                       256 * KiB, ls5000 ? 256 * KiB : 64 * KiB);
  Board& b = *bp;
  b.ASIC40->FineStep = 0.75;
  b.ASIC40->Scene = ls4000Scene;
  b.ASIC40->Blur = ls40Blur;
  addISP(b, ls5000);
  useChip(b, ls5000 ? h8::NewChipS(&b, h8::H8S2633) : h8::NewChip(&b));
  if (ls5000) {
    b.ls5000Mech();
  } else {
    b.ls40Mech();
    b.scanPos = 18627;
  }
  return bp;
}

std::unique_ptr<Board> NewLS8000(std::span<const uint8_t> dump) {
  if (dump.size() != 512 * KiB) throw base::Error("LS-8000/9000 flash dump should be 512 KB");
  std::vector<uint8_t> image(dump.begin(), dump.end());
  // A dump read from the 16-bit flash in the other byte order: swapped once.
  if (!contains(image, "Nikon   LS-")) {
    for (size_t i = 0; i + 1 < image.size(); i += 2) std::swap(image[i], image[i + 1]);
  }
  // The model is searched for after the swap, because in the other byte order its name cannot be
  // found.
  std::string model;
  if (contains(image, "LS-8000 ED")) {
    model = "LS-8000";
  } else if (contains(image, "LS-9000 ED")) {
    model = "LS-9000";
  } else {
    throw base::Error("not an LS-8000/9000 flash dump");
  }
  auto bp = laterBoard(std::move(image), model, 512 * KiB, 2048 * KiB, 256 * KiB);
  Board& b = *bp;
  b.Flash.word16 = true;
  // Replaces the 0x5555 from laterBoard, since 16-bit words lie at even addresses.
  b.Flash.unlockB = 0x5554;
  b.ASIC40->FineStep = 0.75;
  addFW(b);
  useChip(b, h8::NewChipS(&b, h8::H8S2357));
  GrayStepper focus;
  focus.Name = "focus";
  // Here home is a fixed position, unlike the LS-2000's focus: the sensor is active from Pos 60
  // upwards.
  focus.HomeAt = 60;
  b.LS40Focus = focus;
  b.Adapter = 4;
  b.ls8000Mech();
  return bp;
}

}  // namespace pelorin::coolemu
