/*
 * Pins down how the five sense bytes of a command become text, JSON, an error or a status, and
 * what each scanner model supports. The sense tests follow one value through String, JSON and
 * Describe, then through SenseError, whose text joins both, and finally through classify, which
 * either returns a status or throws that same error. The model tests check one row of expected
 * answers per model, and the lookup from product string back to model. The tests use literal
 * values, share no state and send nothing to a device, so they can run in any order.
 */
#include "coolscan/sense.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "coolscan/model.h"

namespace pelorin::coolscan {
namespace {

// The FRU is set to 0x25 here, so a fifth group in the text would show up at once. The second case
// checks that zero bytes keep their two digits.
TEST(Sense, StringLeavesOutTheFRU) {
  EXPECT_EQ((Sense{0x0B, 0x08, 0x00, 0x7F, 0x25}).String(), "0b-08-00-7f");
  EXPECT_EQ(Sense{}.String(), "00-00-00-00");
}

// JSON numbers are decimal, so 0x53 is expected as 83 and 0x92 as 146. The round trip compares
// whole Sense values, FRU included, which String could not do.
TEST(Sense, JSONKeys) {
  const Sense s{3, 0x53, 0, 2, 0x92};
  EXPECT_EQ(base::json::Marshal(s), R"({"Key":3,"ASC":83,"ASCQ":0,"Info":2,"FRU":146})");
  Sense back;
  base::json::Unmarshal(base::json::Marshal(s), back);
  EXPECT_EQ(back, s);
}

// Each row gives key, ASC, ASCQ and FRU with the exact message. The FRU splits into nibbles: 0x13
// gives channel 1 (green) and stage 3, 0x2F gives blue and step 15, and 0x9A prints its low nibble
// in decimal as 10. High nibble 4 has no channel name in the calibration message, so that text
// starts with a space. An empty message means that no row of the table applies.
TEST(Sense, Describe) {
  struct Case {
    uint8_t key, asc, ascq, fru;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, 0, 0, ""},
      {0, 0, 0x05, 0x31, ""},
      {2, 0x04, 0x02, 0, "the scanner needs initialising: reload the film or reset the scanner"},
      {2, 0x04, 0x03, 0x25,
       "the scanner needs attention (variant 5): check the adapter is fully inserted and the film holder is seated"},
      {2, 0x04, 0x01, 0, "the scanner is busy"},
      {2, 0x05, 0x00, 0, "the scanner is still initialising (homing its motors and running its self-test)"},
      {4, 0x05, 0x00, 0, ""},  // ASC 05 counts only with key 2
      {2, 0x3A, 0x00, 0x12, "no film or no adapter (variant 2)"},
      {5, 0x30, 0x01, 0, "this adapter or film type isn't supported"},
      {3, 0x61, 0x02, 0, "autofocus didn't converge (the scan continued at the last focus)"},
      {3, 0x11, 0x00, 0x13, "read error on the green channel (stage 3)"},
      {3, 0x11, 0x01, 0x02, "the red channel couldn't be read after retries"},
      {4, 0x60, 0x00, 0x31,
       "infrared light source failed calibration (step 1): the LED is weak or dead, or the light path is blocked "
       "(dust on the optics, or film/adapter in the way)"},
      {4, 0x60, 0x00, 0x45,
       " light source failed calibration (step 5): the LED is weak or dead, or the light path is blocked (dust on "
       "the optics, or film/adapter in the way)"},
      {4, 0x60, 0x00, 0x2F,
       "blue light source failed calibration (step 15): the LED is weak or dead, or the light path is blocked (dust "
       "on the optics, or film/adapter in the way)"},
      {4, 0x11, 0x00, 0x97, "read error on the every channel (stage 7)"},
      {4, 0x15, 0x01, 0x03, "mechanism positioning error (motor 3): something is obstructing the strip, adapter or focus"},
      {4, 0x15, 0x02, 0, "positioning error"},
      {4, 0x03, 0, 0, "peripheral fault"},
      {4, 0x08, 0, 0, "internal communication timeout"},
      {4, 0x44, 0, 0x9A, "internal hardware fault (10)"},
      {3, 0x53, 0, 2, "film load or eject failed (variant 2): check for a jam"},
      {4, 0x62, 0, 0,
       "the power-on self-test failed: switch the scanner off and on; if it persists the scanner needs service"},
      {5, 0x24, 0, 0, "the scanner rejected a command (ASC 24)"},
      {5, 0x04, 0x02, 0, "the scanner needs initialising: reload the film or reset the scanner"},  // first row wins
      {6, 0x29, 0, 0, "the scanner was reset or the adapter changed"},
      {11, 0x47, 0, 0, "the scan was aborted"},
      {4, 0x99, 0, 0, ""},
      {0, 0x60, 0, 0x31,
       "infrared light source failed calibration (step 1): the LED is weak or dead, or the light path is blocked "
       "(dust on the optics, or film/adapter in the way)"},
  };
  for (const Case& c : cases) {
    // Info is 0x77 in every case although no expected text mentions it, which holds Describe to
    // ignoring that byte.
    EXPECT_EQ(Describe(c.key, c.asc, c.ascq, 0x77, c.fru), c.want)
        << int(c.key) << "/" << int(c.asc) << "/" << int(c.ascq) << " fru " << int(c.fru);
  }
}

// The text has up to three parts, and the cases drop them one at a time. Key 4 with ASC 0x99 has a
// key phrase but no Describe message, so the sense follows the phrase directly. Key 7 has no
// phrase of its own and falls back to "scanner error".
TEST(Sense, SenseErrorText) {
  EXPECT_EQ(SenseError(Sense{3, 0x53, 0, 2, 2}).Text(),
            "scanner medium error (film jammed or adapter fault): film load or eject failed (variant 2): check for a "
            "jam (sense 03-53-00-02)");
  EXPECT_EQ(SenseError(Sense{4, 0x99, 1, 0, 0}).Text(), "scanner hardware error (sense 04-99-01-00)");
  EXPECT_EQ(SenseError(Sense{7, 0, 0, 0, 0}).Text(), "scanner error (sense 07-00-00-00)");
  EXPECT_EQ(SenseError(Sense{5, 0x24, 0, 0, 0}).Text(),
            "scanner rejected a command (illegal request): the scanner rejected a command (ASC 24) (sense 05-24-00-00)");
  EXPECT_EQ(SenseError(Sense{6, 0x29, 0, 0, 0}).Text(),
            "scanner was reset or the adapter changed: the scanner was reset or the adapter changed (sense 06-29-00-00)");
  EXPECT_EQ(SenseError(Sense{11, 0, 0, 0, 0}).Text(),
            "scan aborted by the scanner: the scan was aborted (sense 0b-00-00-00)");
  EXPECT_EQ(SenseError(Sense{2, 0x3A, 0, 0, 0}).Text(),
            "scanner not ready: no film or no adapter (variant 0) (sense 02-3a-00-00)");
}

// Two layers of Wrap lie around the error, and As must still reach the SenseError with all five
// bytes unchanged. For a plain error it must give null, so callers have to test the pointer before
// they use it.
TEST(Sense, SenseErrorFoundThroughWrapping) {
  const base::Error wrapped = base::Wrap("read", base::Wrap("scan", SenseError(Sense{4, 0x60, 0, 0x23, 0x23})));
  const auto* se = base::As<SenseError>(wrapped);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->sense(), (Sense{4, 0x60, 0, 0x23, 0x23}));
  EXPECT_EQ(base::As<SenseError>(base::Error("usb: short write")), nullptr);
}

// Key 0 is ready even with ASC 0x24 set, so the key decides first. The same ASC and ASCQ 04/02
// mean statusInit under key 2 but an error under key 15. Key 9 is split by its ASC: 80/06 asks for
// the scan command again, while 81/00 counts as ready.
TEST(Sense, Classify) {
  struct Case {
    Sense s;
    Status want;  // statusError: a SenseError is thrown
  };
  const Case cases[] = {
      {{0, 0x24, 0, 0, 0}, statusReady},       {{2, 0x04, 0x02, 0, 0}, statusInit},
      {{2, 0x04, 0x01, 0, 0}, statusBusy},     {{2, 0x04, 0x03, 0, 0}, statusBusy},
      {{2, 0x05, 0x07, 0, 0}, statusBusy},     {{2, 0x3A, 0x00, 0, 0}, statusNoFilm},
      {{2, 0x3A, 0x01, 0, 0}, statusNoFilm},   {{9, 0x80, 0x06, 0, 0}, statusReissue},
      {{9, 0x81, 0x00, 0, 0}, statusReady},    {{2, 0x06, 0x00, 0, 0}, statusError},
      {{5, 0x24, 0x00, 0, 0}, statusError},    {{6, 0x29, 0x00, 0, 0}, statusError},
      {{11, 0x08, 0x00, 0, 0}, statusError},   {{15, 0x04, 0x02, 0, 0}, statusError},
  };
  for (const Case& c : cases) {
    if (c.want == statusError) {
      try {
        classify(c.s);
        // Reached only when classify returns instead of throwing; without it such a case would
        // pass unnoticed.
        ADD_FAILURE() << c.s.String() << " classified";
      } catch (const SenseError& e) {
        EXPECT_EQ(e.sense(), c.s);
      }
    } else {
      EXPECT_EQ(classify(c.s), c.want) << c.s.String();
    }
  }
}

// Callers recognise this state by identity and not by text, so Is has to find errNoFilm under the
// added "ready" prefix.
TEST(Sense, NoFilmIsAnIdentity) {
  EXPECT_TRUE(base::Is(base::Wrap("ready", errNoFilm), errNoFilm));
  EXPECT_EQ(errNoFilm.Text(),
            "no film in the scanner \u2014 insert a strip in the adapter (it is drawn in automatically) or a slide");
}

// One row per model holds the expected name, product string and capabilities. Adding a model needs
// a row here as well as changes in the predicates, since a predicate that forgets a model just
// gives its default answer.
TEST(Model, NamesProductsAndPredicates) {
  struct Row {
    Model m;
    std::string name, product;
    bool ls40, service, calWr, lut, multi;
    int cal;
  };
  const Row rows[] = {
      {ModelUnknown, "unknown", "", false, false, false, true, false, 4},
      {ModelLS30, "LS-30", "COOLSCANIII", false, false, false, true, false, 4},
      {ModelLS40, "LS-40 ED", "LS-40 ED", true, true, true, true, false, 4},
      {ModelLS50, "LS-50 ED", "LS-50 ED", true, true, false, true, false, 3},
      {ModelLS2000, "LS-2000", "LS-2000", false, true, true, true, true, 4},
      {ModelLS4000, "LS-4000 ED", "LS-4000 ED", true, true, false, true, true, 3},
      {ModelLS5000, "LS-5000 ED", "LS-5000 ED", false, false, false, false, true, 4},
      {ModelLS8000, "LS-8000 ED", "LS-8000 ED", false, false, false, true, true, 4},
      {ModelLS9000, "LS-9000 ED", "LS-9000 ED", false, false, false, false, true, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.m.String(), r.name);
    EXPECT_EQ(r.m.ls40Family(), r.ls40);
    EXPECT_EQ(r.m.ServiceSupported(), r.service);
    EXPECT_EQ(r.m.CalWritable(), r.calWr);
    EXPECT_EQ(r.m.HasLUT(), r.lut);
    EXPECT_EQ(r.m.MultiSample(), r.multi);
    EXPECT_EQ(r.m.calChannels(), r.cal);
    // Computed from the model instead of kept as a column, because just the LS-8000 and LS-9000
    // initialise on demand.
    EXPECT_EQ(r.m.initialisesOnDemand(), r.m == ModelLS8000 || r.m == ModelLS9000);
    // ModelUnknown has no product string, so there is nothing to look up for it.
    if (!r.product.empty()) {
      EXPECT_EQ(modelFromProduct(r.product), r.m);
    }
  }
  // A number outside the known models has no name, and String throws a logic_error for it instead
  // of returning "unknown".
  EXPECT_THROW(Model(9).String(), std::logic_error);
}

// The lookup neither trims, ignores case nor accepts a prefix. "LS-30" is also unknown, since that
// model reports itself as COOLSCANIII, and "LS-40 ED " fails on its trailing space.
TEST(Model, ProductMustMatchExactly) {
  for (const char* p : {"", "LS-30", "COOLSCAN III", "coolscaniii", "LS-50", "LS-40 ED ", "LS-40", "unknown"}) {
    EXPECT_EQ(modelFromProduct(p), ModelUnknown) << p;
  }
}

}  // namespace
}  // namespace pelorin::coolscan
