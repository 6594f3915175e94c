// Test-only: one small crafted file of every raw format and layout family
// the decoder reads, plus the byte strings that exercise format detection.
// The entry tests decode them, and the fuzz corpora of Decode and
// ReadMetadata are seeded with them (testdata/fuzz/raw/decode, .../metadata).
#pragma once

#include <string>
#include <vector>

#include "raw/testing/crxenc.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/nefenc.h"
#include "raw/testing/orfenc.h"
#include "raw/testing/rafenc.h"
#include "raw/testing/rw2enc.h"
#include "raw/testing/tiffbuilder.h"

namespace pelorin::raw::testing {

struct NamedFile {
  std::string name;  // file name of the seed, with the format's extension
  std::string bytes;
};

// A plain TIFF naming only a maker and a model.
inline std::string MakerTIFF(const std::string& make, const std::string& model = "K-1") {
  TiffBuilder tb;
  const int ifd0 = tb.AddIFD();
  tb.Ascii(ifd0, 271, make);
  tb.Ascii(ifd0, 272, model);
  return tb.Build(ifd0);
}

// Files that decode: one per format and main layout, kept small.
inline std::vector<NamedFile> CraftedRawFiles() {
  std::vector<NamedFile> out;
  {
    DNGOptions o;
    o.w = 32;
    o.h = 24;
    out.push_back({"canon.dng", MakeDNG(o).bytes});
    o.make = "NIKON CORPORATION";
    o.model = "NIKON D5000";
    o.bigEndian = true;
    out.push_back({"nikon.dng", MakeDNG(o).bytes});
    o.make = "OLYMPUS CORPORATION";
    o.model = "E-M1MarkIII";
    o.bigEndian = false;
    o.layout = DNGLayout::TilesLJPEG;
    o.w = 64;
    o.h = 48;
    out.push_back({"olympus-tiles.dng", MakeDNG(o).bytes});
  }
  {
    ARWOptions o;
    o.w = 64;
    o.h = 16;
    o.layout = ARWLayout::Curve;
    out.push_back({"curve.arw", MakeARW(o).bytes});
  }
  {
    CR2Options o;
    o.w = 48;
    o.h = 16;
    o.slices = {1, 24, 24};
    out.push_back({"sliced.cr2", MakeCR2(o).bytes});
  }
  {
    NEFOptions o;
    o.w = 32;
    o.h = 24;
    out.push_back({"huffman.nef", MakeNEF(o).bytes});
  }
  {
    ORFOptions o;
    o.w = 32;
    o.h = 16;
    out.push_back({"coded.orf", MakeORF(o).bytes});
  }
  {
    RW2Options o;
    o.w = 36;
    o.h = 16;
    o.width = 32;
    o.height = 4;
    out.push_back({"format7.rw2", MakeRW2(o).bytes});
  }
  {
    RAFOptions o;
    o.rawW = 36;
    o.rawH = 24;
    o.width = 30;
    o.height = 18;
    out.push_back({"xtrans.raf", MakeRAF(o).bytes});
  }
  {
    CRXOptions o;
    o.w = 96;
    o.h = 64;
    o.tileW = 96;
    o.tileH = 64;
    o.levels = 1;
    out.push_back({"crx.cr3", MakeCR3(EncodeCRX(o, TestFrame(o.w, o.h, 16383, 5)))});
  }
  return out;
}

// Byte strings that stop at detection or right after it.
inline std::vector<NamedFile> DetectionFiles() {
  std::vector<NamedFile> out = {
      {"empty.bin", ""},
      {"three.bin", "abc"},
      {"fujifilm-junk.raf", "FUJIFILM junk after the magic"},
      {"fujifil.bin", "FUJIFIL"},
      {"pentax.tif", MakerTIFF("PENTAX Corporation")},
  };
  const char* magics[] = {"II*\0", "MM\0*", "IIU\0", "IIRO", "IIRS", "MMOR"};
  const char* names[] = {"ii", "mm", "panasonic", "iiro", "iirs", "mmor"};
  for (int i = 0; i < 6; i++) {
    out.push_back({std::string("magic-") + names[i] + ".tif", std::string(magics[i], 4) + std::string(12, '\0')});
  }
  return out;
}

}  // namespace pelorin::raw::testing
