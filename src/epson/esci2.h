// ESC/I-2, Epson's token-based command set, from the host's side.
//
// After the ESC/I lock FS X (answered by ACK) every command is a 12-byte
// text header, the code padded to four characters, "x" and the data length
// as seven upper-case hex digits ("%-4sx%07X"), then the data. Every reply
// is a 64-byte header of the same shape (bytes 12..63 carry header tokens,
// NUL-padded) and its data. Parameters and results are token streams: "#",
// a three-character code, then values whose first character tells their
// kind: "h" + 3 hex digits n + n bytes, "x" + 7 hex digits n + n bytes,
// "i" + 7 decimal characters, or any other 4-byte literal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "epson/esci.h"

namespace pelorin::epson {

struct token {
  std::string Code;
  std::vector<std::string> Values;
  bool operator==(const token&) const = default;
};

// The tokens parsed and, on a defect, the error (the tokens so far stay).
struct tokensResult {
  std::vector<token> tokens;
  std::optional<base::Error> err;
};
tokensResult parseTokens(std::span<const uint8_t> b);
inline tokensResult parseTokens(std::string_view s) {
  return parseTokens(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The decimal number in text (white space around it removed); 0 otherwise.
int64_t ival(std::string_view text);

// One token value for tok: an integer ("i%07d") or a text ("%-4s").
using tokValue = std::variant<int64_t, std::string>;
std::string tok(std::string_view code, std::initializer_list<tokValue> values = {});

// The largest reply the queries take; the data phase passes its own.
inline constexpr size_t maxQueryReply = 1 << 20;

// What one command brought back: bytes 12..63 of the reply header
// (untrimmed) and the reply data.
struct cmdReply {
  std::string header;
  std::vector<uint8_t> data;
};

// The INFO answer.
struct infoReply {
  std::string product;
  int64_t optical = 0, lowest = 0, highest = 0, areaW = 0, areaH = 0;
  bool infrared = false;
};

// The ESC/I-2 channel over a pipe it does not own. One thread at a time.
// Every operation throws base::Error.
class esci2 {
 public:
  esci2(Pipe* p, LogHook log = nullptr) : p(p), log(std::move(log)) {}

  // FS X and its ACK; "lock: %w" on failure.
  void lock();
  // One command and its reply. A reply longer than maxReply bytes fails
  // before its data is read (the data stays in the pipe).
  cmdReply cmd(std::string_view code, std::span<const uint8_t> data = {}, size_t maxReply = maxQueryReply);
  infoReply info();
  // True while the lamp warms up; "scanner error %v" for an ERR token.
  bool status();

  Pipe* p;
  LogHook log;
  bool locked = false;

 private:
  esci raw() const { return esci(p); }
};

// The characters of s read as a hexadecimal number (the lengths in ESC/I-2
// headers); none when any is not a hex digit. Shared with the simulator.
std::optional<size_t> hexNumber(std::string_view s);

}  // namespace pelorin::epson
