/*
 * Runs PTP operations over a Transport and turns a refusing response code into a thrown Error that
 * carries the code, its name, the params and any data. NewSession opens the session and reads the
 * device info; after that Do and DoTID carry the transactions, and PropDesc and SetPropValue are
 * built on Do. The mutex guards the transport pointer and is held for a whole transaction, so
 * calls from several threads go out one after another. Close empties that pointer, after which Do
 * and DoTID throw ErrSessionClosed.
 */
#include <algorithm>
#include <map>

#include "base/format.h"
#include "ptp/ptp.h"

namespace pelorin::ptp {

namespace {

// Response-code names: the standard ones, then Nikon's for every code that
// has no name yet. Built once, read-only afterwards.
const std::map<uint16_t, std::string>& names() {
  static const std::map<uint16_t, std::string> table = [] {
    std::map<uint16_t, std::string> m = {
        {0x2001, "OK"},
        {0x2002, "GeneralError"},
        {0x2003, "SessionNotOpen"},
        {0x2004, "InvalidTransactionID"},
        {0x2005, "OperationNotSupported"},
        {0x2006, "ParameterNotSupported"},
        {0x2007, "IncompleteTransfer"},
        {0x2008, "InvalidStorageID"},
        {0x2009, "InvalidObjectHandle"},
        {0x200A, "DevicePropNotSupported"},
        {0x200C, "StoreFull"},
        {0x200F, "AccessDenied"},
        {0x2019, "DeviceBusy"},
        {0x201D, "InvalidParameter"},
        {0x201E, "SessionAlreadyOpen"},
        {0x201F, "TransactionCancelled"},
        {0xA102, "EOS_NotReady"},
    };
    const std::pair<uint16_t, const char*> nikon[] = {
        {0xA001, "Nikon_HardwareError"},
        {0xA002, "Nikon_OutOfFocus"},
        {0xA003, "Nikon_ChangeCameraModeFailed"},
        {0xA004, "Nikon_InvalidStatus"},
        {0xA005, "Nikon_SetPropertyNotSupported"},
        {0xA008, "Nikon_ShutterSpeedBulb"},
        {0xA00A, "Nikon_CameraModeNotAdjustFNumber"},
        {0xA00B, "Nikon_NotLiveView"},
        {0xA00C, "Nikon_MfDriveStepEnd"},
        {0xA00E, "Nikon_MfDriveStepInsufficiency"},
        {0xA021, "Nikon_StoreError"},
        {0xA022, "Nikon_StoreUnformatted"},
        {0xA200, "Nikon_BulbReleaseBusy"},
        {0xA201, "Nikon_SilentReleaseBusy"},
        {0xA207, "Nikon_Waiting2ndRelease"},
        {0xA208, "Nikon_MirrorUpCaptureAlreadyStarted"},
    };
    for (const auto& [code, name] : nikon) m.emplace(code, name);  // emplace keeps an existing name
    return m;
  }();
  return table;
}

}  // namespace

const base::Error ErrShortDataset = base::Error::Sentinel("ptp: short dataset");
const base::Error ErrSessionClosed = base::Error::Sentinel("ptp: session closed");

std::string RespName(uint16_t code) {
  const auto& m = names();
  auto it = m.find(code);
  if (it != m.end()) return it->second;
  return base::Sprintf("0x%04x", code);
}

Error::Error(uint16_t op, uint16_t code, std::vector<uint32_t> params, std::optional<std::vector<uint8_t>> data)
    : base::Error(base::Sprintf("ptp: op 0x%04x failed: %s (0x%04x)", op, RespName(code), code)),
      op_(op),
      code_(code),
      params_(std::move(params)),
      data_(std::move(data)) {}

// Copies as the derived type; a copy made as plain base::Error would be sliced and IsCode could no
// longer find the code in it.
std::shared_ptr<const base::Error> Error::Clone() const { return std::make_shared<Error>(*this); }

// Follows the chain of causes, so a refusal is found beneath added context. It compares the stored
// code, not the text.
bool IsCode(const base::Error& err, uint16_t code) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* p = dynamic_cast<const Error*>(e); p != nullptr && p->Code() == code) return true;
  }
  return false;
}

Session::Session(std::shared_ptr<Transport> t, bool open, std::optional<DeviceInfo> info)
    : t_(std::move(t)), open_(open), info_(std::move(info)) {}

Session::~Session() = default;

std::unique_ptr<Session> Session::NewSession(std::shared_ptr<Transport> t) {
  auto s = std::make_unique<Session>(t, false, std::nullopt);
  if (!t->ManagesSession()) {
    // Sent straight to the transport because Do would throw on SessionAlreadyOpen, which is
    // accepted here.
    Reply r = t->Transact(kOpOpenSession, {1}, std::nullopt, false);
    if (r.Resp.Code != kRespOK && r.Resp.Code != kRespSessionAlreadyOpen) {
      throw Error(kOpOpenSession, r.Resp.Code, std::move(r.Resp.Params), std::move(r.Data));
    }
    // Also set when the session was already open, so Close ends that one too. With a transport
    // that manages sessions itself it stays false and Close sends no CloseSession.
    s->open_ = true;
  }
  try {
    DoResult d = s->Do(kOpGetDeviceInfo, {}, std::nullopt, true);
    static const std::vector<uint8_t> none;
    s->info_ = ParseDeviceInfo(d.Data ? *d.Data : none);
  } catch (...) {
    // The transport is the caller's again, still open; no CloseSession.
    s->t_.reset();
    throw;
  }
  return s;
}

DoResult Session::Do(uint16_t op, const std::vector<uint32_t>& params,
                     const std::optional<std::vector<uint8_t>>& dataOut, bool wantData) {
  Reply r;
  {
    std::lock_guard lock(mu_);
    if (!t_) throw ErrSessionClosed;
    r = t_->Transact(op, params, dataOut, wantData);
  }
  // Thrown after the lock is released, since the reply is a local by now.
  if (r.Resp.Code != kRespOK) throw Error(op, r.Resp.Code, std::move(r.Resp.Params), std::move(r.Data));
  return DoResult{std::move(r.Resp.Params), std::move(r.Data)};
}

void Session::DoTID(uint16_t op, const std::vector<uint32_t>& params, TID& out) {
  // Cleared first, so a closed session leaves Known false whatever the caller passed in.
  out = TID{};
  Reply r;
  {
    std::lock_guard lock(mu_);
    if (!t_) throw ErrSessionClosed;
    auto* rep = dynamic_cast<tidReporter*>(t_.get());
    try {
      r = t_->Transact(op, params, std::nullopt, false);
    } catch (...) {
      // The id is read under the same lock as the transaction, before another call on this session
      // can advance it, and is reported even when the link fails.
      if (rep != nullptr) out = TID{rep->LastTransactionID(), true};
      throw;
    }
    if (rep != nullptr) out = TID{rep->LastTransactionID(), true};
  }
  if (r.Resp.Code != kRespOK) throw Error(op, r.Resp.Code, std::move(r.Resp.Params), std::move(r.Data));
}

void Session::Close() {
  std::lock_guard lock(mu_);
  if (!t_) return;
  // Moved out before CloseSession is sent, so the session counts as closed even if that throws
  // something other than base::Error. A second Close returns at the null check.
  std::shared_ptr<Transport> t = std::move(t_);
  t_.reset();
  if (open_) {
    try {
      t->Transact(kOpCloseSession, {}, std::nullopt, false);
    } catch (const base::Error&) {
      // Ignored: the link is closed next in any case.
    }
    open_ = false;
  }
  t->Close();
}

bool Session::Supports(uint16_t op) const {
  if (!info_) return false;
  return std::find(info_->Operations.begin(), info_->Operations.end(), op) != info_->Operations.end();
}

ptp::PropDesc Session::PropDesc(uint16_t code) {
  DoResult d = Do(kOpGetDevicePropDesc, {code}, std::nullopt, true);
  static const std::vector<uint8_t> none;
  ptp::PropDesc pd;
  // A parse error leaves by exception and pd is lost with it; calling ParsePropDesc directly lets
  // the caller keep the values read so far.
  ParsePropDesc(d.Data ? *d.Data : none, pd);
  return pd;
}

void Session::SetPropValue(uint16_t code, uint16_t type, uint64_t value) {
  // The value is encoded before Do is entered, so a type that can't be encoded throws with nothing
  // sent.
  Do(kOpSetDevicePropValue, {code}, sonyEncode(type, value), false);
}

}  // namespace pelorin::ptp
