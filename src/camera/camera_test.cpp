/*
 * Checks the JSON form of the camera records and the behaviour of the camera errors, without any
 * camera. The record tests compare whole JSON strings, so a changed key, order or omission rule
 * fails them. The error tests wrap an error in further layers and then look for it by identity or
 * by type.
 */
#include "camera/camera.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/testing/testutil.h"

namespace pelorin::camera {
namespace {

namespace json = base::json;
using testutil::isError;

// A negative battery means unknown and is still written. The empty settings map becomes null, not
// {}.
TEST(Records, StatusOfNoCameraLeavesOutOptionalKeys) {
  Status st;
  st.Battery = -1;
  EXPECT_EQ(json::Marshal(st),
            R"({"connected":false,"model":"","serial":"","transport":"","battery":-1,)"
            R"("shots":0,"liveView":false,"zoom":0,"settings":null,"busy":false,)"
            R"("simulated":false})");
}

// Every optional key is set here, so each must appear, in the order of the table.
TEST(Records, StatusWritesEveryKeyWhenSet) {
  Status st;
  st.Connected = true;
  st.Model = "Canon EOS R5";
  st.Serial = "123";
  st.Transport = "usb";
  st.Battery = 80;
  st.Shots = 7;
  st.LiveView = true;
  st.Zoom = 5;
  // "tv" goes in before "iso" but is expected after it, because std::map is ordered by key. The
  // two codes are 8 apart, which is one stop: 104 is 1/125 and 112 is 1/250.
  st.Settings["tv"] = Setting{104, "1/125", {{104, "1/125"}, {112, "1/250"}}};
  // A setting without choices is written with null options.
  st.Settings["iso"] = Setting{72, "100", {}};
  st.Busy = true;
  st.Error = "closed";
  st.Simulated = true;
  st.Lost = true;
  st.CanShutterMode = true;
  st.CanHighRes = true;
  EXPECT_EQ(json::Marshal(st),
            R"({"connected":true,"model":"Canon EOS R5","serial":"123","transport":"usb",)"
            R"("battery":80,"shots":7,"liveView":true,"zoom":5,"settings":{)"
            R"("iso":{"value":72,"label":"100","options":null},)"
            R"("tv":{"value":104,"label":"1/125","options":[{"value":104,"label":"1/125"},)"
            R"({"value":112,"label":"1/250"}]}},"busy":true,"error":"closed","simulated":true,)"
            R"("lost":true,"canShutterMode":true,"canHighRes":true})");
  // Reading the text back must give an equal record, so the null options have to return as an
  // empty list.
  Status back;
  json::UnmarshalAll(json::Marshal(st), back);
  EXPECT_EQ(back, st);
}

TEST(Records, EOSOptionsKeysAreTheFieldNames) {
  // The initialisers are positional. The different numbers 1 to 6 reveal two codes that are
  // swapped in the table.
  EOSOptions o{true, 1, 2, 3, 4, 5, 6, true};
  EXPECT_EQ(json::Marshal(o),
            R"({"SaveToCard":true,"HighResProp":1,"HighResOn":2,"HighResOff":3,)"
            R"("ShutterProp":4,"ShutterMech":5,"ShutterElec":6,"ManageHDRPQ":true})");
  // Property codes are unsigned 32-bit: the full range reads, beyond it and
  // negative values keep the field.
  EOSOptions in;
  // The old value 9 must be replaced although the key is in lower case, which shows that keys
  // match without regard to case. Two of the numbers do not fit, and the error names the first,
  // -1.
  in.HighResProp = 9;
  EXPECT_EQ(testutil::errorText([&] {
              json::UnmarshalAll(
                  R"({"highresprop":4294967295,"HighResOn":-1,"ShutterProp":4294967296})", in);
            }),
            "json: cannot unmarshal number -1 into Go struct field EOSOptions.HighResOn of type "
            "uint32");
  EXPECT_EQ(in.HighResProp, 4294967295u);
  EXPECT_EQ(in.HighResOn, 0u);
  EXPECT_EQ(in.ShutterProp, 0u);
}

TEST(Records, CaptureRequestFileAndUSBDevice) {
  // The stops mix whole numbers, a negative one and a fraction, and all must arrive as doubles.
  CaptureRequest req;
  json::Unmarshal(R"({"mode":"hdr","frames":3,"hdrStops":[-2,0,2.5],"shutter":"elec","highRes":true})",
                  req);
  EXPECT_EQ(req, (CaptureRequest{"hdr", 3, {-2, 0, 2.5}, "elec", true}));
  EXPECT_EQ(json::Marshal(CaptureRequest{"single", 1, {}, "", false}),
            R"({"mode":"single","frames":1,"hdrStops":null,"shutter":"","highRes":false})");

  // Stray is not given and stays false, so its key is missing. The three bytes 49 49 2a make
  // exactly four Base64 characters, "SUkq", without padding.
  File f{"IMG_0001.CR3", {0x49, 0x49, 0x2a}, -1.5};
  EXPECT_EQ(json::Marshal(f), R"({"Name":"IMG_0001.CR3","Data":"SUkq","EV":-1.5})");

  // The ids are written in decimal: 0x04a9 is 1193 and 0x32f5 is 13045.
  USBDevice d{"1-2.3", "EOS R6", "Canon Inc.", 0x04a9, 0x32f5};
  EXPECT_EQ(json::Marshal(d),
            R"({"ID":"1-2.3","Name":"EOS R6","Manufacturer":"Canon Inc.","VendorID":1193,)"
            R"("ProductID":13045})");
}

TEST(Errors, TextsAndIdentityThroughWrapping) {
  struct Case {
    // A reference, so that the checks run on the shared error objects themselves.
    const base::Error& err;
    std::string text;
  };
  // The dashes and angle marks are spelled as bytes, which pins the messages to UTF-8.
  const Case cases[] = {
      {ErrNoCamera, "camera not connected"},
      {ErrManualFocus,
       "the lens is in manual focus (MF) \xe2\x80\x94 focus by hand or with the \xe2\x80\xb9 "
       "\xe2\x80\xba buttons and peaking"},
      {ErrNoAFLock,
       "autofocus couldn't lock \xe2\x80\x94 add contrast (film edge, grain) under the AF point, "
       "or focus manually with peaking"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // Two layers, one from Wrap and one from Errorf with %w, must both let the identity through.
    base::Error wrapped = base::Errorf("canon: autofocus: %w", base::Wrap("ptp", c.err));
    EXPECT_TRUE(base::Is(wrapped, c.err)) << c.text;
    // The same text without the identity is not the error.
    EXPECT_FALSE(base::Is(base::Error(c.text), c.err)) << c.text;
    // The wrapped error must match its own sentinel and neither of the others.
    for (const auto& other : cases) {
      if (&other.err != &c.err) {
        EXPECT_FALSE(base::Is(wrapped, other.err));
      }
    }
  }
}

TEST(Records, CaptureModeTakesOtherTextAsSingle) {
  // Includes the near misses: empty text, capitals and a trailing space.
  const std::pair<std::string, std::string> cases[] = {
      {"single", "single"}, {"hdr", "hdr"},    {"average", "average"}, {"highres", "highres"},
      {"foo", "single"},    {"", "single"},    {"HDR", "single"},      {"hdr ", "single"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CaptureMode(in), want) << in;
}

TEST(Records, StrayIsWrittenOnlyWhenSet) {
  // A single byte needs padding in Base64, hence "AQ==".
  File f{"DSC00001.ARW", {1}, 0, true};
  EXPECT_EQ(json::Marshal(f), R"({"Name":"DSC00001.ARW","Data":"AQ==","EV":0,"Stray":true})");
  f.Stray = false;
  EXPECT_EQ(json::Marshal(f), R"({"Name":"DSC00001.ARW","Data":"AQ==","EV":0})");
}

TEST(Errors, CaptureErrorKeepsTheCauseAndTheFiles) {
  const base::Error busy = base::Error::Sentinel("device busy");
  // Two bracket members with different offsets, so that a lost, reordered or altered file would
  // show in the comparison below.
  std::vector<File> files = {{"a.CR3", {1}, -2, false}, {"b.CR3", {2}, 0, false}};
  base::Error wrapped = base::Errorf("download: %w", busy);
  // The cause is itself a wrapped error, so Is has to look through CaptureError and then one layer
  // further.
  CaptureError ce(wrapped, files);
  EXPECT_EQ(ce.Text(), "download: device busy");
  EXPECT_TRUE(base::Is(ce, busy));
  // Found through further wrapping, with the files and the dynamic type kept.
  base::Error outer = base::Wrap("capture", ce);
  const CaptureError* got = base::As<CaptureError>(outer);
  // Stops the test here on null, since the next check dereferences the pointer.
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Files(), files);
  EXPECT_TRUE(base::Is(outer, busy));
  // An error with no CaptureError in it gives null, so callers must test the result before using
  // it.
  EXPECT_EQ(base::As<CaptureError>(base::Error("plain")), nullptr);
}

}  // namespace
}  // namespace pelorin::camera
