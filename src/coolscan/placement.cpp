// Scanning anywhere along a strip. On the LS-40/50/4000 with a strip
// adapter the scanner's own frame table is rewritten so that frame 2 starts
// at the wanted position (in perforations and fine steps), and put back
// before any ordinary scan; elsewhere a position becomes a frame and an
// offset into it.
//
// The frame table (READ/SEND data type 0x8F), big-endian: bytes 0..1 the
// length field L, byte 2 the slot count, byte 3 unused, then 8 bytes per
// slot: 4 kept as read, the start in perforations (16-bit), 0, the fine
// step within the perforation.

#include <algorithm>
#include <cmath>

#include "base/bytes.h"
#include "base/format.h"
#include "base/goarith.h"
#include "coolscan/scanner.h"

namespace pelorin::coolscan {

namespace {

// Fine steps past this move a placement to the next perforation.
constexpr int kMaxFineSteps = 210;

}  // namespace

double Scanner::perfUnits() const { return unitsPerPerforation * ResYMax / 2900; }
double Scanner::stepUnits() const { return unitsPerSubStep * ResYMax / 2900; }
int Scanner::placePerfs() const { return (Frames >= 7 ? 5 : Frames - 1) * 8; }
bool Scanner::Placeable() const { return byFrames() && !NoPlace; }
bool Scanner::windowed() const { return byFrames() && NoPlace; }

int Scanner::Tile() const { return static_cast<int>(Frames <= 1 ? BoundY : std::min(BoundY, FramePitch)); }

int Scanner::StripLength() const {
  if (Frames < 2) return static_cast<int>(BoundY);
  if (!Placeable()) return (Frames - 1) * static_cast<int>(FramePitch) + Tile();
  return static_cast<int>(std::floor(perfUnits() * placePerfs())) + Tile();
}

std::pair<int, int> Scanner::At(int position) const {
  if (Frames <= 1 || FramePitch == 0) return {1, 0};
  const int64_t pitch = framePitch();
  const int64_t p = std::max(position, 0);
  const int64_t frame = std::min<int64_t>(Frames, p / pitch + 1);
  int64_t offset = p - pitch * (frame - 1);
  if (byFrames()) offset = std::min<int64_t>(offset, int64_t{31} * BoundY / 32);
  return {static_cast<int>(frame), static_cast<int>(offset)};
}

int Scanner::RowUnits(int dpi) const {
  const int s = dpi > 0 ? std::max(1, ResXMax / dpi) : 1;
  return ResXMax > 0 ? std::max(1, s * ResYMax / ResXMax) : 1;
}

std::tuple<int, int, bool> Scanner::FrameWindow() const {
  if (windowed()) return {80, Tile() + 80, true};
  return {0, 0, false};
}

Image Scanner::ScanFrameWindow(const base::Context& ctx, const Request& req, int frame, int offset, int height) {
  Request r = req;
  r.Frame = frame;
  r.Offset = offset;
  r.Height = height;
  return Scan(ctx, r);
}

std::vector<int> Scanner::FrameStarts() const {
  const int n = std::max(Frames, 1);
  std::vector<int> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)] = static_cast<size_t>(i) < frameStart.size()
                                      ? frameStart[static_cast<size_t>(i)]
                                      : static_cast<int>(int64_t{i} * framePitch());
  }
  return out;
}

void Scanner::SetFrameStarts(const std::vector<int>& starts) {
  if (static_cast<int>(starts.size()) == Frames) frameStart = starts;
}

void Scanner::RestoreFrames(const base::Context& ctx) {
  if (!framesPlaced || savedFrames.empty()) return;
  writeFrameTable(ctx, savedFrames);
  framesPlaced = false;
}

frameTable Scanner::readFrameTable(const base::Context& ctx) {
  std::vector<uint8_t> head(10);
  try {
    cmd(ctx, cdbRead(dtFrameTable, 0, 10, 0), {}, head, 0);
  } catch (const base::Error& e) {
    throw base::Errorf("read frame table: %w", e);
  }
  // A 6-byte reply header (byte 0 echoes the type), then the table.
  const uint16_t L = base::BE16(head, 6);
  if (head[0] != dtFrameTable || L < 2 || L > 322) {
    throw base::Errorf("read frame table: unexpected header % x", head);
  }
  std::vector<uint8_t> r(L + 8u);
  try {
    cmd(ctx, cdbRead(dtFrameTable, 0, L + 8u, 0), {}, r, 0);
  } catch (const base::Error& e) {
    throw base::Errorf("read frame table: %w", e);
  }
  const int s = r[8];
  if (L + 2 < 8 * s + 4 || s <= 1) throw base::Errorf("read frame table: %d slots in %d bytes", s, L + 2);
  return {r.begin() + 6, r.begin() + 6 + 8 * s + 4};
}

void Scanner::writeFrameTable(const base::Context& ctx, std::span<const uint8_t> table) {
  try {
    cmd(ctx, cdbSend(dtFrameTable, 0, static_cast<uint32_t>(table.size())), table, {}, 0);
  } catch (const base::Error& e) {
    throw base::Errorf("write frame table: %w", e);
  }
}

std::pair<int, int> Scanner::placeSteps(int position) const {
  const double p = std::max(position, 0);
  const double whole = std::floor(p / perfUnits());
  const int e = static_cast<int>(base::RoundHalfAway((p - whole * perfUnits()) / stepUnits()));
  if (e > kMaxFineSteps) return {static_cast<int>(whole) + 2, 0};
  return {static_cast<int>(whole) + 1, e};
}

void Scanner::place(const base::Context& ctx, int position) {
  if (savedFrames.empty()) savedFrames = readFrameTable(ctx);
  const auto [n, e] = placeSteps(position);
  if (n > placePerfs() + 1) throw base::Errorf("position %d is beyond the strip", position);
  frameTable t = savedFrames;
  // Slot 1 (frame 2) starts at byte 12.
  t[16] = static_cast<uint8_t>(n >> 8);
  t[17] = static_cast<uint8_t>(n);
  t[18] = 0;
  t[19] = static_cast<uint8_t>(e);
  writeFrameTable(ctx, t);
  framesPlaced = true;
}

Image Scanner::scanPlaced(const base::Context& ctx, int position, const Request& req) {
  ready(ctx, 0);
  place(ctx, position);
  Request r = req;
  r.Frame = 2;
  r.Offset = 0;
  return scan(ctx, r);
}

Image Scanner::ScanAt(const base::Context& ctx, const Request& req, int position) {
  if (Frames < 2) throw base::Error("no strip adapter");
  if (Placeable()) return scanPlaced(ctx, position, req);
  const auto [frame, offset] = At(position);
  Request r = req;
  r.Frame = frame;
  r.Offset = offset;
  return Scan(ctx, r);
}

int Scanner::FocusAt(const base::Context& ctx, int position) {
  ready(ctx, 0);
  auto [frame, offset] = At(position);
  if (Placeable()) {
    place(ctx, position);
    frame = 2;
    offset = 0;
  }
  setBoundary(ctx, offset);
  Request r;
  r.Frame = frame;
  r.Offset = offset;
  const auto [x, y] = FrameCentre(r);
  return AutoFocus(ctx, x, y);
}

}  // namespace pelorin::coolscan
