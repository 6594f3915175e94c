// The taking-lens database: the lenses of the public Lensfun project with
// their names, mounts, calibration frame and their distortion, lateral
// colour (TCA) and vignetting calibrations.
//
// It reads Lensfun XML documents (the "version 1" format: a root element
// holding <lens> elements), one at a time or all the members of the
// project's bzip2-compressed tar archive at once; answers searches and
// facet counts for the lens picker; and turns one lens into the recipe's
// lens correction record (neg::Lens) by interpolating its calibrations at a
// focal length and aperture.
//
// The database reads no files: callers hand it bytes. Those bytes come from
// a download, so they are treated as hostile: XML documents may not declare
// entities (no DTD expansion, no external entities), archive members are
// read up to 16 MiB each and archives are decompressed up to 256 MiB in all.
//
// Threads: a DB is filled by one thread (ParseTarBz2, or ParseXML calls in
// turn) before it is shared; afterwards Facets, Find and Profile only read
// it and may run on any number of threads at once. Lenses are shared
// (std::shared_ptr<const Lens>) and never change once read, so a result of
// Find stays valid after the DB is gone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "neg/recipe.h"

namespace pelorin::lensdb {

// One distortion calibration row: "poly3" keeps k1 in a; "poly5" k1, k2 in
// a, b; "ptlens" a, b, c. Unused coefficients are 0. Focal in mm.
struct distRow {
  double focal = 0;
  std::string model;
  double a = 0, b = 0, c = 0;
  bool operator==(const distRow&) const = default;
};

// One TCA row: red constant, linear, square term, then blue's (the cubic
// model of the recipe's lens record).
struct tcaRow {
  double focal = 0;
  std::array<double, 6> v{};
  bool operator==(const tcaRow&) const = default;
};

// One vignetting row of Lensfun's "pa" model: the light falloff
// 1 + k1 r² + k2 r⁴ + k3 r⁶ at a focal length (mm), aperture (f-number) and
// focus distance (m).
struct vigRow {
  double focal = 0;
  double aperture = 0;
  double distance = 0;
  std::array<double, 3> k{};
  bool operator==(const vigRow&) const = default;
};

// One database lens. JSON keys: "id", "maker", "model", "mounts" (left out
// when empty), "cropFactor", "aspect", "type" (left out when empty),
// "focalMin", "focalMax", "hasDistortion", "hasTCA", "hasVignetting",
// "source" (left out when empty). The lower-case fields are never written.
struct Lens {
  std::string ID;                   // Maker|Model|Crop, Crop as its shortest decimal
  std::string Maker;                // chosen language variant, trimmed
  std::string Model;                // chosen language variant, trimmed
  std::vector<std::string> Mounts;  // as read, untrimmed
  double Crop = 0;                  // crop factor of the calibration camera, > 0
  double Aspect = 0;                // long/short side of its frame, >= 1
  std::string Type;                 // projection as read, trimmed ("rectilinear", ...)
  double FocalMin = 0;              // mm
  double FocalMax = 0;              // mm; not above FocalMin for a prime
  bool HasDist = false;
  bool HasTCA = false;
  bool HasVig = false;
  std::string Source;  // file the lens came from

  std::string names;          // every maker and model text, untrimmed, space-joined, lower-case
  std::string makerLower;     // Maker lower-cased (for scoring search words)
  std::string modelLower;     // Model lower-cased
  std::vector<distRow> dist;  // ascending focal length
  std::vector<tcaRow> tca;    // ascending focal length
  std::vector<vigRow> vig;    // in the order read

  // The recipe's lens correction record at focal (mm; 0 or less: the focal
  // length of least distortion) and aperture (f-number; 0 or less reads
  // vignetting at f/8, and is copied into the record unchanged). Maker,
  // model, focal, aperture, zoom, calibration crop and aspect and the
  // interpolated calibrations; nothing else is set.
  neg::Lens Profile(double focal, double aperture) const;

  // The calibrations interpolated at focal length x (and aperture for
  // vignetting). Each needs rows of its kind.
  distRow distAt(double x) const;
  std::array<double, 6> tcaAt(double x) const;
  std::array<double, 3> vigAt(double x, double aperture) const;
  // The focal length whose distortion displaces least at the frame's short
  // half side times Aspect; FocalMin without rows.
  double leastDistortion() const;

  static const base::json::Record<Lens>& JSONRecord();
};

using LensPtr = std::shared_ptr<const Lens>;

// One facet entry: a maker or mount name and its number of lenses.
struct Count {
  std::string Name;  // "name"
  int Count = 0;     // "count"
  bool operator==(const struct Count&) const = default;
  static const base::json::Record<struct Count>& JSONRecord();
};

class DB {
 public:
  // Every accepted lens, in the order read.
  std::vector<LensPtr> Lenses;

  // Reads one Lensfun XML document and adds its lenses; source is the file
  // name stored in each lens's Source and used in the error text. A lens
  // whose id is already present is dropped, so the first one read wins. On
  // a damaged document throws "<source>: <reason>" and adds nothing of it.
  void ParseXML(std::string_view document, std::string_view source);

  // Makers and mounts of the usable lenses with their counts, each sorted
  // by lower-cased name. Mounts are counted over the lenses of maker only
  // (all lenses when maker is empty).
  std::pair<std::vector<Count>, std::vector<Count>> Facets(std::string_view maker) const;

  // Up to limit usable lenses that match every word of query, best first;
  // maker and mount, when not empty, must match exactly.
  std::vector<LensPtr> Find(std::string_view query, std::string_view maker, std::string_view mount, size_t limit) const;

  // The lens with this id, or null.
  LensPtr ByID(std::string_view id) const;

  // Puts lens in: in place of the lens with the same id (same position),
  // else at the end. For merging databases; lens must not be null.
  void Put(LensPtr lens);

 private:
  std::unordered_map<std::string, LensPtr> byID_;
};

// A lens id: maker|model|crop, the crop as the shortest decimal that reads
// back exactly ("1.5", "1").
std::string MakeID(std::string_view maker, std::string_view model, double crop);

// Reads every regular ".xml" member (any case, at most 16 MiB) of a
// bzip2-compressed tar archive held in memory into a new database. Members
// that do not parse are skipped. Throws the readers' errors, "the lens
// database archive is too large" past 256 MiB of decompressed bytes, and
// "no lens files in the database archive" when no member parsed.
DB ParseTarBz2(std::span<const uint8_t> data);

}  // namespace pelorin::lensdb
