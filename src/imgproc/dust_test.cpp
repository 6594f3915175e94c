/*
 * Pins down how dust settings behave as stored JSON and as effective values. Most cases either set
 * fields directly or decode a short text, then compare getter results or the complete written
 * text, so key order and left-out keys count as well as values. Nothing is shared between the
 * tests; each builds its own settings.
 */
#include "imgproc/dust.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelorin::imgproc {
namespace {

namespace json = base::json;

// Starts from default settings, so a text names only the keys its case is about. An exception from
// the JSON layer passes through to the test.
DustOptions decode(const std::string& text) {
  DustOptions d;
  json::UnmarshalAll(text, d);
  return d;
}

TEST(Dust, EffectiveValues) {
  struct Case {
    double sensitivity, maxSize;
    double wantSensitivity, wantMaxSize;
  };
  // Each row holds the two raw settings, then the two expected effective values.
  const Case cases[] = {
      {0, 0, 0.5, 0.004},        // unset
      {-1, -0.1, 0.5, 0.004},    // negative counts as unset
      {0.3, 0.01, 0.3, 0.01},    // taken as they are
      {2, 0.5, 2, 0.5},          // no clamping in the settings record
      {1e-9, 1e-9, 1e-9, 1e-9},  // any positive value counts
  };
  for (const auto& c : cases) {
    DustOptions d;
    d.Sensitivity = c.sensitivity;
    d.MaxSize = c.maxSize;
    // Exact comparison of doubles is right here: the getter returns either the stored value itself
    // or the same literal as the table, with no arithmetic between.
    EXPECT_EQ(d.EffectiveSensitivity(), c.wantSensitivity) << c.sensitivity;
    EXPECT_EQ(d.EffectiveMaxSize(), c.wantMaxSize) << c.maxSize;
  }
}

TEST(Dust, HairModeChoosesNetworkAndFaintPass) {
  struct Case {
    const char* hair;
    const char* net;
    bool faint;
  };
  // The near misses (a capital letter, a trailing space, the network's own name) must all act as
  // the standard mode.
  const Case cases[] = {
      {"", "", false},
      {"faint", "", true},
      {"experimental", "v4b", true},
      {"Experimental", "", false},  // compared byte for byte
      {"v4b", "", false},
      {"faint ", "", false},
  };
  for (const auto& c : cases) {
    DustOptions d;
    d.Hair = c.hair;
    EXPECT_EQ(d.dustNet(), c.net) << c.hair;
    EXPECT_EQ(d.faintPass(), c.faint) << c.hair;
  }
  // The engine text never selects the network.
  DustOptions d;
  d.Engine = "experimental";
  EXPECT_EQ(d.dustNet(), "");
  EXPECT_FALSE(d.faintPass());
}

TEST(Dust, WritesKeysInOrderWithNullSpots) {
  DustOptions d;
  d.Sensitivity = 0.5;
  // The raw maxSize of 0 is written, not the effective 0.004, and the empty engine and hair leave
  // no key behind.
  EXPECT_EQ(json::Marshal(d), R"({"auto":false,"sensitivity":0.5,"maxSize":0,"spots":null})");

  d.Auto = true;
  d.MaxSize = 0.004;
  d.Engine = "ai";
  d.Hair = "faint";
  d.Spots = {{0.5, 0.25, 0.01}, {0.1, 0.9, 0.002}};
  // With all six fields set, the two optional keys appear after the spots, and the spots keep
  // their list order.
  EXPECT_EQ(
      json::Marshal(d),
      R"({"auto":true,"sensitivity":0.5,"maxSize":0.004,)"
      R"("spots":[{"x":0.5,"y":0.25,"r":0.01},{"x":0.1,"y":0.9,"r":0.002}],"engine":"ai","hair":"faint"})");
}

TEST(Dust, SpotsReadAsNoneFromNullEmptyOrMissing) {
  for (const char* text : {R"({"spots":null})", R"({"spots":[]})", R"({})"}) {
    DustOptions d = decode(text);
    EXPECT_TRUE(d.Spots.empty()) << text;
    // ... and all three write null again.
    EXPECT_NE(json::Marshal(d).find(R"("spots":null)"), std::string::npos) << text;
  }
}

TEST(Dust, ReserialisingKeepsSpotOrderAndAddsNoKeys) {
  const std::string text =
      R"({"auto":true,"sensitivity":0.7,"maxSize":0,"spots":[{"x":0.9,"y":0.1,"r":0.02},{"x":0.1,"y":0.2,"r":0.01},{"x":0.5,"y":0.5,"r":0.03}]})";
  DustOptions d = decode(text);
  // ASSERT stops the test here on a wrong count, since the indexing below would otherwise read
  // past the end.
  ASSERT_EQ(d.Spots.size(), 3u);
  // The outer parentheses keep the commas of the braced Spot from splitting the macro's arguments.
  EXPECT_EQ(d.Spots[0], (Spot{0.9, 0.1, 0.02}));
  EXPECT_EQ(d.Spots[2], (Spot{0.5, 0.5, 0.03}));
  // The input already has the record's key order and spacing, so a byte-for-byte match shows that
  // neither the zero maxSize is replaced nor an engine or hair key added.
  EXPECT_EQ(json::Marshal(d), text);
}

TEST(Dust, EdgeCases) {
  // Only "auto": the effective values, automatic engine, standard hair mode.
  DustOptions onlyAuto = decode(R"({"auto":true})");
  EXPECT_TRUE(onlyAuto.Auto);
  EXPECT_EQ(onlyAuto.EffectiveSensitivity(), 0.5);
  EXPECT_EQ(onlyAuto.EffectiveMaxSize(), 0.004);
  EXPECT_EQ(onlyAuto.Engine, "");
  EXPECT_EQ(onlyAuto.dustNet(), "");
  EXPECT_FALSE(onlyAuto.faintPass());

  // Sensitivity 0 and -1 both behave as 0.5.
  EXPECT_EQ(decode(R"({"sensitivity":0})").EffectiveSensitivity(), 0.5);
  EXPECT_EQ(decode(R"({"sensitivity":-1})").EffectiveSensitivity(), 0.5);

  // "engine":"experimental" stays an unknown engine: no "v4b".
  DustOptions eng = decode(R"({"auto":true,"engine":"experimental"})");
  EXPECT_EQ(eng.dustNet(), "");
  EXPECT_FALSE(eng.faintPass());

  // A wrong type is the JSON layer's error.
  DustOptions bad;
  // The bad value sits inside a spot, so the error has to come up through the nested record. What
  // bad holds afterwards is not checked.
  EXPECT_THROW(json::UnmarshalAll(R"({"spots":[{"x":"left"}]})", bad), base::Error);
}

}  // namespace
}  // namespace pelorin::imgproc
