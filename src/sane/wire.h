// The SANE network protocol's encoding (saned, protocol version 1).
//
// Everything on a control connection is a sequence of 32-bit big-endian
// words and strings with no alignment. A string is a length word n and n
// bytes ending in a zero byte (n = 0 is the null string); a pointer is a
// word that is 0 when a value follows; an array is a count word and the
// elements. Fixed-point values are signed words holding value * 65536.
//
// Conn reads and writes these over a Stream with a sticky error: after the
// first failure or limit refusal every write does nothing and every read
// yields 0 or "". Nothing read from the wire is trusted for allocation:
// buffers grow only as bytes arrive, up to the limits below.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace pelorin::sane {

// Value types.
inline constexpr uint32_t kTypeBool = 0, kTypeInt = 1, kTypeFixed = 2, kTypeString = 3,
                          kTypeButton = 4, kTypeGroup = 5;
// Units.
inline constexpr uint32_t kUnitNone = 0, kUnitBit = 2, kUnitMM = 3, kUnitDPI = 4;
// Capability bits.
inline constexpr uint32_t kCapSoftSelect = 1, kCapSoftDetect = 4, kCapInactive = 32;
// Constraint types.
inline constexpr uint32_t kConstraintNone = 0, kConstraintRange = 1, kConstraintWordList = 2,
                          kConstraintStringList = 3;
// Actions of CONTROL_OPTION.
inline constexpr uint32_t kActionGet = 0, kActionSet = 1;
// Info bits of a set.
inline constexpr uint32_t kInfoInexact = 1, kInfoReloadOptions = 2, kInfoReloadParams = 4;
// Frame formats.
inline constexpr uint32_t kFrameGray = 0, kFrameRGB = 1, kFrameRed = 2, kFrameGreen = 3,
                          kFrameBlue = 4;
// Byte-order words of START.
inline constexpr uint32_t kLittleEndianSamples = 0x1234, kBigEndianSamples = 0x4321;

// Limits on what a daemon may send.
inline constexpr uint32_t kMaxUnits = 1048576;       // string bytes, list entries, value words
inline constexpr uint32_t kMaxDevices = 4096;
inline constexpr uint32_t kMaxOptions = 4096;
inline constexpr uint32_t kMaxRecord = 0x4000000;    // one data record, 64 MiB

// Status is a SANE status code that is also an error: "SANE: good", ...,
// "SANE status %d" for codes of 12 and up. Find it in a wrapped error with
// base::As<Status>.
class Status : public base::Error {
 public:
  explicit Status(uint32_t code);
  uint32_t Code() const noexcept { return code_; }
  std::shared_ptr<const Error> Clone() const override;

 private:
  uint32_t code_;
};
// The status code inside err, if any.
std::optional<uint32_t> StatusOf(const base::Error& err);

// The lower-case hexadecimal MD5 digest of data (32 characters), as the
// MD5 authorisation answer uses it.
std::string MD5Hex(std::string_view data);

// Fixed turns a fixed-point word into a real; ToFixed a real into a word,
// truncated toward zero to a signed 32-bit integer (saturating).
double Fixed(uint32_t w);
uint32_t ToFixed(double v);

struct Device {
  std::string Name, Vendor, Model, Type;
  bool operator==(const Device&) const = default;
  // JSON keys "Name", "Vendor", "Model", "Type".
  static const base::json::Record<Device>& JSONRecord();
};

struct Range {
  uint32_t Min = 0, Max = 0, Quant = 0;
  bool operator==(const Range&) const = default;
};

// One option descriptor.
struct Option {
  int Index = 0;  // position in the descriptor array, option 0 included
  std::string Name, Title, Desc;
  uint32_t Type = 0, Unit = 0, Size = 0, Cap = 0, ConstraintType = 0;
  std::optional<sane::Range> Range;
  std::vector<uint32_t> Words;         // word-list constraint without its length word
  std::vector<std::string> Strings;    // string-list constraint, empty entries dropped

  bool Active() const { return (Cap & kCapInactive) == 0; }
  bool Settable() const { return Active() && (Cap & kCapSoftSelect) != 0; }
};

// The parameters of the next frame.
struct Parameters {
  uint32_t Format = 0;
  bool LastFrame = false;
  int BytesPerLine = 0, PixelsPerLine = 0;
  int Lines = 0;  // negative when the daemon does not know the height
  int Depth = 0;  // bits per sample
};

// One option value: a word list for BOOL, INT and FIXED, a string for
// STRING, nothing otherwise.
struct Value {
  bool IsWords = false;  // a word list was read or is meant
  std::vector<uint32_t> Words;
  std::optional<std::string> Str;
  // The plain textual form: "[1 2]" for words, the string, or "<nil>".
  std::string Text() const;
};

// A byte stream under a Conn. Read returns at least one byte, or 0 at the
// end of the stream; both throw base::Error on failure. Write writes all.
// The other members serve connections: a deadline for every later read and
// write, a wake-up tied to a context, closing, and the peer's address; an
// in-memory stream leaves them as they are here.
class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Stream() = default;
  virtual size_t Read(void* p, size_t n) = 0;
  virtual void Write(const void* p, size_t n) = 0;
  virtual void SetDeadline(std::optional<TimePoint>) {}
  // Makes blocked and later reads fail once ctx ends; the returned function
  // undoes that and must run before the stream dies.
  virtual std::function<bool()> InterruptOn(const base::Context&) const {
    return [] { return true; };
  }
  virtual void Close() {}
  // The peer's IP address ("%zone" appended for scoped addresses), or "".
  virtual std::string PeerIP() const { return {}; }
};

// The wire codec over one stream (borrowed; it must outlive the Conn), with
// 4 KiB read and write buffers and a sticky error.
class Conn {
 public:
  explicit Conn(Stream& s) : s_(&s) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const base::Error* Err() const { return err_ ? &*err_ : nullptr; }
  // Keeps err unless an error is already set.
  void Fail(const base::Error& err);
  void ClearErr() { err_.reset(); }
  // Drops buffered input and output (after a procedure failed).
  void Reset() { rpos_ = rlen_ = 0; wbuf_.clear(); }

  uint32_t Word();
  int32_t Int() { return static_cast<int32_t>(Word()); }
  // A string: n = 0 gives ""; n above kMaxUnits sets "SANE: string too long";
  // one trailing zero byte is dropped.
  std::string String();
  // True when a value follows (the pointer word is 0).
  bool Pointer() { return Word() == 0; }
  // Reads exactly n bytes, appending to out; false on failure.
  bool Bytes(std::string& out, size_t n);

  void PutWord(uint32_t w);
  // A present string: n = size + 1, the bytes and a zero.
  void PutString(std::string_view s);
  void PutNullString() { PutWord(0); }
  void PutBytes(const void* p, size_t n);
  // Sends the buffered bytes while no error is set; returns the sticky error.
  const base::Error* Flush();

 private:
  bool Fill();
  Stream* s_;
  std::optional<base::Error> err_;
  unsigned char rbuf_[4096];
  size_t rpos_ = 0, rlen_ = 0;
  std::string wbuf_;
};

// Descriptor and value encodings.
Option rOption(Conn& c);
void wOption(Conn& c, const Option& o);
// Writes a value for type and size (size in bytes).
void wValue(Conn& c, uint32_t type, uint32_t size, const Value& v);
Value rValue(Conn& c, uint32_t type);

}  // namespace pelorin::sane
