/*
 * Answers what sets one Coolscan model apart from another by looking it up in a constant table. A
 * Model carries only an integer, the index of its row, so the accessors go through row() and read
 * one column each. modelFromProduct works the other way, from a product string to a row index. The
 * order of the rows must therefore stay in step with the Model constants in the header.
 */
#include "coolscan/model.h"

#include <array>
#include <stdexcept>

namespace pelorin::coolscan {

namespace {

// Rows are filled by position, so a new field needs its value at the same place in each row of
// kModels.
struct ModelRow {
  const char* name;
  const char* product;  // INQUIRY product string; "" never matches
  bool ls40Family;
  bool service;
  bool calWritable;
  bool lut;
  bool multiSample;
  int calChannels;
  bool initialises;
};

// One row per Model value, in value order.
constexpr std::array<ModelRow, 9> kModels{{
    //  name          product        ls40   service calWr  lut    multi  cal init
    {"unknown", "", false, false, false, true, false, 4, false},
    {"LS-30", "COOLSCANIII", false, false, false, true, false, 4, false},
    {"LS-40 ED", "LS-40 ED", true, true, true, true, false, 4, false},
    {"LS-50 ED", "LS-50 ED", true, true, false, true, false, 3, false},
    {"LS-2000", "LS-2000", false, true, true, true, true, 4, false},
    {"LS-4000 ED", "LS-4000 ED", true, true, false, true, true, 3, false},
    {"LS-5000 ED", "LS-5000 ED", false, false, false, false, true, 4, false},
    {"LS-8000 ED", "LS-8000 ED", false, false, false, true, true, 4, true},
    {"LS-9000 ED", "LS-9000 ED", false, false, false, false, true, 4, true},
}};

const ModelRow& row(int v) {
  // A value outside the table is a programming error, never device input.
  if (v < 0 || v >= static_cast<int>(kModels.size())) throw std::logic_error("coolscan: model value out of range");
  return kModels[static_cast<size_t>(v)];
}

}  // namespace

std::string Model::String() const { return row(v_).name; }
std::string_view Model::Product() const { return row(v_).product; }
bool Model::ls40Family() const { return row(v_).ls40Family; }
bool Model::ServiceSupported() const { return row(v_).service; }
bool Model::CalWritable() const { return row(v_).calWritable; }
bool Model::HasLUT() const { return row(v_).lut; }
bool Model::MultiSample() const { return row(v_).multiSample; }
int Model::calChannels() const { return row(v_).calChannels; }
bool Model::initialisesOnDemand() const { return row(v_).initialises; }

// The match is exact and case-sensitive: "LS-40 ED" gives Model 2, "ls-40 ed" gives ModelUnknown.
Model modelFromProduct(std::string_view product) {
  if (product.empty()) return ModelUnknown;
  for (size_t i = 1; i < kModels.size(); ++i) {
    if (product == kModels[i].product) return Model(static_cast<int>(i));
  }
  return ModelUnknown;
}

}  // namespace pelorin::coolscan
