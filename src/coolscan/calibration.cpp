// Typed data transfers (READ/SEND of a data type), the shading and black
// arrays, the statistics of a shading array and the calibration readout.
//
// A READ of typed data answers a 6-byte header, which is not examined, and
// then the payload; a SEND carries the payload alone. Shading and black
// arrays are signed 16-bit words, big-endian on the wire; a shading word v
// is the gain (4095 + v) / 4095.

#include <cmath>
#include <cstring>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "coolscan/scanner.h"

namespace pelorin::coolscan {

namespace {

// The channel id of a calibration channel index (red, green, blue, infrared).
uint8_t channelId(int c) {
  // The lookup uses at(), so an index outside 0..3 throws std::out_of_range instead of reading
  // past the table; a negative c becomes a huge size_t and is caught the same way. Index 3 gives
  // id 9, not 4.
  static constexpr std::array<uint8_t, 4> ids{chRed, chGreen, chBlue, chInfrared};
  return ids.at(static_cast<size_t>(c));
}

}  // namespace

// Returns the memory address of channel 0's black array. 0 means the model has none, which Black
// turns into errNoService.
uint32_t blackBase(Model m) {
  if (m.ls40Family()) return 0x830000;
  if (m == ModelLS2000) return 0xA10000;
  return 0;
}

// The double constant keeps the division out of integer arithmetic. Words below -4095 give a
// negative gain, which shadingStats has to allow for.
double ShadingGain(int16_t v) { return (4095.0 + v) / 4095.0; }

// An odd trailing byte is dropped by the integer division. The cast reads the 16 bits as two's
// complement, so FF FE becomes -2.
std::vector<int16_t> words(std::span<const uint8_t> b) {
  std::vector<int16_t> w(b.size() / 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int16_t>(base::BE16(b, 2 * i));
  return w;
}

// Inverse of words() for whole words: -2 goes back to FF FE.
std::vector<uint8_t> wordBytes(std::span<const int16_t> w) {
  std::vector<uint8_t> b(2 * w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    b[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(w[i]) >> 8);
    b[2 * i + 1] = static_cast<uint8_t>(w[i]);
  }
  return b;
}

// Compares each pixel with the mean of its eight nearest neighbours, four on either side. Weak
// counts pixels far above that mean; Streak is the root mean square of the relative deviations, in
// percent. The four pixels at either end lack a full neighbourhood, so they count only towards
// Min, Max and Mean.
ShadingStats shadingStats(std::span<const int16_t> w) {
  ShadingStats st;
  const size_t n = w.size();
  // Leaves before w[0] is read and before the mean would divide by zero.
  if (n == 0) return st;
  std::vector<double> g(n);
  double sum = 0;
  st.Min = st.Max = ShadingGain(w[0]);
  for (size_t i = 0; i < n; ++i) {
    g[i] = ShadingGain(w[i]);
    st.Min = std::min(st.Min, g[i]);
    st.Max = std::max(st.Max, g[i]);
    sum += g[i];
  }
  st.Mean = sum / static_cast<double>(n);
  double S = 0;
  // Written as j + 4 < n because n - 4 would wrap around for arrays shorter than 4. With n = 9
  // only j = 4 is visited, with n = 8 none.
  for (size_t j = 4; j + 4 < n; ++j) {
    double m = 0;
    for (int k = -4; k <= 4; ++k) {
      if (k != 0) m += g[j + k];
    }
    m /= 8;
    // Neighbours of gain 0 or below (words of -4095 or less) give no ratio:
    // such a pixel is left out rather than dividing by zero.
    if (m <= 0) continue;
    // A gain of 2 among neighbours of gain 1 counts, since 2 > 1.5; each of those neighbours has m
    // = 9/8 and does not.
    if (g[j] > 1.5 * m) ++st.Weak;
    const double d = g[j] / m - 1;
    S += d * d;
  }
  // n - 8 is the number of pixels with a full neighbourhood, including those left out above. The
  // guard keeps the unsigned subtraction from reaching zero or wrapping around.
  if (n >= 9) st.Streak = std::sqrt(S / static_cast<double>(n - 8)) * 100;
  return st;
}

// Returns exactly n payload bytes; the header is requested and cut off here, so callers index from
// 0. Failures are rethrown with the type in hex and the qualifier in decimal, as in "read data
// 8c/9".
std::vector<uint8_t> Scanner::readData(const base::Context& ctx, uint8_t type, uint8_t qual, uint32_t n) {
  // The control byte is set only for infrared on the LS-40 itself; the LS-50 gets 0x00 although
  // ls40Family() covers it too.
  const uint8_t ctl = qual == chInfrared && Model == ModelLS40 ? 0x80 : 0x00;
  std::vector<uint8_t> r(static_cast<size_t>(n) + 6);
  try {
    // The transfer length must include the header: a 2-byte white level asks for 8 bytes.
    dataCmd(ctx, cdbRead(type, qual, n + 6, ctl), {}, r);
  } catch (const base::Error& e) {
    throw base::Errorf("read data %02x/%d: %w", type, qual, e);
  }
  return {r.begin() + 6, r.end()};
}

void Scanner::sendData(const base::Context& ctx, uint8_t type, uint8_t qual, std::span<const uint8_t> payload) {
  try {
    dataCmd(ctx, cdbSend(type, qual, static_cast<uint32_t>(payload.size())), payload, {});
  } catch (const base::Error& e) {
    throw base::Errorf("send data %02x/%d: %w", type, qual, e);
  }
}

void Scanner::dataCmd(const base::Context& ctx, std::span<const uint8_t> cdb, std::span<const uint8_t> out,
                      std::span<uint8_t> in) {
  // This ready check comes on top of the one made in cmd: the tests count two TEST UNIT READY
  // commands per read on the LS-40 and LS-50, one on the LS-2000.
  if (Model.ls40Family()) ready(ctx, statusNoFilm);
  cmd(ctx, cdb, out, in, statusNoFilm);
}

int Scanner::ShadingPixels(const base::Context& ctx) {
  const auto t = MotorTable(ctx);
  const int n = base::BE16(t, Model == ModelLS2000 ? 130 : 108);
  // Both limits are accepted. The count sizes every later array transfer, and at 4096 pixels a
  // black array takes 8192 bytes, exactly the spacing Black uses between channels.
  if (n < 1000 || n > 4096) throw base::Errorf("implausible calibrated pixel count %d", n);
  return n;
}

// n is the pixel count from ShadingPixels; each pixel takes two bytes.
std::vector<int16_t> Scanner::Shading(const base::Context& ctx, int c, int n) {
  return words(readData(ctx, dtShading, channelId(c), static_cast<uint32_t>(2 * n)));
}

void Scanner::SetShading(const base::Context& ctx, int c, std::span<const int16_t> w) {
  sendData(ctx, dtShading, channelId(c), wordBytes(w));
}

std::vector<int16_t> Scanner::Black(const base::Context& ctx, int c, int n) {
  const uint32_t base = blackBase(Model);
  // Thrown before any command goes out to the scanner.
  if (base == 0) throw errNoService;
  // Addressed by channel index, not channel id: channel 2 of an LS-40 lies at 0x830000 + 2 * 8192
  // = 0x834000.
  return words(ReadMemory(ctx, base + static_cast<uint32_t>(c) * 8192, static_cast<uint32_t>(2 * n)));
}

void Scanner::SetBlack(const base::Context& ctx, int c, std::span<const int16_t> w) {
  // Read from memory, but written with SEND.
  sendData(ctx, dtBlack, channelId(c), wordBytes(w));
}

CalReadout Scanner::ReadCalibration(const base::Context& ctx) {
  if (!Model.ServiceSupported()) throw errNoService;
  CalReadout out;
  // Deliberately outside item(): the shading and black reads need this count, so a failure here
  // ends the whole readout.
  out.Pixels = ShadingPixels(ctx);
  // Each item is read on its own; a failure becomes one line of Errors.
  auto item = [&](const char* name, auto&& fn) {
    try {
      fn();
    } catch (const base::Error& e) {
      out.Errors.push_back(std::string(name) + ": " + e.Text());
    }
  };
  // Channels beyond calChannels() keep their defaults, such as infrared on the LS-50.
  for (int c = 0; c < Model.calChannels(); ++c) {
    ChannelCal& ch = out.Channels[static_cast<size_t>(c)];
    const uint8_t id = channelId(c);
    item("white", [&] { ch.White = base::BE16(readData(ctx, dtWhiteLevel, id, 2), 0); });
    // Counts of 10 ns: 00 01 D4 C0 is 120000, or 1.2 ms.
    item("exposure", [&] { ch.Exposure = base::BE32(readData(ctx, dtExposure, id, 4), 0); });
    item("flat-field", [&] {
      // Held in a local first, so a failed read leaves all the gain fields of this channel at
      // their defaults.
      const ShadingStats st = shadingStats(Shading(ctx, c, out.Pixels));
      ch.GainMin = st.Min;
      ch.GainMax = st.Max;
      ch.GainMean = st.Mean;
      ch.Streak = st.Streak;
      ch.Weak = st.Weak;
    });
    item("black", [&] {
      const auto b = Black(ctx, c, out.Pixels);
      double sum = 0;
      for (int16_t v : b) sum += v;
      ch.BlackAvg = b.empty() ? 0 : sum / static_cast<double>(b.size());
    });
    item("window", [&] {
      const auto d = LiveWindow(ctx, id);
      // The LS-2000 reply has a second DA byte for each channel, starting at 52, which moves the
      // gain to 60. Other models have one at 52 and the gain at 57.
      if (Model == ModelLS2000) {
        ch.DA = {d.at(51), d.at(52 + static_cast<size_t>(c))};
        ch.Gain = d.at(60);
      } else {
        ch.DA = {d.at(51), d.at(52)};
        ch.Gain = d.at(57);
      }
    });
  }
  item("gain factors", [&] {
    const auto b = readData(ctx, dtGain, 0, 8);
    bool finite = true;
    for (size_t i = 0; i < 2; ++i) {
      const uint32_t bits = base::BE32(b, 4 * i);
      float f = 0;
      // Copying the bits reinterprets them as an IEEE float without breaking the aliasing rules:
      // 3F 80 00 00 becomes 1.0.
      std::memcpy(&f, &bits, sizeof f);
      // A value that is no number would make the whole readout
      // unencodable; it is kept as 0 and reported.
      if (std::isfinite(f)) {
        out.GainFactors[i] = f;
      } else {
        finite = false;
      }
    }
    // Thrown only after the loop, so a bad first factor does not cost the second. item() turns it
    // into an Errors line.
    if (!finite) throw base::Error("not a finite number");
  });
  item("positions", [&] { out.Positions = ReadPositions(ctx); });
  if (Model == ModelLS40) {
    item("sensor page", [&] {
      // Bit 0 is the film sensor and bit 1 the input, so 0x01 reads "film sensor true, input
      // false".
      const uint8_t b = DiagPage(ctx, 0xFC).at(4);
      out.Sensor = base::Sprintf("film sensor %v, input %v", (b & 1) != 0, (b & 2) != 0);
    });
    item("status page", [&] {
      const auto p = DiagPage(ctx, 0xFB);
      const Sense s{p.at(52), p.at(53), p.at(54), 0, p.at(55)};
      // Key and ASC both 0 mean no recorded error; LastError then stays empty and is left out of
      // the JSON.
      if (s.Key != 0 || s.ASC != 0) {
        out.LastError = base::Sprintf("%s (%s)", Describe(s.Key, s.ASC, s.ASCQ, 0, s.FRU), s.String());
      }
    });
  }
  return out;
}

// The record is a function-local static, built once on the first call, so the returned reference
// stays valid for later callers. The readout test pins the key order listed here.
const base::json::Record<ChannelCal>& ChannelCal::JSONRecord() {
  namespace json = base::json;
  static const json::Record<ChannelCal> r("ChannelCal", {
                                                            json::Field("white", &ChannelCal::White),
                                                            json::Field("exposure", &ChannelCal::Exposure),
                                                            json::Field("gainMin", &ChannelCal::GainMin),
                                                            json::Field("gainMax", &ChannelCal::GainMax),
                                                            json::Field("gainMean", &ChannelCal::GainMean),
                                                            json::Field("streak", &ChannelCal::Streak),
                                                            json::Field("weak", &ChannelCal::Weak),
                                                            json::Field("blackAvg", &ChannelCal::BlackAvg),
                                                            json::Field("da", &ChannelCal::DA),
                                                            json::Field("gain", &ChannelCal::Gain),
                                                        });
  return r;
}

const base::json::Record<CalReadout>& CalReadout::JSONRecord() {
  namespace json = base::json;
  // The OmitEmpty fields disappear when empty, so a model without diagnostic pages gives no
  // "sensor" key at all. The other keys are written even when they hold defaults.
  static const json::Record<CalReadout> r("CalReadout", {
                                                            json::Field("pixels", &CalReadout::Pixels),
                                                            json::Field("channels", &CalReadout::Channels),
                                                            json::Field("gainFactors", &CalReadout::GainFactors),
                                                            json::Field("positions", &CalReadout::Positions),
                                                            json::Field("sensor", &CalReadout::Sensor, json::OmitEmpty),
                                                            json::Field("lastError", &CalReadout::LastError,
                                                                        json::OmitEmpty),
                                                            json::Field("errors", &CalReadout::Errors, json::OmitEmpty),
                                                        });
  return r;
}

}  // namespace pelorin::coolscan
