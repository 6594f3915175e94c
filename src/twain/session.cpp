/*
 * Moves a TWAIN session through the protocol's numbered states by sending triplets to the driver.
 * openDSM reaches state 3, openDS state 4 and enable state 5, and down walks back one step at a
 * time; state tells it which steps are still due. The application and source identities are kept
 * as encoded bytes because the manager writes into them and later triplets pass them on.
 * Capability values travel in memory blocks held by a guard, and a refused call becomes an Error
 * through fail, which adds the condition code.
 */
#include "twain/session.h"

#include <map>

#include "base/bytes.h"
#include "base/format.h"
#include "twain/constants.h"

namespace pelorin::twain {

namespace {

// Points into the string, so the view is good only while the string lives and keeps its size.
Bytes view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The manager takes a pointer to the window handle, so the handle is laid out as eight bytes in
// memory.
std::string parentBytes(uint64_t window) {
  std::string out;
  base::PutLE64(out, window);
  return out;
}

// Capability names by code; built once and only read afterwards.
const std::map<uint16_t, std::string>& capNames() {
  static const std::map<uint16_t, std::string> names = {
      {CAP_XFERCOUNT, "CAP_XFERCOUNT"},
      {ICAP_COMPRESSION, "ICAP_COMPRESSION"},
      {ICAP_PIXELTYPE, "ICAP_PIXELTYPE"},
      {ICAP_UNITS, "ICAP_UNITS"},
      {ICAP_XFERMECH, "ICAP_XFERMECH"},
      {CAP_FEEDERENABLED, "CAP_FEEDERENABLED"},
      {CAP_INDICATORS, "CAP_INDICATORS"},
      {CAP_UICONTROLLABLE, "CAP_UICONTROLLABLE"},
      {ICAP_AUTOBRIGHT, "ICAP_AUTOBRIGHT"},
      {ICAP_GAMMA, "ICAP_GAMMA"},
      {ICAP_LIGHTSOURCE, "ICAP_LIGHTSOURCE"},
      {ICAP_PHYSICALWIDTH, "ICAP_PHYSICALWIDTH"},
      {ICAP_PHYSICALHEIGHT, "ICAP_PHYSICALHEIGHT"},
      {ICAP_FRAMES, "ICAP_FRAMES"},
      {ICAP_XRESOLUTION, "ICAP_XRESOLUTION"},
      {ICAP_YRESOLUTION, "ICAP_YRESOLUTION"},
      {ICAP_LIGHTPATH, "ICAP_LIGHTPATH"},
      {ICAP_PIXELFLAVOR, "ICAP_PIXELFLAVOR"},
      {ICAP_PLANARCHUNKY, "ICAP_PLANARCHUNKY"},
      {ICAP_BITDEPTH, "ICAP_BITDEPTH"},
      {ICAP_UNDEFINEDIMAGESIZE, "ICAP_UNDEFINEDIMAGESIZE"},
      {ICAP_AUTOMATICBORDERDETECTION, "ICAP_AUTOMATICBORDERDETECTION"},
      {ICAP_AUTOMATICDESKEW, "ICAP_AUTOMATICDESKEW"},
      {ICAP_AUTOMATICROTATE, "ICAP_AUTOMATICROTATE"},
      {ICAP_AUTOMATICCOLORENABLED, "ICAP_AUTOMATICCOLORENABLED"},
      {ICAP_FILMTYPE, "ICAP_FILMTYPE"},
  };
  return names;
}

}  // namespace

// No system TWAIN manager exists on this platform: the only Driver is the
// simulated manager.
bool Available() { return false; }

// A code without a name is shown in hex, so 0x8001 reads "capability 0x8001" and messages still
// tell which one it was.
std::string capName(uint16_t code) {
  auto it = capNames().find(code);
  if (it != capNames().end()) return it->second;
  return base::Sprintf("capability %#04x", code);
}

// The ID is 0 because the manager assigns one on opening. DF_APP2 declares a 2.x application,
// without which a 2.x manager would not offer its callback and memory functions.
Identity appIdentity() {
  Identity id;
  id.ID = 0;
  id.Ver = {1, 0, TWLG_ENGLISH_USA, TWCY_USA, "Pelorin AI"};
  id.ProtocolMajor = 2;
  id.ProtocolMinor = 4;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
  id.Manufacturer = id.ProductFamily = id.ProductName = "Pelorin AI";
  return id;
}

// Keeps a reference to the driver, which must outlive the session. An empty log function is
// replaced because calling it would throw.
session::session(Driver& drv, Logf log) : d(drv), logf(std::move(log)) {
  if (!logf) logf = [](const std::string&) {};
}

uint16_t session::entry(std::span<uint8_t> dest, uint32_t dg, uint16_t dat, uint16_t msg,
                        std::span<uint8_t> data) {
  return d.Entry(appBytes(), dest, dg, dat, msg, data);
}

// Must follow the failed triplet directly and go to the same dest, since the condition code
// describes that party's last call. If the status read fails too, or rc is not TWRC_FAILURE, the
// code stays 0.
Error session::fail(const std::string& op, uint16_t rc, std::span<uint8_t> dest) {
  uint16_t cc = 0;
  if (rc == TWRC_FAILURE) {
    std::string st(kStatusSize, '\0');
    if (entry(dest, DG_CONTROL, DAT_STATUS, MSG_GET, mut(st)) == TWRC_SUCCESS) {
      cc = base::LE16(view(st), 0);
    }
  }
  return Error(op, rc, cc);
}

void session::openDSM() {
  app = appIdentity().encode();
  std::string parent = parentBytes(d.Parent());
  uint16_t rc = entry({}, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, mut(parent));
  if (rc != TWRC_SUCCESS) throw fail("open the Data Source Manager", rc, {});
  // Set only after success, so down never closes a manager that did not open.
  state = 3;
  // The manager wrote its own flags into our identity.
  dsm2 = (base::LE32(view(app), 50) & DF_DSM2) != 0;
  // A 2.x manager supplies its own memory functions. If it refuses to hand them over, the driver
  // carries on with those it has.
  if (dsm2) {
    std::string ep = encodeEntryPoint();
    if (entry({}, DG_CONTROL, DAT_ENTRYPOINT, MSG_GET, mut(ep)) == TWRC_SUCCESS) {
      d.UseEntryPoints(view(ep));
    }
  }
}

std::vector<Identity> session::sources(std::optional<Error>* failed) {
  std::vector<Identity> out;
  std::string rec(kIdentitySize, '\0');
  uint16_t rc = entry({}, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, mut(rec));
  while (rc == TWRC_SUCCESS) {
    out.push_back(decodeIdentity(view(rec)));
    // The limit ends the loop even if a manager never reports the end of its list.
    if (out.size() >= kMaxSources) return out;
    // Cleared so that nothing of the previous source shows through in a record the manager fills
    // only partly.
    rec.assign(kIdentitySize, '\0');
    rc = entry({}, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, mut(rec));
  }
  if (rc != TWRC_ENDOFLIST) {
    Error e = fail("list data sources", rc, {});
    // Having no sources is an empty list and not an error. Other errors are thrown, or stored
    // beside the sources gathered so far when failed is given.
    if (e.CC() != TWCC_NODS) {
      if (failed == nullptr) throw e;
      *failed = e;
    }
  }
  return out;
}

void session::openDS(const Identity& id) {
  Identity zero = id;
  // With ID 0 the manager finds the source by its product name and writes the new ID into ds,
  // which later triplets need as their destination.
  zero.ID = 0;
  ds = zero.encode();
  uint16_t rc = entry({}, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, dsBytes());
  if (rc != TWRC_SUCCESS) throw fail("open " + id.ProductName, rc, {});
  state = 4;
  uint64_t proc = d.Callback();
  // Callbacks need all three: a function from the driver, a 2.x manager and a 2.x source.
  // Otherwise the source's messages arrive through wait's event filter.
  if (proc != 0 && dsm2 && (base::LE32(view(ds), 50) & DF_DS2) != 0) {
    std::string cb = encodeCallback(proc);
    uint16_t crc = entry(dsBytes(), DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, mut(cb));
    if (crc == TWRC_SUCCESS) {
      callback = true;
    } else {
      logf(base::Sprintf("DSM callback refused (rc %d): using MSG_PROCESSEVENT", crc));
    }
  }
}

// Each step checks the state the one before has left, so down(2) from state 6 runs all four in
// order, and a target at or above the current state does nothing. Refusals don't stop it: state
// drops anyway and the remaining steps still run.
void session::down(int target) {
  if (state >= 6 && target < 6) {
    std::string px = encodePendingXfers(0, 0);
    uint16_t rc = entry(dsBytes(), DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, mut(px));
    // Ending a transfer returns how many images are still pending. Anything but 0 would keep the
    // source in state 6, so the rest is discarded.
    if (rc != TWRC_SUCCESS || base::LE16(view(px), 0) != 0) {
      px = encodePendingXfers(0, 0);
      entry(dsBytes(), DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, mut(px));
    }
    state = 5;
  }
  if (state >= 5 && target < 5) {
    std::string ui = encodeUserInterface(false, false, d.Parent());
    uint16_t rc = entry(dsBytes(), DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, mut(ui));
    if (rc != TWRC_SUCCESS) {
      Error e = fail("disable the source", rc, dsBytes());
      logf(base::Sprintf("%v: resetting pending transfers first", e));
      std::string px = encodePendingXfers(0, 0);
      entry(dsBytes(), DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, mut(px));
      ui = encodeUserInterface(false, false, d.Parent());
      entry(dsBytes(), DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, mut(ui));
    }
    state = 4;
  }
  if (state >= 4 && target < 4) {
    // Closing is the manager's job, so it is the destination and the source's identity is the
    // data.
    entry({}, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, dsBytes());
    state = 3;
    callback = false;
  }
  if (state >= 3 && target < 3) {
    std::string parent = parentBytes(d.Parent());
    entry({}, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, mut(parent));
    state = 2;
  }
}

container session::getCap(uint16_t code, uint16_t msg) {
  std::string name = capName(code);
  // Leaves the choice of container type to the source; the type it chose is read back below.
  std::string cap = encodeCapability(code, TWON_DONTCARE16, 0);
  uint16_t rc = entry(dsBytes(), DG_CONTROL, DAT_CAPABILITY, msg, mut(cap));
  if (rc != TWRC_SUCCESS) throw fail("read " + name, rc, dsBytes());
  uint16_t con = base::LE16(view(cap), 2);
  uint64_t h = base::LE64(view(cap), 4);
  if (h == 0) throw Error("read " + name + " (no container)", TWRC_FAILURE, TWCC_BADVALUE);
  // The source allocated this block but the application has to free it, which the guard does on
  // every way out, including the throws below.
  BlockGuard guard(d, h);
  uint64_t addr = d.Lock(h);
  if (addr == 0) throw Error("read " + name + " (container won't lock)", TWRC_FAILURE, TWCC_LOWMEMORY);
  guard.locked();
  // Every length is compared with the block's real size before a view is
  // taken: a source's header may claim more than it allocated.
  uint64_t blockSize = d.Size(h);
  auto bad = [&] {
    return Error(base::Sprintf("read %s (container type %d)", name, con), TWRC_FAILURE,
                 TWCC_BADVALUE);
  };
  uint64_t headLen = containerHeader(con);
  if (headLen > blockSize) throw bad();
  // Read in two steps: the header, whose size follows from the type, gives the item count, and
  // only then is the full length known and checked.
  uint64_t n = containerLen(con, d.Mem(addr, headLen));
  if (n == 0 || n > kMaxContainer || n > blockSize) throw bad();
  try {
    return decodeContainer(con, d.Mem(addr, n));
  } catch (const base::Fault&) {
    // A fault in decoding is reported like a wrong length, so callers have one kind of error to
    // handle.
    throw bad();
  }
}

uint16_t session::setContainer(uint16_t code, const std::string& oneValue) {
  std::string name = capName(code);
  uint64_t h = d.Alloc(uint32_t(oneValue.size()));
  BlockGuard guard(d, h);
  uint64_t addr = d.Lock(h);
  if (addr == 0) throw Error("set " + name + " (container won't lock)", TWRC_FAILURE, TWCC_LOWMEMORY);
  guard.locked();
  auto mem = d.Mem(addr, oneValue.size());
  std::copy(oneValue.begin(), oneValue.end(), mem.begin());
  // Unlocked before the call because the source locks the block itself. The guard frees it only
  // after the source has answered.
  guard.unlock();
  std::string cap = encodeCapability(code, TWON_ONEVALUE, h);
  uint16_t rc = entry(dsBytes(), DG_CONTROL, DAT_CAPABILITY, MSG_SET, mut(cap));
  // TWRC_CHECKSTATUS means the source took the setting but changed the value, so it is returned
  // for setCap to look into.
  if (rc != TWRC_SUCCESS && rc != TWRC_CHECKSTATUS) throw fail("set " + name, rc, dsBytes());
  return rc;
}

// Returns the value in force: asked for 1250, a source that settles on 1200 gives 1200. If reading
// it back fails, the value asked for is assumed.
double session::setCap(uint16_t code, uint16_t ty, double v) {
  uint16_t rc = setContainer(code, encodeOneValue(ty, v));
  if (rc == TWRC_CHECKSTATUS) {
    try {
      container c = getCap(code, MSG_GETCURRENT);
      logf(base::Sprintf("%s: asked %g, the source took %g", capName(code), v, c.cur));
      return c.cur;
    } catch (const base::Error&) {
    }
  }
  return v;
}

bool session::try_(uint16_t code, uint16_t ty, double v) {
  try {
    // Taking another value counts as failure: 16 asked and 8 taken gives false, without an
    // exception.
    return setCap(code, ty, v) == v;
  } catch (const base::Error& e) {
    logf(base::Sprintf("%s = %g: %v", capName(code), v, e));
    return false;
  }
}

uint16_t session::enable(bool show) {
  std::string ui = encodeUserInterface(show, true, show ? d.UIParent() : d.Parent());
  uint16_t rc = entry(dsBytes(), DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, mut(ui));
  // TWRC_CHECKSTATUS also leaves the source enabled, so the state must rise or down would not
  // disable it. Other codes are returned, not thrown, so that the caller can try again with the
  // window.
  if (rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS) state = 5;
  return rc;
}

uint16_t session::wait(const base::Context& ctx) {
  return d.Wait(ctx, [this](uint64_t event) -> std::pair<uint16_t, bool> {
    std::string ev = encodeEvent(event);
    // The source is offered each event first. If it claims one, its message, which follows the
    // eight-byte event pointer, is returned with true; otherwise the event is left to the driver.
    if (entry(dsBytes(), DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, mut(ev)) == TWRC_DSEVENT) {
      return {base::LE16(view(ev), 8), true};
    }
    return {0, false};
  });
}

// TWAIN answers this only once a transfer is ready (state 6), and a size not known beforehand
// comes back as -1.
ImageInfo session::imageInfo() {
  std::string b(kImageInfoSize, '\0');
  uint16_t rc = entry(dsBytes(), DG_IMAGE, DAT_IMAGEINFO, MSG_GET, mut(b));
  if (rc != TWRC_SUCCESS) throw fail("read the image size", rc, dsBytes());
  return decodeImageInfo(view(b));
}

}  // namespace pelorin::twain
