/*
 * Checks the simulated TWAIN driver from two sides: through a session, which tracks states and
 * handles containers, and by raw triplets where a test needs exact records or a deliberately wrong
 * call. Open brings both halves to state 4, and the tests then compare the return code, the
 * condition code read through DAT_STATUS, and Sim::Err. Err keeps the first protocol violation,
 * while an ordinary refusal leaves it empty. Raw calls bypass the session's own state, so a test
 * that moves the simulator with them must set that state by hand before closing down.
 * Outstanding() counts memory blocks not yet freed.
 */
#include "twain/sim.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "twain/constants.h"

// SimSource{.Flag = true} leaves the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pelorin::twain {
namespace {

// The span aliases the string's own storage, which is how replies from the simulator land in the
// caller's record. The string must outlive the call and must not be resized during it.
std::span<uint8_t> mut(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }
Bytes view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A session on a simulator with the named source open (state 4).
struct Open {
  // Declared before the session because the session is built on *sim: members are destroyed in
  // reverse order, so the session goes first.
  std::shared_ptr<Sim> sim;
  std::unique_ptr<session> s;
  // Collects what the session logs; a smooth opening is expected to leave it empty.
  std::vector<std::string> log;

  // The name has to be that of one of the given sources, so a test that wants the flatbed must
  // pass its name as well as the flag.
  explicit Open(std::vector<SimSource> sources, const std::string& name = "Simulated film scanner")
      : sim(NewSim(std::move(sources))) {
    // The logger captures this, so an Open must stay where it was constructed; moving it would
    // leave the session logging into the old object.
    s = std::make_unique<session>(*sim, [this](const std::string& m) { log.push_back(m); });
    s->openDSM();
    Identity id;
    // No other field is filled in, so the source is selected by its product name alone.
    id.ProductName = name;
    s->openDS(id);
  }
  // Sends one triplet straight to the opened source and leaves the reply in data. The session does
  // not interpret the result, so a state change caused here is unknown to it.
  uint16_t call(uint32_t dg, uint16_t dat, uint16_t msg, std::string& data) {
    return s->entry(s->dsBytes(), dg, dat, msg, mut(data));
  }
  // Reading the condition code also clears it, so call this once, directly after the failing call;
  // a second read gives 0.
  uint16_t status() {
    std::string st(kStatusSize, '\0');
    EXPECT_EQ(call(DG_CONTROL, DAT_STATUS, MSG_GET, st), TWRC_SUCCESS);
    return base::LE16(view(st), 0);
  }
  // Enables without the window; the source is then in state 6.
  void enable() {
    EXPECT_EQ(s->enable(false), TWRC_SUCCESS);
    // In TWAIN, enabling leads to state 5 and this message marks the step to state 6, so transfer
    // triplets have to come after the wait.
    EXPECT_EQ(s->wait(base::Background()), MSG_XFERREADY);
  }
};

TEST(TwainSimTest, OpeningAndListing) {
  // The source to open is deliberately second, so opening by name cannot be mistaken for taking
  // the first entry.
  Open o({SimSource{.Flatbed = true}, SimSource{.TWAIN1 = true}});
  EXPECT_EQ(o.sim->Err, "");
  EXPECT_TRUE(o.s->dsm2);           // the manager added DF_DSM2 to our DF_APP2
  EXPECT_TRUE(o.sim->EntryPoints);  // and handed its entry points over
  EXPECT_FALSE(o.s->callback);      // no DF_DS2: the session polls
  EXPECT_TRUE(o.log.empty());
  // Asked anyway, a TWAIN 1 source refuses the callback.
  std::string cb = encodeCallback(0xCA11BAC);
  EXPECT_EQ(o.call(DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, cb), TWRC_FAILURE);
  EXPECT_EQ(o.status(), TWCC_BADPROTOCOL);
  EXPECT_EQ(o.status(), 0);  // reported once
  Identity opened = decodeIdentity(view(o.s->ds));
  EXPECT_EQ(opened.ID, 101u);  // the application got 100
  EXPECT_EQ(opened.ProtocolMajor, 1);
  EXPECT_EQ(opened.ProtocolMinor, 9);
  // DF_DS2 is absent here but present on the flatbed below, so the flag follows each source's own
  // TWAIN1 option and not the manager.
  EXPECT_EQ(opened.SupportedGroups, DG_CONTROL | DG_IMAGE);
  EXPECT_EQ(opened.ProductFamily, "Film scanner");
  EXPECT_EQ(opened.Ver.Info, "1.2 (simulated)");
  EXPECT_EQ(opened.Manufacturer, "Pelorin AI");

  // State 3 closes the source but keeps the manager open, which listing the sources requires.
  o.s->down(3);
  auto ids = o.s->sources();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].ProductName, "Simulated flatbed");
  EXPECT_EQ(ids[0].ProductFamily, "Flatbed");
  // Ids are assigned on opening: this flatbed was never opened and shows 0, where the opened
  // scanner had 101.
  EXPECT_EQ(ids[0].ID, 0u);
  EXPECT_EQ(ids[0].SupportedGroups, DG_CONTROL | DG_IMAGE | DF_DS2);
  EXPECT_EQ(ids[1].ProductName, "Simulated film scanner");
  o.s->down(2);
  EXPECT_EQ(o.sim->State(), 2);
  EXPECT_EQ(o.sim->Err, "");
  EXPECT_EQ(o.sim->Outstanding(), 0u);
}

// Each row starts a fresh simulator, so the current values are those a source has before anything
// is set.
TEST(TwainSimTest, Capabilities) {
  struct Case {
    const char* name;
    SimSource src;
    uint16_t cap;
    uint16_t con;
    // Compared only for enumerations, and in order, so the rows also fix which value is offered
    // first. One-value rows leave it empty.
    std::vector<double> items;
    double cur;
  };
  std::vector<Case> cases = {
      {"xfermech", {}, ICAP_XFERMECH, TWON_ENUMERATION, {0, 2}, 0},
      {"native only", {.NoMemory = true}, ICAP_XFERMECH, TWON_ENUMERATION, {0}, 0},
      {"bit depth", {}, ICAP_BITDEPTH, TWON_ENUMERATION, {8, 16}, 8},
      {"8 bits", {.Bits8 = true}, ICAP_BITDEPTH, TWON_ENUMERATION, {8}, 8},
      {"units in cm", {}, ICAP_UNITS, TWON_ENUMERATION, {0, 1, 5}, 1},
      {"grey first", {}, ICAP_PIXELTYPE, TWON_ENUMERATION, {1, 2}, 1},
      {"negative film", {}, ICAP_FILMTYPE, TWON_ENUMERATION, {0, 1}, 1},
      {"negative only", {.NegativeOnly = true}, ICAP_FILMTYPE, TWON_ENUMERATION, {1}, 1},
      {"film light path", {}, ICAP_LIGHTPATH, TWON_ENUMERATION, {1}, 1},
      {"flatbed light path", {.Flatbed = true}, ICAP_LIGHTPATH, TWON_ENUMERATION, {0, 1}, 0},
      {"resolutions",
       {},
       ICAP_XRESOLUTION,
       TWON_ENUMERATION,
       {7200, 3600, 2400, 1800, 1200, 900, 600, 300, 200, 150, 100},
       300},
      {"gamma", {}, ICAP_GAMMA, TWON_ONEVALUE, {}, 2.2},
      {"autobright on", {}, ICAP_AUTOBRIGHT, TWON_ONEVALUE, {}, 1},
      {"count", {}, CAP_XFERCOUNT, TWON_ONEVALUE, {}, -1},
      {"controllable", {}, CAP_UICONTROLLABLE, TWON_ONEVALUE, {}, 1},
      {"not controllable", {.NotUIControllable = true}, CAP_UICONTROLLABLE, TWON_ONEVALUE, {}, 0},
      {"width", {}, ICAP_PHYSICALWIDTH, TWON_ONEVALUE, {}, 1.46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimSource src = c.src;
    // A flatbed is listed under a different name, so the name to open depends on the flag.
    Open o({src}, src.Flatbed ? "Simulated flatbed" : "Simulated film scanner");
    container got = o.s->getCap(c.cap, MSG_GET);
    EXPECT_EQ(got.con, c.con);
    if (c.con == TWON_ENUMERATION) {
      EXPECT_EQ(got.items, c.items);
    }
    // TW_FIX32 counts in steps of 1/65536. A gamma of 2.2 travels as 144179/65536, about 2.199997,
    // so an exact comparison would fail.
    EXPECT_NEAR(got.cur, c.cur, 1e-4);
    EXPECT_NEAR(o.s->getCap(c.cap, MSG_GETCURRENT).cur, c.cur, 1e-4);
    // Asking for the current value gives a single value even where MSG_GET gives an enumeration.
    EXPECT_EQ(o.s->getCap(c.cap, MSG_GETCURRENT).con, TWON_ONEVALUE);
    EXPECT_EQ(o.sim->Err, "");
    EXPECT_EQ(o.sim->Outstanding(), 0u);  // every container was freed
  }
}

TEST(TwainSimTest, MissingAndReadOnlyCapabilities) {
  Open o({SimSource{.NoFilmType = true}});
  try {
    o.s->getCap(ICAP_FILMTYPE, MSG_GET);
    // Reached only if the call returned instead of throwing; without it a missing error would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.CC(), TWCC_CAPUNSUPPORTED);
    EXPECT_EQ(e.Op(), "read ICAP_FILMTYPE");
  }
  try {
    // This capability can be read, as the table above shows, but not set. That is a plain refusal
    // with its own condition code.
    o.s->setCap(CAP_UICONTROLLABLE, TWTY_BOOL, 0);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.CC(), TWCC_CAPBADOPERATION);
  }
  // Item type must be the capability's: a violation.
  try {
    // The value 0 is among the units offered, so the item type is the only thing wrong with this
    // call.
    o.s->setCap(ICAP_UNITS, TWTY_INT16, 0);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.CC(), TWCC_BADVALUE);
  }
  EXPECT_EQ(o.sim->Err, "MSG_SET ICAP_UNITS: item type 1, want 4");
  // The containers of the failed calls were freed too, so the error paths do not leak blocks.
  EXPECT_EQ(o.sim->Outstanding(), 0u);
}

TEST(TwainSimTest, SixteenBitsOnlyInColour) {
  Open o({SimSource{}});
  try {
    // A source starts in grey, where 16 is refused even though the ICAP_BITDEPTH enumeration lists
    // it. Hence the order below: pixel type first, then bit depth.
    o.s->setCap(ICAP_BITDEPTH, TWTY_UINT16, 16);
    ADD_FAILURE() << "16 bits accepted in grey";
  } catch (const Error& e) {
    EXPECT_EQ(e.CC(), TWCC_BADVALUE);
  }
  EXPECT_EQ(o.s->setCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB), TWPT_RGB);
  EXPECT_EQ(o.s->setCap(ICAP_BITDEPTH, TWTY_UINT16, 16), 16);
  EXPECT_EQ(o.sim->Set[ICAP_BITDEPTH], 16);
  // A value the enumeration does not offer.
  EXPECT_FALSE(o.s->try_(ICAP_BITDEPTH, TWTY_UINT16, 12));
  EXPECT_EQ(o.sim->Err, "");
}

TEST(TwainSimTest, RangeSnapsAndAnswersCheckStatus) {
  Open o({SimSource{.ResRange = true}});
  container c = o.s->getCap(ICAP_XRESOLUTION, MSG_GET);
  EXPECT_EQ(c.con, TWON_RANGE);
  EXPECT_EQ(c.lo, 100);
  EXPECT_EQ(c.hi, 7200);
  EXPECT_EQ(c.step, 100);
  EXPECT_EQ(c.def, 300);
  // With steps of 100 from 100, 1250 lies at step 11.5 and goes up to step 12, which is 1300.
  // TWRC_CHECKSTATUS reports that the value was accepted but changed.
  EXPECT_EQ(o.s->setContainer(ICAP_XRESOLUTION, encodeOneValue(TWTY_FIX32, 1250)), TWRC_CHECKSTATUS);
  EXPECT_EQ(o.s->getCap(ICAP_XRESOLUTION, MSG_GETCURRENT).cur, 1300);
  EXPECT_EQ(o.sim->Set[ICAP_XRESOLUTION], 1300);
  EXPECT_EQ(o.s->setContainer(ICAP_XRESOLUTION, encodeOneValue(TWTY_FIX32, 1200)), TWRC_SUCCESS);
  // setCap accepts a snapped value and returns what is in force, whereas try_ below counts the
  // same outcome as a failure because the value asked for was not kept.
  EXPECT_EQ(o.s->setCap(ICAP_XRESOLUTION, TWTY_FIX32, 1250), 1300);
  EXPECT_FALSE(o.s->try_(ICAP_XRESOLUTION, TWTY_FIX32, 1250));
  EXPECT_FALSE(o.s->try_(ICAP_XRESOLUTION, TWTY_FIX32, 7300));  // outside the range
  EXPECT_EQ(o.sim->Err, "");
}

TEST(TwainSimTest, FrameIsClampedToTheScanArea) {
  struct Case {
    Frame asked;
    uint16_t rc;
    // The frame expected afterwards, as left, top, right, bottom in inches. A refused request
    // leaves the initial full area in place.
    Frame kept;
  };
  const Frame full{0, 0, 1.46, 0.98};
  // An edge may miss the area by up to 0.001 inch without notice: -0.0005 becomes 0 with
  // TWRC_SUCCESS, -0.002 becomes 0 with TWRC_CHECKSTATUS. In the last row the right edge is cut
  // from 2.0 to 1.46, left of the 1.5 where the frame starts, so nothing remains.
  std::vector<Case> cases = {
      {{0.1, 0.2, 1.0, 0.5}, TWRC_SUCCESS, {0.1, 0.2, 1.0, 0.5}},
      {{0, 0, 2.0, 0.5}, TWRC_CHECKSTATUS, {0, 0, 1.46, 0.5}},
      {{-0.0005, 0, 1.0, 0.5}, TWRC_SUCCESS, {0, 0, 1.0, 0.5}},  // within 0.001 inch
      {{-0.002, 0, 1.0, 0.5}, TWRC_CHECKSTATUS, {0, 0, 1.0, 0.5}},
      {{0.5, 0, 0.5, 0.5}, TWRC_FAILURE, full},  // empty: refused, frame kept
      {{1.5, 0, 2.0, 0.5}, TWRC_FAILURE, full},  // clamped to nothing
  };
  for (const auto& c : cases) {
    Open o({SimSource{}});
    std::string rec = encodeLayout(c.asked);
    EXPECT_EQ(o.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, rec), c.rc);
    if (c.rc == TWRC_FAILURE) {
      EXPECT_EQ(o.status(), TWCC_BADVALUE);
    }
    std::string got(kLayoutSize, '\0');
    EXPECT_EQ(o.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETCURRENT, got), TWRC_SUCCESS);
    // The layout record begins with the frame, four TW_FIX32 values of 4 bytes each.
    Frame f = getFrame(view(got).first(16));
    EXPECT_NEAR(f.left, c.kept.left, 1e-4);
    EXPECT_NEAR(f.top, c.kept.top, 1e-4);
    EXPECT_NEAR(f.right, c.kept.right, 1e-4);
    EXPECT_NEAR(f.bottom, c.kept.bottom, 1e-4);
    // ICAP_FRAMES reads the same frame.
    EXPECT_NEAR(o.s->getCap(ICAP_FRAMES, MSG_GET).frame.right, c.kept.right, 1e-4);
    EXPECT_EQ(o.sim->Err, "");
  }
  // Through ICAP_FRAMES as well.
  Open o({SimSource{}});
  EXPECT_EQ(o.s->setContainer(ICAP_FRAMES, encodeOneFrame({0, 0, 2.0, 0.5})), TWRC_CHECKSTATUS);
  EXPECT_NEAR(o.s->getCap(ICAP_FRAMES, MSG_GETCURRENT).frame.right, 1.46, 1e-4);
  std::string def(kLayoutSize, '\0');
  // The default is independent of the current frame: the bottom edge was just set to 0.5, yet 0.98
  // comes back.
  EXPECT_EQ(o.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, def), TWRC_SUCCESS);
  EXPECT_NEAR(getFrame(view(def).first(16)).bottom, 0.98, 1e-4);
}

TEST(TwainSimTest, ViolationsAreRecordedOnce) {
  struct Case {
    const char* name;
    // Returns the result of its last call, the one that breaks the protocol; earlier calls only
    // prepare the state. They go to Entry directly so that the session cannot correct or prevent
    // them.
    std::function<uint16_t(Sim&)> call;
    uint16_t cc;
    std::string err;
  };
  auto origin = [] { return appIdentity().encode(); };
  std::vector<Case> cases = {
      {"capability before the source is open",
       [&](Sim& sim) {
         std::string app = origin(), dest = Identity{}.encode();
         // Construction from a literal stops at the first zero byte and yields two characters. The
         // resize then pads them to an 8-byte little-endian window handle, 0x1001.
         std::string parent = "\x01\x10\0\0\0\0\0\0";
         parent.resize(8);
         sim.Entry(mut(app), {}, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, mut(parent));
         std::string cap = encodeCapability(ICAP_XFERMECH, TWON_DONTCARE16, 0);
         return sim.Entry(mut(app), mut(dest), DG_CONTROL, DAT_CAPABILITY, MSG_GET, mut(cap));
       },
       TWCC_BADDEST, "DG 1 DAT 0x1 MSG 0x1 to a source that isn't open"},
      {"close before open",
       [&](Sim& sim) {
         std::string app = origin();
         std::string parent(8, '\0');
         return sim.Entry(mut(app), {}, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, mut(parent));
       },
       TWCC_SEQERROR, "DG 1 DAT 0x4 MSG 0x302 in state 2 (allowed 3-3)"},
      {"no window",
       [&](Sim& sim) {
         std::string app = origin();
         std::string parent(8, '\0');
         return sim.Entry(mut(app), {}, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, mut(parent));
       },
       TWCC_BADVALUE, "MSG_OPENDSM without a window handle"},
      {"short origin",
       [&](Sim& sim) {
         std::string app(100, '\0');
         // Any non-zero handle will do, so that the short origin is the only fault in the call.
         std::string parent(8, '\1');
         return sim.Entry(mut(app), {}, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, mut(parent));
       },
       TWCC_BADVALUE, "origin is not a 156-byte TW_IDENTITY"},
      {"unknown application",
       [&](Sim& sim) {
         std::string app = origin();
         std::string parent(8, '\1');
         sim.Entry(mut(app), {}, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, mut(parent));
         // Opening the manager wrote an id into app, but this second identity never went through
         // it and so remains unknown.
         std::string other = origin();  // still Id 0
         std::string rec(kIdentitySize, '\0');
         return sim.Entry(mut(other), {}, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, mut(rec));
       },
       TWCC_BADVALUE, "DG 1 DAT 0x3 MSG 0x4 from unknown application id 0"},
      {"unknown manager triplet",
       [&](Sim& sim) {
         std::string app = origin();
         std::string parent(8, '\1');
         return sim.Entry(mut(app), {}, DG_CONTROL, DAT_PARENT, MSG_GET, mut(parent));
       },
       TWCC_BADPROTOCOL, "DG 1 DAT 0x4 MSG 0x1: unknown DSM triplet"},
      {"short entry point",
       [&](Sim& sim) {
         std::string app = origin();
         std::string parent(8, '\1');
         sim.Entry(mut(app), {}, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, mut(parent));
         // The buffer itself is long enough; what is refused is the Size field, which the caller
         // must fill in before asking.
         std::string ep(44, '\0');  // Size 0
         return sim.Entry(mut(app), {}, DG_CONTROL, DAT_ENTRYPOINT, MSG_GET, mut(ep));
       },
       TWCC_BADVALUE, "TW_ENTRYPOINT.Size not 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = NewSim({SimSource{}});
    EXPECT_EQ(c.call(*sim), TWRC_FAILURE);
    EXPECT_EQ(sim->Err, c.err);
    // The manager reports the condition code once.
    std::string app2 = appIdentity().encode();
    // The id is at the start of the identity, low byte first. Once the manager is open, the status
    // call must come from the application it knows, number 100; before that the id is still 0.
    app2[0] = char(sim->State() >= 3 ? 100 : 0);
    std::string st(kStatusSize, '\0');
    EXPECT_EQ(sim->Entry(mut(app2), {}, DG_CONTROL, DAT_STATUS, MSG_GET, mut(st)), TWRC_SUCCESS);
    EXPECT_EQ(base::LE16(view(st), 0), c.cc);
    EXPECT_EQ(sim->Entry(mut(app2), {}, DG_CONTROL, DAT_STATUS, MSG_GET, mut(st)), TWRC_SUCCESS);
    EXPECT_EQ(base::LE16(view(st), 0), 0);
    // A second violation does not replace the first.
    std::string app(3, '\0');
    // A three-byte origin is a violation in its own right, which makes it a fit test that Err
    // keeps the earlier text.
    sim->Entry(mut(app), {}, DG_CONTROL, DAT_STATUS, MSG_GET, mut(app));
    EXPECT_EQ(sim->Err, c.err);
  }
}

TEST(TwainSimTest, MemoryBlocks) {
  auto sim = NewSim({});
  uint64_t h = sim->Alloc(10);
  EXPECT_EQ(h, 16u);
  EXPECT_EQ(sim->Size(h), 10u);
  uint64_t addr = sim->Lock(h);
  // An address carries the handle in its upper 32 bits and the offset in the lower ones, so handle
  // 16 starts at 0x1000000000.
  EXPECT_EQ(addr, uint64_t(16) << 32);
  // Index 7 of a span that starts at offset 2 is byte 9, the last of the 10; the next line reads
  // it back through another span.
  auto m = sim->Mem(addr + 2, 8);
  m[7] = 0xAB;
  EXPECT_EQ(sim->Mem(addr, 10)[9], 0xAB);
  EXPECT_EQ(sim->Err, "");
  // 3 + 8 = 11 exceeds the block's 10 bytes. The caller still gets a span of the requested length,
  // so its code can run on while Err records the access.
  auto out = sim->Mem(addr + 3, 8);  // one byte past the block
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(sim->Err, "access to 8 bytes at 0x1000000003 outside any block");
  EXPECT_EQ(sim->Mem(addr, 10)[9], 0xAB);  // the block was not touched

  // Each further error needs its own simulator, because Err would keep the first one.
  auto other = NewSim({});
  EXPECT_EQ(other->Lock(99), 0u);
  EXPECT_EQ(other->Err, "lock of unknown handle 0x63");
  auto third = NewSim({});
  third->Free(third->Alloc(1));
  EXPECT_EQ(third->Outstanding(), 0u);
  // 16 was the first handle given out here and has just been freed, so this is a double free.
  third->Free(16);
  EXPECT_EQ(third->Err, "free of unknown handle 0x10");
}

TEST(TwainSimTest, DisableBeforeTheFirstRowNeedsAReset) {
  Open o({SimSource{}});
  EXPECT_TRUE(o.s->callback);
  o.enable();
  EXPECT_EQ(o.sim->State(), 6);
  std::string ui = encodeUserInterface(false, false, 0x1001);
  EXPECT_EQ(o.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_FAILURE);
  EXPECT_EQ(o.status(), TWCC_SEQERROR);
  EXPECT_EQ(o.sim->Err, "");  // refused, but no violation
  std::string px = encodePendingXfers(0, 0);
  // The reset drops the pending picture and leaves state 6; only then is disabling allowed.
  EXPECT_EQ(o.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, px), TWRC_SUCCESS);
  EXPECT_EQ(o.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui), TWRC_SUCCESS);
  EXPECT_EQ(o.sim->Resets, 1);
  // Two disable calls were made, but the refused one is not counted.
  EXPECT_EQ(o.sim->Disables, 1);
  EXPECT_EQ(o.sim->State(), 4);
  EXPECT_EQ(o.sim->Err, "");
}

TEST(TwainSimTest, EndOfTransferCount) {
  struct Case {
    SimSource src;
    double count;
    int16_t pending;
    // No pictures left means back to state 5; any other count, including -1 for an unknown number,
    // keeps the source in state 6.
    int state;
  };
  std::vector<Case> cases = {
      {{}, 1, 0, 5},
      {{}, -1, -1, 6},  // the default count: more to come
      {{.IgnoreXferCount = true}, 1, -1, 6},
  };
  for (const auto& c : cases) {
    Open o({c.src});
    // The value -1 is already the default, so that row also covers a source whose count was never
    // set.
    if (c.count == 1) {
      EXPECT_EQ(o.s->setCap(CAP_XFERCOUNT, TWTY_INT16, 1), 1);
    }
    o.enable();
    std::string px = encodePendingXfers(0, 0);
    EXPECT_EQ(o.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, px), TWRC_SUCCESS);
    // The count is signed: the bytes FF FF must read as -1, not 65535.
    EXPECT_EQ(int16_t(base::LE16(view(px), 0)), c.pending);
    EXPECT_EQ(o.sim->State(), c.state);
    EXPECT_EQ(o.sim->EndXfers, 1);
    // The raw MSG_ENDXFER went past the session. Without this line, down would start from the
    // session's old state and could send the wrong closing calls.
    o.s->state = c.state;
    o.s->down(2);  // a reset follows a non-zero count
    EXPECT_EQ(o.sim->Resets, c.pending == 0 ? 0 : 1);
    EXPECT_EQ(o.sim->State(), 2);
    EXPECT_EQ(o.sim->Err, "");
  }
}

TEST(TwainSimTest, TransferNeedsTheNegotiatedMechanism) {
  Open o({SimSource{}});
  o.enable();
  std::string handle(8, '\0');
  // ICAP_XFERMECH is still native: a memory transfer is a violation.
  twain::memXfer m;
  m.Flags = 9;
  m.Length = 1024;
  // No block has this address, yet the error recorded is about the mechanism, so that check comes
  // before the memory is touched.
  m.TheMem = 1;
  std::string rec = m.encode();
  EXPECT_EQ(o.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, rec), TWRC_FAILURE);
  EXPECT_EQ(o.status(), TWCC_SEQERROR);
  EXPECT_EQ(o.sim->Err, "memory transfer without ICAP_XFERMECH = TWSX_MEMORY");
  // Native works and hands over a bitmap block that the application frees.
  EXPECT_EQ(o.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, handle), TWRC_XFERDONE);
  uint64_t h = base::LE64(view(handle), 0);
  // A bitmap header alone takes 40 bytes, so a larger block must hold something beyond it.
  EXPECT_GT(o.sim->Size(h), 40u);
  o.sim->Free(h);
  // After TWRC_XFERDONE the transfer still has to be ended. The session did not see the raw call,
  // so it is told to start closing from state 7.
  o.s->state = 7;
  o.s->down(2);
  EXPECT_EQ(o.sim->Outstanding(), 0u);
}

TEST(TwainSimTest, SpecOptions) {
  struct Case {
    std::string opts;
    std::vector<std::string> names;
    // The flags expected on the film scanner, which is last in the list whatever the options are.
    SimSource film;
  };
  // Blanks around an option and empty entries between commas are ignored. Each "flatbed" puts one
  // more source ahead of the film scanner, so giving it twice yields three sources.
  std::vector<Case> cases = {
      {"", {"Simulated film scanner"}, {}},
      {" ui , 8bit,,range ", {"Simulated film scanner"},
       {.ResRange = true, .Bits8 = true, .RefuseNoUI = true}},
      {"native,twain1,negonly", {"Simulated film scanner"},
       {.NoMemory = true, .TWAIN1 = true, .NegativeOnly = true}},
      {"flatbed", {"Simulated flatbed", "Simulated film scanner"}, {}},
      {"flatbed,flatbed", {"Simulated flatbed", "Simulated flatbed", "Simulated film scanner"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    auto sim = SimSpec(c.opts);
    std::vector<std::string> names;
    for (const auto& s : sim->Sources) names.push_back(s.Name);
    EXPECT_EQ(names, c.names);
    const SimSource& f = sim->Sources.back();
    EXPECT_FALSE(f.Flatbed);
    EXPECT_EQ(f.ResRange, c.film.ResRange);
    EXPECT_EQ(f.Bits8, c.film.Bits8);
    EXPECT_EQ(f.RefuseNoUI, c.film.RefuseNoUI);
    EXPECT_EQ(f.NoMemory, c.film.NoMemory);
    EXPECT_EQ(f.TWAIN1, c.film.TWAIN1);
    EXPECT_EQ(f.NegativeOnly, c.film.NegativeOnly);
    if (names.size() > 1) {
      EXPECT_TRUE(sim->Sources[0].Flatbed);
    }
  }
  try {
    SimSpec("ui, Fast ");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    // The message quotes the entry untrimmed, hence the double blank before the word and the one
    // after it.
    EXPECT_STREQ(e.what(), "twain:sim: unknown option  Fast ");
  }
}

// Records the simulator writes into must have their full size: a short one
// is a violation and is not written past its end.
TEST(TwainSimTest, ShortRecordsAreRefused) {
  struct Case {
    uint32_t dg;
    uint16_t dat, msg;
    size_t size;
    // toSource chooses between the source and the manager as destination; enabled first brings the
    // source to state 6 for the transfer records.
    bool toSource, enabled;
    std::string err;
  };
  std::vector<Case> cases = {
      {DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, 100, false, false,
       "DG 1 DAT 0x3 MSG 0x4: TW_IDENTITY not 156 bytes"},
      {DG_CONTROL, DAT_STATUS, MSG_GET, 2, true, false, "DG 1 DAT 0x8 MSG 0x1: TW_STATUS not 4 bytes"},
      {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, 8, true, false,
       "DG 1 DAT 0x6 MSG 0x1: TW_SETUPMEMXFER not 12 bytes"},
      {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, 20, true, true,
       "DG 2 DAT 0x101 MSG 0x1: TW_IMAGEINFO not 42 bytes"},
      {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, 1, true, true,
       "DG 1 DAT 0x5 MSG 0x701: TW_PENDINGXFERS not 6 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Open o({SimSource{}});
    if (c.enabled) o.enable();
    // The record sits inside a larger buffer whose tail must stay untouched.
    std::string buf(c.size + 64, '\x77');
    std::span<uint8_t> rec = mut(buf).first(c.size);
    uint16_t rc = c.toSource ? o.s->entry(o.s->dsBytes(), c.dg, c.dat, c.msg, rec)
                             : o.s->entry({}, c.dg, c.dat, c.msg, rec);
    EXPECT_EQ(rc, TWRC_FAILURE);
    EXPECT_EQ(o.sim->Err, c.err);
    EXPECT_EQ(buf.substr(c.size), std::string(64, '\x77'));
  }
}

}  // namespace
}  // namespace pelorin::twain
