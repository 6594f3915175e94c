// One opened Coolscan, and the command layer every scanner operation goes
// through: exec (one command, sense classified), ready (the ready wait), cmd
// (ready wait, command, recovery) and vendor (announce and execute a vendor
// operation).
//
// A Scanner is not safe for concurrent use: one command is in flight at a
// time and no field is locked; the scanner session holds its device lock
// around every call. The Log callback runs on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/context.h"
#include "coolscan/commands.h"
#include "coolscan/device.h"
#include "coolscan/model.h"
#include "coolscan/sense.h"


namespace pelorin::imgproc {
struct RGB;
}

namespace pelorin::coolscan {

// The scanner's frame table as read with READ(10) data type 0x8F, raw bytes.
using frameTable = std::vector<uint8_t>;

// "not a supported Nikon Coolscan": INQUIRY named another device.
extern const base::Error errNotCoolscan;
// "inquiry page c1: short": the limits page is shorter than 84 bytes.
extern const base::Error errShortC1;
// "service commands aren't known for this scanner model".
extern const base::Error errNoService;

// One scan request. Positions and sizes are device units, exposures counts
// of 10 ns.
struct Request {
  int DPI = 0;                          // below 1: the highest resolution
  int Frame = 0;                        // from 1; below 1: Window gives the rectangle
  std::array<uint32_t, 4> Window{};     // x, y, width, height (when Frame < 1)
  int Offset = 0;                       // added along the strip to the frame's start
  bool IR = false;                      // scan infrared as well
  int Samples = 0;                      // samples per line to average (1..16)
  bool ForceMultiSample = false;        // use Samples even without multi-read
  int Height = 0;                       // 0 or at least one frame: the whole frame
  std::array<uint32_t, 2> Across{};     // start and width across the strip; width 0: full
  std::array<uint32_t, 3> Exposure{};   // red, green, blue; 0: the default
  std::function<void(double)> Progress; // fraction done, 0..1; may be empty
};

// A raw scan: the scanner's samples as delivered, not scaled up.
struct Image {
  int W = 0, H = 0;
  int Bits = 0;  // significant bits per sample (8..16)
  int DPI = 0;   // horizontal resolution of the pixels
  std::vector<uint16_t> Pix;  // red, green, blue interleaved, row by row: 3*W*H
  std::vector<uint16_t> IR;   // W*H infrared samples, or empty
  std::array<uint32_t, 3> Exposure{};  // applied red/green/blue exposures, 10 ns units (0: unknown)
  int Focus = 0;                       // focus position of the scan when known

  // The raw scanner TIFF of the scan, samples widened to 16 bits by bit
  // replication. Throws when Bits lies outside 8..16 or the writer fails.
  std::string TIFF(const std::string& make, const std::string& model) const;
  // The linear picture: samples / (2^Bits - 1), infrared likewise.
  std::shared_ptr<imgproc::RGB> RGB() const;
};

// Motor positions from GET PARAMETER replies, in device steps.
struct Positions {
  int ScanMotor = 0;
  int ScanHome = 0;
  int Focus = 0;
  int Frame = 0;     // whole units
  int FrameSub = 0;  // sub-unit part, 0..63
  int HomeOffset = 0;
  bool operator==(const Positions&) const = default;
  static const base::json::Record<Positions>& JSONRecord();
};

// One channel of the calibration readout.
struct ChannelCal {
  int White = 0;
  uint32_t Exposure = 0;  // 10 ns units
  double GainMin = 0, GainMax = 0, GainMean = 0;
  double Streak = 0;  // percent
  int Weak = 0;
  double BlackAvg = 0;
  std::array<int, 2> DA{};
  int Gain = 0;
  static const base::json::Record<ChannelCal>& JSONRecord();
};

// The scanner's calibration in one JSON-ready summary.
struct CalReadout {
  int Pixels = 0;
  std::array<ChannelCal, 4> Channels{};  // red, green, blue, infrared
  std::array<float, 2> GainFactors{};
  coolscan::Positions Positions;
  std::string Sensor;     // LS-40 ED: film sensor and input state
  std::string LastError;  // LS-40 ED: the last error the scanner recorded
  std::vector<std::string> Errors;  // one line per item that could not be read
  static const base::json::Record<CalReadout>& JSONRecord();
};

// The statistics of a shading array (shadingStats).
struct ShadingStats {
  int Weak = 0;
  double Min = 0, Max = 0, Mean = 0;
  double Streak = 0;
};

// The gain a flat-field word stands for: (4095 + v) / 4095.
double ShadingGain(int16_t v);
// Statistics of the gains of a shading array: extremes, mean, pixels that
// stand out from their 8 neighbours (weak) and the streak measure in percent.
ShadingStats shadingStats(std::span<const int16_t> words);
// Big-endian 16-bit words of bytes (an odd trailing byte is dropped), and back.
std::vector<int16_t> words(std::span<const uint8_t> b);
std::vector<uint8_t> wordBytes(std::span<const int16_t> w);

// The start of a model's black-level arrays in scanner memory (four
// channels of 0x2000 bytes, 16-bit words high byte first); 0 when the model
// has none.
uint32_t blackBase(Model m);

// One readable memory range of a model.
struct region {
  std::string Name;
  uint32_t Start = 0;
  uint32_t Len = 0;
};
// The readable (and writable) memory ranges of a model, in address order;
// empty for a model without service memory access.
const std::vector<region>& memoryRegions(Model m);

// One record of the LS-40's flash operations log.
struct LogRecord {
  int Seq = 0;
  int Scans = 0;
  int B = 0;
  int APS = 0;
  int D = 0;
  int E = 0;
  std::string Adapter;
  std::optional<Sense> Error;  // absent when the record holds no error
  std::string ErrorMsg;
  std::vector<uint8_t> Extra;  // 9 raw bytes
  static const base::json::Record<LogRecord>& JSONRecord();
};
// The records of a flash operations log (32-byte slots framed by 0xAA ...
// 0x55), ordered by Seq. Any bytes are accepted; slots that are not records
// are skipped.
std::vector<LogRecord> DecodeFlashLog(std::span<const uint8_t> log);

// The LS-40's flash pages as FlashPages reads them.
struct FlashDump {
  std::vector<uint8_t> Log;   // operations log, 131072 bytes
  std::vector<uint8_t> Unit;  // unit page, 32767 bytes
  std::vector<uint8_t> Cal;   // calibration page, 48 bytes
};

// A SET WINDOW parameter set of one scan.
struct window {
  int resX = 0, resY = 0;  // dpi
  uint32_t x = 0, y = 0, w = 0, h = 0;
  int bits = 0;
  int samples = 0;
  uint8_t kind = 1;
  std::array<uint32_t, 3> exposure{};
};

// The geometry of a scan (scan steps 1 to 4).
struct scanGeometry {
  int s = 1, t = 1;  // horizontal and vertical steps
  uint32_t x = 0, y = 0, w = 0, h = 0;
  int64_t W = 0, H = 0, L = 0;  // pixels, lines, lines asked of the scanner
};

struct Shift;  // coolscan/combine.h

// Exposure limits and defaults (10 ns units: 1.2 ms, 1.2 ms, 1.0 ms for
// red, green, blue).
inline constexpr std::array<uint32_t, 3> kDefaultExposure{120000, 120000, 100000};
inline constexpr uint32_t kMinExposure = 5000;
inline constexpr uint32_t kMaxExposure = 2000000;
// An exposure limited to kMinExposure..kMaxExposure.
uint32_t clampExp(uint32_t e);
// A window coordinate computed signed: positions before the scan area's
// origin become 0 (a frame centre near the origin must not wrap around to
// about 4 G device units).
uint32_t clampUnits(int64_t v);

struct Scanner {
  std::unique_ptr<Device> dev;  // the transport, owned
  std::string Vendor;           // INQUIRY bytes 8..15, trimmed
  std::string Product;          // INQUIRY bytes 16..31, trimmed
  std::string Revision;         // INQUIRY bytes 32..35 (firmware), trimmed
  coolscan::Model Model;
  std::string Serial;  // "" when unknown
  int MaxBits = 0;     // bits per sample delivered (8..16)
  int ResXMax = 0, ResXMin = 0;  // dpi
  int ResYMax = 0, ResYMin = 0;  // dpi
  uint32_t BoundX = 0, BoundY = 0;  // scan area, device units
  int Frames = 0;                   // frames of the loaded adapter
  int FocusMin = 0, FocusMax = 0;
  bool MultiRead = false;   // several samples per line in one scan
  uint32_t FramePitch = 0;  // distance between frame starts, device units
  std::function<void(const std::string&)> Log;  // one line per command when set
  std::vector<int> frameStart;
  bool NoPlace = false;
  int LinesPerRead = 0;  // 0 or less: automatic
  frameTable savedFrames;
  std::array<uint32_t, 3> nominal{};  // the scanner's own exposures, red/green/blue
  bool nominalRead = false;
  bool initialised = false;  // the initialise operation ran once
  bool framesPlaced = false;
  bool customCal = false;

  // The clock of the ready wait's deadline and polls; the system clock
  // unless a test sets its own (which must outlive the scanner).
  base::Clock* clock = &base::SystemClock();

  // One Exec of the device, logged and classified. Returns the status; a
  // transport error, a short data-in transfer without sense ("short read
  // from scanner: %d of %d bytes") or an unabsorbed sense (SenseError) is
  // thrown (the status is then statusError).
  Status exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in);
  // Waits until the scanner is ready or in a state of the accept mask
  // (180 s deadline, 150 ms polls). Throws errNoFilm, "initialise: %w",
  // "scanner stayed busy for 3 minutes", the context's error, or the error
  // that ended the retries.
  void ready(const base::Context& ctx, Status accept);
  // Ready wait (except for TEST UNIT READY, INQUIRY, RESERVE, RELEASE and
  // ABORT), the command, and recovery from unit attentions and from the
  // aborted-command answer 0B/08.
  Status cmd(const base::Context& ctx, std::span<const uint8_t> cdb, std::span<const uint8_t> out,
             std::span<uint8_t> in, Status accept);
  // SET OPERATION op with the parameter bytes, then EXECUTE.
  void vendor(const base::Context& ctx, uint8_t op, std::span<const uint8_t> params, Status accept);
  // Forgets the session state that a reset or an adapter change
  // invalidates. The nominal exposures themselves stay.
  void unitAttention();

  // ---- Open and basic operations ----

  // Identifies the device, reads its limits, sets the base resolution,
  // reserves it and learns its serial. On success the scanner owns device
  // (device is left empty); on failure device stays the caller's. clock
  // must outlive the scanner.
  static Scanner Open(std::unique_ptr<Device>& device, base::Clock& clock = base::SystemClock());
  // Re-reads the limits (pages C1 and D1), once more after a ready wait when
  // page C1 came back short.
  void inquire();
  // RELEASE UNIT (outcome ignored), then the device's Close.
  void Close();
  std::string Transport() const;
  bool HasFilm(const base::Context& ctx);
  // Waits until the scanner is steadily ready with film: two ready checks
  // 1 s apart; errNoFilm after 15 s without film.
  void Ready(const base::Context& ctx);
  int Focus(const base::Context& ctx);
  int AutoFocus(const base::Context& ctx, uint32_t x, uint32_t y);
  void SetFocus(const base::Context& ctx, int position);
  void Eject(const base::Context& ctx);
  void Load(const base::Context& ctx);
  void Reset(const base::Context& ctx);
  void Refresh();
  std::vector<int> Resolutions() const;
  bool MultiSample() const { return MultiRead; }
  bool SubLineCapable() const;
  bool CustomCalibration() const { return customCal; }
  // The key that names per-unit files: the model name without blanks, then
  // "-sn" and the serial (only [A-Za-z0-9._-] kept) when there is one.
  std::string UnitTag() const;
  std::string readSerial(const base::Context& ctx);

  // ---- Service memory, flash and diagnostics ----

  std::vector<uint8_t> readBuffer(const base::Context& ctx, uint8_t mode, uint8_t id, uint32_t offset,
                                  uint32_t length);
  std::vector<uint8_t> ReadMemory(const base::Context& ctx, uint32_t address, uint32_t length);
  void WriteMemory(const base::Context& ctx, uint32_t address, std::span<const uint8_t> data);
  std::vector<uint8_t> MotorTable(const base::Context& ctx);
  // Reads the log, unit and calibration pages in that order into out; on
  // failure out keeps what was read before.
  void FlashPages(const base::Context& ctx, FlashDump& out);
  std::vector<uint8_t> Param(const base::Context& ctx, uint8_t code);
  coolscan::Positions ReadPositions(const base::Context& ctx);
  std::vector<uint8_t> page(const base::Context& ctx, uint8_t code);
  std::vector<uint8_t> DiagPage(const base::Context& ctx, uint8_t pg);
  std::vector<uint8_t> LiveWindow(const base::Context& ctx, uint8_t id);

  // ---- Data transfers, shading, black levels and calibration readout ----

  std::vector<uint8_t> readData(const base::Context& ctx, uint8_t type, uint8_t qual, uint32_t n);
  void sendData(const base::Context& ctx, uint8_t type, uint8_t qual, std::span<const uint8_t> payload);
  void dataCmd(const base::Context& ctx, std::span<const uint8_t> cdb, std::span<const uint8_t> out,
               std::span<uint8_t> in);
  int ShadingPixels(const base::Context& ctx);
  std::vector<int16_t> Shading(const base::Context& ctx, int c, int n);
  void SetShading(const base::Context& ctx, int c, std::span<const int16_t> w);
  std::vector<int16_t> Black(const base::Context& ctx, int c, int n);
  void SetBlack(const base::Context& ctx, int c, std::span<const int16_t> w);
  CalReadout ReadCalibration(const base::Context& ctx);

  // ---- Scan windows, scanning and the scan image ----

  Image Scan(const base::Context& ctx, const Request& req);
  Image scan(const base::Context& ctx, const Request& req);
  std::array<uint32_t, 4> frameRect(const Request& req) const;
  std::pair<uint32_t, uint32_t> FrameCentre(const Request& req) const;
  scanGeometry geometry(const Request& req) const;
  void setBoundary(const base::Context& ctx, int offset);
  void sendLUT(const base::Context& ctx, std::span<const uint8_t> ids);
  void setWindow(const base::Context& ctx, std::span<const uint8_t> ids, const window& w);
  std::array<uint32_t, 3> exposures(const base::Context& ctx);
  void start(const base::Context& ctx, std::span<const uint8_t> ids);
  void read(const base::Context& ctx, Image& img, int k, int n, const std::function<void(double)>& progress);
  // The vendor stop (C0) without a ready wait; callers ignore its outcome.
  void Abort();
  bool byFrames() const;
  uint32_t framePitch() const;

  // ---- Frame placement and strip positions ----

  int Tile() const;
  int StripLength() const;
  std::pair<int, int> At(int position) const;
  int UnitsPerInch() const { return ResYMax; }
  int RowUnits(int dpi) const;
  Image ScanAt(const base::Context& ctx, const Request& req, int position);
  int FocusAt(const base::Context& ctx, int position);
  // (from, to, ok): (80, Tile + 80, true) when windowed.
  std::tuple<int, int, bool> FrameWindow() const;
  Image ScanFrameWindow(const base::Context& ctx, const Request& req, int frame, int offset, int height);
  std::vector<int> FrameStarts() const;
  void SetFrameStarts(const std::vector<int>& starts);
  void RestoreFrames(const base::Context& ctx);
  bool Placeable() const;
  bool windowed() const;
  double perfUnits() const;
  double stepUnits() const;
  int placePerfs() const;
  frameTable readFrameTable(const base::Context& ctx);
  void writeFrameTable(const base::Context& ctx, std::span<const uint8_t> table);
  std::pair<int, int> placeSteps(int position) const;
  void place(const base::Context& ctx, int position);
  Image scanPlaced(const base::Context& ctx, int position, const Request& req);

  // ---- Several passes and sub-line super-resolution (combine.h) ----

  // passes scans of the request registered against the first and averaged,
  // with their shifts; below 2 one Scan and no shifts. Throws "pass %d of
  // %d: %w".
  std::pair<Image, std::vector<Shift>> ScanPasses(const base::Context& ctx, int passes, const Request& req);
  // Two scans of the request, the second with the scan motor offset by two
  // coil phases (about half a line), interleaved into twice the resolution.
  // The motor is always put back once it was offset.
  Image SubLine(const base::Context& ctx, const std::function<Image(const Request&)>& scan, const Request& req);
  // Polls the carriage position and coil byte until 30 readings in a row
  // agree (100 ms apart, at most 1200 polls); the position.
  uint16_t carriageParked(const base::Context& ctx);
  // Moves the coil pattern by steps phases in direction (+1 or -1), in RAM.
  void pokeCoils(const base::Context& ctx, int steps, int direction);
  // The vendor carriage move to position, then a ready wait.
  void moveCarriage(const base::Context& ctx, uint32_t position);
  // Takes the motor offset out and brings the carriage back to position,
  // under a 120 s context of its own.
  void undoSubLine(uint16_t position);
};

}  // namespace pelorin::coolscan
