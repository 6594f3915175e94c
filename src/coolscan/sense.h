// The sense bytes of a Coolscan command, what they mean, and the error value
// of a command the scanner refused.
//
// Every Coolscan answers a command with a SCSI status; a CHECK CONDITION
// carries five sense bytes. On these scanners the FRU byte's high nibble
// names the channel or sub-unit and its low nibble a variant, stage, step or
// motor number, which the user messages of Describe show.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json_fwd.h"

namespace pelorin::coolscan {

// The sense bytes of one command. Key 0 means the command completed (GOOD).
struct Sense {
  uint8_t Key = 0;   // "Key": sense key, 0..15
  uint8_t ASC = 0;   // "ASC": additional sense code
  uint8_t ASCQ = 0;  // "ASCQ": qualifier
  uint8_t Info = 0;  // "Info"
  uint8_t FRU = 0;   // "FRU": field-replaceable unit

  // "kk-aa-qq-ii" in hexadecimal; the FRU is left out.
  std::string String() const;
  bool operator==(const Sense&) const = default;
  static const base::json::Record<Sense>& JSONRecord();
};

// Describe gives the user message for a sense, or "" when none applies. The
// info byte is not used.
std::string Describe(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t info, uint8_t fru);

// SenseError is a CHECK CONDITION that the command layer did not absorb. It
// holds one Sense; find it through any wrapping with base::As<SenseError>.
// Its text: the phrase of the sense key, then ": " and the Describe message
// when there is one, then " (sense kk-aa-qq-ii)".
class SenseError : public base::Error {
 public:
  explicit SenseError(const Sense& sense);
  const Sense& sense() const noexcept { return sense_; }
  std::shared_ptr<const base::Error> Clone() const override;

 private:
  Sense sense_;
};

// "no film in the scanner — insert a strip ...": no film or no adapter.
// Compare with base::Is.
extern const base::Error errNoFilm;

// The status word: the outcome of one command folded into single bits. A
// ready status has no bits. ready and cmd take an accept mask of the same
// bits.
using Status = int;
inline constexpr Status statusReady = 0;
inline constexpr Status statusNoFilm = 4;    // no film or no adapter
inline constexpr Status statusBusy = 8;      // busy or still coming up
inline constexpr Status statusError = 16;    // failed; an error accompanies it
inline constexpr Status statusReissue = 32;  // issue the scan command again
inline constexpr Status statusInit = 64;     // the initialise operation is needed

// classify folds a completed command's sense into a status. It throws the
// SenseError of the sense for every combination that is no state of the
// scanner (the status is then statusError).
Status classify(const Sense& sense);

}  // namespace pelorin::coolscan
