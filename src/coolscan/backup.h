// Service backups of a Coolscan's state: the calibration arrays and
// payloads, window descriptors, parameters, motor table, diagnostic and
// inquiry pages, and for a full backup every readable memory range and the
// LS-40's flash pages. A backup is stored as a zip file (WriteZip) and read
// back (ReadBackup); Restore writes its flat-field and black arrays back
// into the scanner it was taken from.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "coolscan/scanner.h"

namespace pelorin::coolscan {

// "changing the calibration isn't verified for this scanner model (readout
// and backup only)".
extern const base::Error errCalUnverified;

// A byte sink: takes all of the bytes or throws.
using ByteSink = std::function<void(std::span<const uint8_t>)>;

// One backup. A plain value: nothing changes it after it is made.
struct Backup {
  std::string Model;      // the model's name ("LS-40 ED")
  std::string Product;    // INQUIRY product identification
  std::string Firmware;   // INQUIRY revision
  std::string Serial;     // "" when unknown
  std::string Transport;  // the device's Transport()
  base::Time Taken;       // local time
  int Pixels = 0;         // calibrated pixel count when taken
  std::string Reason;
  std::map<std::string, std::string> Errors;            // item name -> error text
  std::map<std::string, std::vector<uint8_t>> Items;    // item name -> bytes (not in JSON)
  static const base::json::Record<Backup>& JSONRecord();

  // Writes the zip file: manifest.json, readme.txt, then the items in byte
  // order of their names, each Deflate-compressed without a modification
  // time. Throws the sink's or the archive writer's error.
  void WriteZip(const ByteSink& write) const;
  // "LS-40 ED sn 00123456 fw 1.02, 61 items, 460 KB[, unreadable: a, b]".
  std::string Summary() const;
};

// The fixed text of the zip's readme.txt (16 lines, 1024 bytes).
extern const std::string_view kBackupReadme;

// Collects a backup of s (LS-40 ED, LS-50 ED, LS-2000 and LS-4000 ED; others
// throw errNoService). progress, when set, is called with a short text at
// each stage. Only the ready wait, the pixel count and the flat-field and
// black arrays end the backup; every other item that fails is recorded in
// Errors.
Backup TakeBackup(Scanner& s, const base::Context& ctx, bool full, const std::string& reason,
                  const std::function<void(const std::string&)>& progress = nullptr);

// The LS-40 frame table as a backup stores it: the 6-byte reply header and
// the table. Throws when the header gives no plausible length.
std::vector<uint8_t> backupFrameTable(Scanner& s, const base::Context& ctx);

// Reads a zip file written by WriteZip. The zip comes from outside: at most
// 512 members, 1 MiB per member and 16 MiB in all are read, counting the
// bytes actually decompressed.
Backup ReadBackup(std::span<const uint8_t> zip);

// Writes the backup's flat-field and black arrays into s after checking
// that the backup belongs to it (model, firmware, serial, pixel count);
// nothing is written before those checks pass. Marks the calibration as
// custom at the end.
void Restore(Scanner& s, const base::Context& ctx, const Backup& b);

}  // namespace pelorin::coolscan
