// The initiator side of the Picture Transfer Protocol (ISO 15740): a
// Session runs transactions one at a time over a Transport (USB bulk pipes,
// usb.h, or TCP, ptpip.h); the standard datasets (DeviceInfo, ObjectInfo,
// DevicePropDesc) are parsed with Reader; a refused operation is an Error
// carrying its response code, found through any wrapping with IsCode.
//
// Everything on the wire is little-endian. Failures are thrown as
// base::Error; where values come beside an error (a refusal's params and
// data, a transaction id, fields parsed before a dataset ran out) they are
// carried by the Error or left in an out-parameter the caller owns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorin::ptp {

inline constexpr uint16_t kRespOK = 0x2001;
inline constexpr uint16_t kRespSessionAlreadyOpen = 0x201E;

inline constexpr uint16_t kOpGetDeviceInfo = 0x1001;
inline constexpr uint16_t kOpOpenSession = 0x1002;
inline constexpr uint16_t kOpCloseSession = 0x1003;
inline constexpr uint16_t kOpGetStorageIDs = 0x1004;
inline constexpr uint16_t kOpGetStorageInfo = 0x1005;
inline constexpr uint16_t kOpGetObjectHandles = 0x1007;
inline constexpr uint16_t kOpGetObjectInfo = 0x1008;
inline constexpr uint16_t kOpGetObject = 0x1009;
inline constexpr uint16_t kOpDeleteObject = 0x100B;
inline constexpr uint16_t kOpInitiateCapture = 0x100E;
inline constexpr uint16_t kOpGetDevicePropDesc = 0x1014;
inline constexpr uint16_t kOpGetDevicePropValue = 0x1015;
inline constexpr uint16_t kOpSetDevicePropValue = 0x1016;
inline constexpr uint16_t kOpTerminateOpenCapture = 0x1018;
inline constexpr uint16_t kOpGetPartialObject = 0x101B;
inline constexpr uint16_t kOpInitiateOpenCapture = 0x101C;

// The response container of one transaction.
struct Response {
  uint16_t Code = 0;             // PTP response code; 0x2001 is OK
  std::vector<uint32_t> Params;  // as many as the response carried
};

// What Transact returns: the response and the data-in bytes (none when the
// device sent no data phase).
struct Reply {
  Response Resp;
  std::optional<std::vector<uint8_t>> Data;
};

// The carrier of whole transactions. Implementations are safe to call from
// several threads (each holds its own transaction mutex).
class Transport {
 public:
  virtual ~Transport() = default;
  // Closes the link (USB pipe or both TCP connections).
  virtual void Close() = 0;
  // Whether the transport opens and closes the PTP session itself.
  virtual bool ManagesSession() = 0;
  // One whole transaction: command, a data-out phase when dataOut is present
  // (even empty), a data-in phase when the device sends one, response. A
  // thrown error means the link failed; a refusing device gives a Response
  // whose code is not OK. wantData tells what the caller expects; it does
  // not change what the transports do.
  virtual Reply Transact(uint16_t op, const std::vector<uint32_t>& params,
                         const std::optional<std::vector<uint8_t>>& dataOut, bool wantData) = 0;
};

// Optional second interface of a transport: the id of the most recent
// transaction started on it (tested with dynamic_cast).
class tidReporter {
 public:
  virtual ~tidReporter() = default;
  virtual uint32_t LastTransactionID() = 0;
};

// The refusal of one operation: "ptp: op 0x1008 failed: InvalidObjectHandle
// (0x2009)". It carries the response params and any data-in bytes that came
// with the refusal.
class Error : public base::Error {
 public:
  Error(uint16_t op, uint16_t code, std::vector<uint32_t> params = {},
        std::optional<std::vector<uint8_t>> data = std::nullopt);
  uint16_t Op() const noexcept { return op_; }
  uint16_t Code() const noexcept { return code_; }
  const std::vector<uint32_t>& Params() const noexcept { return params_; }
  const std::optional<std::vector<uint8_t>>& Data() const noexcept { return data_; }
  std::shared_ptr<const base::Error> Clone() const override;

 private:
  uint16_t op_;
  uint16_t code_;
  std::vector<uint32_t> params_;
  std::optional<std::vector<uint8_t>> data_;
};

// "ptp: short dataset": a dataset ended before a field that must be read.
extern const base::Error ErrShortDataset;
// "ptp: session closed".
extern const base::Error ErrSessionClosed;

// The response code's name ("DeviceBusy"), else "0x%04x".
std::string RespName(uint16_t code);
// True when err or anything it wraps is an Error with this response code.
bool IsCode(const base::Error& err, uint16_t code);

// The PTP DeviceInfo dataset.
struct DeviceInfo {
  uint16_t StandardVersion = 0;
  uint32_t VendorExtID = 0;
  uint16_t VendorExtVersion = 0;
  std::string VendorExtDesc;
  uint16_t FunctionalMode = 0;
  std::vector<uint16_t> Operations;
  std::vector<uint16_t> Events;
  std::vector<uint16_t> DeviceProps;
  std::vector<uint16_t> CaptureFormats;
  std::vector<uint16_t> ImageFormats;
  std::string Manufacturer;
  std::string Model;
  std::string DeviceVersion;
  std::string SerialNumber;

  bool operator==(const DeviceInfo&) const = default;
};

// The kept fields of an ObjectInfo dataset.
struct ObjectInfo {
  uint16_t Format = 0;
  uint32_t CompressedSize = 0;
  std::string Filename;

  bool operator==(const ObjectInfo&) const = default;
};

// PTP data type codes of device property values.
inline constexpr uint16_t kTypeINT8 = 1;
inline constexpr uint16_t kTypeUINT8 = 2;
inline constexpr uint16_t kTypeINT16 = 3;
inline constexpr uint16_t kTypeUINT16 = 4;
inline constexpr uint16_t kTypeINT32 = 5;
inline constexpr uint16_t kTypeUINT32 = 6;
inline constexpr uint16_t kTypeINT64 = 7;
inline constexpr uint16_t kTypeUINT64 = 8;
inline constexpr uint16_t kTypeSTR = 0xFFFF;

// A parsed DevicePropDesc dataset.
struct PropDesc {
  uint16_t Code = 0;     // the property code
  uint16_t Type = 0;     // the data type code
  bool Writable = false; // GetSet byte == 1
  int64_t Current = 0;   // current value (0 for strings)
  std::string Str;       // current value of a string property
  uint8_t Form = 0;      // 0 none, 1 range, 2 enumeration
  int64_t Min = 0, Max = 0, Step = 0;  // when Form is 1
  std::vector<int64_t> Values;         // when Form is 2, in the camera's order

  bool operator==(const PropDesc&) const = default;
};

// A cursor over one dataset it does not own (the bytes outlive the Reader).
// Errors are sticky: once set, every read yields zero, "" or an empty list
// and leaves the position alone. Reads never throw.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // False at once when the error is set; sets ErrShortDataset and answers
  // false when fewer than n bytes remain.
  bool need(uint64_t n);
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  // A u32 count, then count u16 values.
  std::vector<uint16_t> U16Array();
  // A PTP string: a one-byte count of UTF-16 units including the terminator,
  // then the units; returned as UTF-8 (lone surrogates as U+FFFD).
  std::string Str();
  // One value of PTP data type `type`: the integer (sign- or zero-extended
  // to 64 bits) and "" for types 1..8, 0 and the text for 0xFFFF. Any other
  // type sets "ptp: unknown Sony data type %#x".
  struct Value {
    int64_t Num = 0;
    std::string Text;
  };
  Value sonyValue(uint16_t type);

  size_t Pos() const noexcept { return pos_; }
  // The sticky error, or nullptr.
  const base::Error* Err() const noexcept { return err_ ? &*err_ : nullptr; }
  void SetErr(base::Error e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  std::optional<base::Error> err_;
};

// Throws the reader's error when it has one.
DeviceInfo ParseDeviceInfo(std::span<const uint8_t> data);
// Fills out as far as the dataset goes, then throws the reader's error if
// any: the kept fields stay in out beside it.
void ParseObjectInfo(std::span<const uint8_t> data, ObjectInfo& out);
// Same contract: on an unsupported type out holds Code and Type; on a short
// dataset the fields read so far.
void ParsePropDesc(std::span<const uint8_t> data, PropDesc& out);

// Bytes of a data type's value: 1, 2, 4 or 8; 0 for strings and unsupported
// types.
int sonyTypeSize(uint16_t type);
// value's sonyTypeSize low bytes, little-endian; throws "ptp: can't encode
// Sony type %#x" when the size is 0.
std::vector<uint8_t> sonyEncode(uint16_t type, uint64_t value);

// What Do returns on success.
struct DoResult {
  std::vector<uint32_t> Params;
  std::optional<std::vector<uint8_t>> Data;
};

// The transaction id DoTID used; Known is false (and ID 0) when the
// transport does not report ids.
struct TID {
  uint32_t ID = 0;
  bool Known = false;
};

// A PTP session over one transport. Every transaction holds the session
// mutex from command to response, so transactions never interleave; the
// session is shared by a driver's polling thread and request threads. The
// session owns the transport until Close; a failed NewSession hands it back
// to the caller untouched (still open).
class Session {
 public:
  // Opens the PTP session (OpenSession with session id 1; 0x201E counts as
  // open) unless the transport manages it, then reads DeviceInfo. On failure
  // throws and the transport stays the caller's, open, with no CloseSession
  // sent.
  static std::unique_ptr<Session> NewSession(std::shared_ptr<Transport> t);

  // A session with no DeviceInfo (Info() empty), already counted as open or
  // not; for tests and vendor layers that build their own.
  Session(std::shared_ptr<Transport> t, bool open, std::optional<DeviceInfo> info);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One transaction. A refusal throws an Error carrying the response params
  // and data; a link failure throws the transport's error unchanged; after
  // Close throws ErrSessionClosed.
  DoResult Do(uint16_t op, const std::vector<uint32_t>& params = {},
              const std::optional<std::vector<uint8_t>>& dataOut = std::nullopt, bool wantData = false);
  // One transaction without data out (and wantData false) that also reports
  // the transaction id it used; out is filled before any error is thrown
  // except ErrSessionClosed.
  void DoTID(uint16_t op, const std::vector<uint32_t>& params, TID& out);
  // Ends the session: CloseSession (outcome ignored) when this session
  // opened it, then closes the transport and returns its result. A second
  // Close does nothing.
  void Close();
  // True when Info is present and lists the operation.
  bool Supports(uint16_t op) const;
  const std::optional<DeviceInfo>& Info() const noexcept { return info_; }

  // GetDevicePropDesc of one property; the errors of Do, or the parse
  // error of its dataset.
  ptp::PropDesc PropDesc(uint16_t code);
  // SetDevicePropValue with the value encoded as `type`.
  void SetPropValue(uint16_t code, uint16_t type, uint64_t value);

 private:
  std::mutex mu_;                  // held for each whole transaction; guards t_ and open_
  std::shared_ptr<Transport> t_;   // null once closed
  bool open_ = false;              // this session sent OpenSession and it was accepted
  std::optional<DeviceInfo> info_; // set at creation, never changed
};

}  // namespace pelorin::ptp
