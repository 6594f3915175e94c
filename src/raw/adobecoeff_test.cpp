/*
 * Guards the embedded colour table and the lookup built on it. The table is written back as text
 * and compared with the shared source file, then checked for row counts, maker grouping and rows
 * that can't be reached. The remaining tests run real-looking Make and Model texts through the
 * lookup and through its two normalising steps.
 */
#include "raw/adobecoeff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace pelorin::raw {
namespace {

// The directory is a string literal supplied by the build as a macro.
const std::string kSharedTable = std::string(PELORIN_SHARED_DIR) + "/data/camera-matrices.tsv";

// The embedded table written back in the shared file's form.
std::string reserialise() {
  std::string out;
  for (const char* h : adobeCoeffHeader()) out += std::string(h) + "\n";
  for (const adobeCoeff& r : adobeCoeffTable()) {
    out += std::string(r.maker) + "\t" + r.prefix + "\t" + std::to_string(r.black) + "\t" + std::to_string(r.maximum);
    // Rows with nine coefficients still get their last three tabs, with empty fields, so each row
    // has the same sixteen columns and the texts can match byte for byte.
    for (int i = 0; i < 12; i++) out += "\t" + (i < r.ncoeff ? std::to_string(r.matrix[i]) : std::string());
    out += "\n";
  }
  return out;
}

TEST(ColourTable, EqualsSharedFile) {
  // Binary mode stops the platform from translating line ends before the comparison.
  std::ifstream in(kSharedTable, std::ios::binary);
  if (!in) GTEST_SKIP() << "no " << kSharedTable << ": the embedded copy is not compared";
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(ss.str() == reserialise())
      << "src/raw/adobecoeff_data.inc differs from " << kSharedTable
      << "; run scripts/import-camera-matrices.py";
}

// The exact counts make a lost or doubled row show up even where the shared file is absent and the
// comparison above is skipped.
TEST(ColourTable, CountsAndMakerOrder) {
  const auto rows = adobeCoeffTable();
  ASSERT_EQ(rows.size(), 807u);
  const std::vector<std::string> order = {
      "Agfa",    "Apple",     "Broadcom", "Canon",     "Casio",  "CINE",     "Contax",  "DXO",    "Epson",
      "Fujifilm", "GITUP",    "GoPro",    "Hasselblad", "HTC",   "Imacon",   "Kodak",   "Leaf",   "Leica",
      "Micron",  "Minolta",   "Motorola", "Nikon",     "Olympus", "OmniVison", "Pentax", "Panasonic",
      "PhaseOne", "Photron",  "Polaroid", "RED",       "Ricoh",  "Samsung",  "Sigma",   "Sinar",  "Sony",
      "YI"};
  std::vector<std::string> seen;
  std::map<std::string, int> count;
  int black = 0, maximum = 0;
  for (const adobeCoeff& r : rows) {
    // A maker is added each time it changes from one row to the next, so a maker split into two
    // groups appears twice and breaks the comparison with the expected order.
    if (seen.empty() || seen.back() != r.maker) seen.push_back(r.maker);
    count[r.maker]++;
    // Adds 1 for a row with an override and 0 otherwise.
    black += r.black != 0;
    maximum += r.maximum != 0;
  }
  EXPECT_EQ(seen, order);  // each maker's rows together, in this order
  EXPECT_EQ(count["Canon"], 148);
  EXPECT_EQ(count["Nikon"], 93);
  EXPECT_EQ(count["Sony"], 84);
  EXPECT_EQ(count["Panasonic"], 80);
  EXPECT_EQ(count["Fujifilm"], 78);
  EXPECT_EQ(count["Olympus"], 67);
  EXPECT_EQ(black, 117);
  EXPECT_EQ(maximum, 144);
}

// The lookup returns the first match, so if "EOS 5D" stood before "EOS 5D Mark IV", the later row
// could not be found. Equal prefixes are caught too, since a text starts with itself.
TEST(ColourTable, NoRowHiddenByEarlierPrefix) {
  const auto rows = adobeCoeffTable();
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  for (size_t i = 0; i < rows.size(); i++) {
    for (size_t j = 0; j < i; j++) {
      // Rows of different makers cannot hide each other, as the lookup also compares the maker.
      if (std::string(rows[i].maker) != rows[j].maker) continue;
      const std::string later = upper(rows[i].prefix), earlier = upper(rows[j].prefix);
      EXPECT_FALSE(later.starts_with(earlier))
          << rows[i].maker << " \"" << rows[i].prefix << "\" is hidden by \"" << rows[j].prefix << "\"";
    }
  }
}

TEST(ColourTable, SampleRows) {
  const adobeCoeff* r = lookupAdobeCoeff("Canon", "Canon EOS 5D Mark IV");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->prefix), "EOS 5D Mark IV");
  EXPECT_EQ(r->black, 0);
  EXPECT_EQ(r->maximum, 0);
  // Nine values are given for an array of twelve; the rest are zero, so the row's unused entries
  // must be zero as well.
  EXPECT_EQ(r->matrix, (std::array<int32_t, 12>{6446, -366, -864, -4436, 12204, 2513, -952, 2496, 6348}));
  // The model goes on after the part the table knows; a prefix match ignores that tail.
  r = lookupAdobeCoeff("Canon", "Canon EOS 350D DIGITAL");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->maximum, 4095);
  EXPECT_EQ(r->matrix[0], 6018);
  EXPECT_EQ(r->matrix[8], 7642);
  r = lookupAdobeCoeff("Broadcom", "RPi IMX219");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->black, 66);
  EXPECT_EQ(r->maximum, 1023);
  r = lookupAdobeCoeff("OLYMPUS IMAGING CORP.", "TG-6");
  ASSERT_NE(r, nullptr);
  // One short prefix serves a whole family: "TG-6" finds the row "TG-".
  EXPECT_EQ(std::string(r->prefix), "TG-");
  EXPECT_EQ(coeffMatrix(*lookupAdobeCoeff("Canon", "EOS 5D Mark IV"))[0], 0.6446f);
}

TEST(ColourTable, Lookups) {
  struct Case {
    const char* make;
    const char* model;
    const char* maker;   // "" = no row
    const char* prefix;
  };
  // The cases cover regional names, differing case, a long name against its shorter relative, the
  // Olympus spelling and a padded make. The last two give no row, one for an unknown maker and one
  // for an unknown model of a known maker.
  const Case cases[] = {
      {"Canon", "Canon EOS REBEL T7i", "Canon", "EOS 800D"},
      {"Canon", "EOS Kiss X9i", "Canon", "EOS 800D"},
      {"Canon", "Canon EOS 9000D", "Canon", "EOS 77D"},
      {"Canon", "eos 5d mark iv", "Canon", "EOS 5D Mark IV"},
      {"Canon", "Canon EOS 5D Mark III", "Canon", "EOS 5D Mark III"},
      {"Canon", "Canon EOS 5D", "Canon", "EOS 5D"},
      {"OLYMPUS CORPORATION", "E-M1MarkII", "Olympus", "E-M1 Mark II"},
      {"OLYMPUS CORPORATION", "E-M1", "Olympus", "E-M1"},
      {"OM Digital Solutions", "E-M1MarkIII", "Olympus", "E-M1 Mark III"},
      {"NIKON CORPORATION", "NIKON D850", "Nikon", "D850"},
      {"  SONY ", "ILCE-7RM4", "Sony", "ILCE-7RM4"},
      {"Acme Cameras", "EOS 5D Mark IV", "", ""},
      {"Canon", "PowerShot Imaginary 9000", "", ""},
  };
  for (const Case& c : cases) {
    const adobeCoeff* r = lookupAdobeCoeff(c.make, c.model);
    if (std::string(c.maker).empty()) {
      EXPECT_EQ(r, nullptr) << c.make << " " << c.model;
      continue;
    }
    // An assertion is needed here because the next lines dereference r.
    ASSERT_NE(r, nullptr) << c.make << " " << c.model;
    EXPECT_EQ(std::string(r->maker), c.maker);
    EXPECT_EQ(std::string(r->prefix), c.prefix) << c.model;
  }
}

TEST(ColourTable, MakerAliasesAndModels) {
  EXPECT_EQ(canonicalMaker("OM Digital Solutions"), "Olympus");
  EXPECT_EQ(canonicalMaker("Phase One A/S"), "PhaseOne");
  EXPECT_EQ(canonicalMaker("KONICA MINOLTA"), "Minolta");
  EXPECT_EQ(canonicalMaker("NIKON CORPORATION"), "Nikon");
  EXPECT_EQ(canonicalMaker("OLYMPUS IMAGING CORP."), "Olympus");
  EXPECT_EQ(canonicalMaker("Nobody"), "");
  EXPECT_EQ(normalizedModel("Canon", "  Canon EOS R5 "), "EOS R5");
  EXPECT_EQ(normalizedModel("Canon", "Canon"), "Canon");  // not longer than the maker
  EXPECT_EQ(normalizedModel("Canon", "EOS Rebel T7i"), "EOS 800D");
  EXPECT_EQ(normalizedModel("Canon", "eos r6"), "eos r6");  // not upper-cased
  EXPECT_EQ(normalizedModel("Olympus", "E-M5MarkII"), "E-M5 Mark II");
  // The two spaces shrink to one. The match takes just the I, and the V follows as an ordinary
  // character.
  EXPECT_EQ(normalizedModel("Olympus", "E-M10 Mark  IV"), "E-M10 Mark IV");
  EXPECT_EQ(normalizedModel("Olympus", "PEN-F Mark2"), "PEN-F Mark 2");
  // Vertical tab is not white space for the Olympus pattern.
  EXPECT_EQ(normalizedModel("Olympus", "E-M1\vMarkII"), "E-M1\v Mark II");
  // The tab itself is the character before "Mark", so the space in front of it is left as it was.
  EXPECT_EQ(normalizedModel("Olympus", "E-M1 \vMarkII"), "E-M1 \v Mark II");
  EXPECT_EQ(normalizedModel("Olympus", "E-M1MarkIIMarkIII"), "E-M1 Mark IIMarkIII");  // no overlap
  // The first "Mark" has no number after it and is copied as it stands; the search goes on and
  // finds the second.
  EXPECT_EQ(normalizedModel("Olympus", "A Mark B MarkII"), "A Mark B Mark II");
  EXPECT_EQ(normalizedModel("Olympus", "XMark"), "XMark");
  EXPECT_EQ(normalizedModel("Olympus", "Mark II"), "Mark II");  // nothing before Mark
  EXPECT_EQ(normalizedModel("Sony", "ILCE-7M3"), "ILCE-7M3");
}

}  // namespace
}  // namespace pelorin::raw
