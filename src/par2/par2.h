// PAR 2.0 recovery files (the Parity Volume Set 2.0 format) for one file.
//
// Create writes "<file>.par2" beside a file: the critical packets (main, file
// description, slice checksums, creator) and Reed-Solomon recovery slices
// over GF(2^16), readable by any standard PAR 2.0 tool. Open reads a one-file
// recovery set written by anyone; Verify, VerifyReader and Repair check a
// file or a stream against it and rebuild damaged slices.
//
// Only a fixed subset of the format is written: one protected file per set,
// every packet in one file, recovery exponents 0, 1, 2, ... in order, and no
// optional packets besides the creator packet.
//
// Errors are thrown as base::Error. Create and Repair write through a
// temporary name ("<out>.tmp", "<path>.repair") that is renamed into place
// only when complete, so an older file is replaced only by a whole new one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "par2/md5.h"

namespace pelorin::par2 {

// Progress receives (bytes done, bytes in total).
using Progress = std::function<void(int64_t done, int64_t total)>;

// A byte stream: fills a prefix of buf and returns its length, 0 at the end
// of the stream; a read failure is thrown as base::Error.
using ReadFn = std::function<size_t(std::span<uint8_t> buf)>;

// The MD5 and CRC-32 of one input slice, both over the zero-padded slice.
struct SliceSum {
  Hash MD5{};
  uint32_t CRC32 = 0;
};

// The result of verifying or repairing.
struct Report {
  int Slices = 0;          // input slices of the set
  std::vector<int> Bad;    // damaged or missing slices, rising
  int Recovery = 0;        // recovery slices the set holds
  bool SizeOK = false;     // the data had exactly the set's length
  bool Intact = false;     // no bad slice and the right length
  bool CanRepair = false;  // Recovery >= number of bad slices
  bool Repaired = false;   // Repair rebuilt and replaced the file
  int64_t Size = 0;        // the set's file length

  bool operator==(const Report&) const = default;
  // JSON keys: "slices", "bad" (left out when empty), "recovery", "sizeOk",
  // "intact", "canRepair", "repaired", "size".
  static const base::json::Record<Report>& JSONRecord();
};

// ReportError is a failure of Repair that comes with the report made so far.
class ReportError : public base::Error {
 public:
  ReportError(Report report, const base::Error& err);
  const Report& report() const noexcept { return report_; }
  std::shared_ptr<const base::Error> Clone() const override;

 private:
  Report report_;
};

// A recovery set read by Open. A Set is only read by its methods, so one Set
// may be used from several threads.
struct Set {
  int64_t SliceSize = 0;
  std::string Name;  // file name from the file description
  int64_t Size = 0;  // length of the protected file
  Hash HashFull{};   // MD5 of the whole file
  Hash Hash16k{};    // MD5 of the first 16 KiB
  std::vector<SliceSum> Slices;
  // Exponent -> offset of the recovery data in the recovery file.
  std::map<uint32_t, int64_t> recovery;
  std::string par2;  // path of the recovery file that was read
  std::string Creator;

  int Recovery() const { return static_cast<int>(recovery.size()); }

  // Verify checks the file at path. A missing file is no error: every slice
  // is bad. Other failures to open or read are thrown.
  Report Verify(const std::string& path, const Progress& progress = {}) const;
  // VerifyReader reads the stream once, slice by slice, then to its end.
  Report VerifyReader(const ReadFn& read, const Progress& progress = {}) const;
  // Repair rebuilds the damaged slices of the file at path and replaces it.
  // Failures after verifying throw ReportError (the report inside).
  Report Repair(const std::string& path, const Progress& progress = {}) const;
};

// The number of recovery slices for n input slices at a redundancy share:
// ceil(n x redundancy), at least 1 and at most n. The archive check uses it
// for the count it wants, Create for the count it writes.
int RecoveryCount(int64_t n, double redundancy);

// Create writes the recovery file of input at output with the share
// redundancy of recovery data.
void Create(const std::string& input, const std::string& output, const Progress& progress,
            double redundancy);

// Open reads a recovery file.
Set Open(const std::string& path);

// ---- Building blocks, exposed for tests and benchmarks. ----

// Packet type fields, 16 bytes each, NULs included.
extern const std::string kTypeMain;
extern const std::string kTypeFileDesc;
extern const std::string kTypeIFSC;
extern const std::string kTypeCreator;
extern const std::string kTypeRecvSlic;
// The creator text "Pelorin AI".
extern const std::string kCreator;

// packet returns header and body of one packet (type: 16 bytes; body length a
// multiple of 4).
std::string packet(const std::string& type, std::string_view body, const Hash& setID);

// criticalPackets returns the critical block (main, file description, slice
// checksums, creator) and the recovery set ID.
std::pair<std::string, Hash> criticalPackets(const std::string& name, int64_t length,
                                             int64_t sliceSize, const Hash& hashFull,
                                             const Hash& hash16k,
                                             const std::vector<SliceSum>& sums);

// accumulate adds slice k's contribution (slice: zero-padded, slice size
// bytes; nk: logarithm of its constant) to the recovery buffers with
// exponents firstExp, firstExp + 1, ...
void accumulate(std::span<std::vector<uint8_t>> bufs, uint32_t firstExp,
                std::span<const uint8_t> slice, uint32_t nk);

// subtract removes intact slice l's contribution from the chosen recovery
// buffers, whose exponents are exps.
void subtract(std::span<std::vector<uint8_t>> bufs, std::span<const uint32_t> exps,
              std::span<const uint8_t> slice, uint32_t nl);

// invert returns the inverse of a square matrix over GF(2^16), by
// Gauss-Jordan elimination with the first non-zero pivot; a singular matrix
// throws "par2: singular matrix".
using Matrix = std::vector<std::vector<uint16_t>>;
Matrix invert(const Matrix& m);

}  // namespace pelorin::par2
