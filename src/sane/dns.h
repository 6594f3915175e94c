// The small DNS codec of daemon discovery: one-shot Multicast DNS questions
// (RFC 6762) and the parsing of answers in the RFC 1035 message format.
// Every offset is checked before use; names follow at most 64 labels and
// compression pointers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelorin::sane {

// One resource record.
struct dnsRR {
  std::string name;  // owner name, ending in "."
  uint16_t typ = 0;
  std::string data;
  size_t dataOff = 0;  // offset of data in the message
};

// A query with ID 0, one question of type typ and class IN (the
// unicast-response bit clear).
std::string dnsQuery(std::string_view name, uint16_t typ);
// The name at off and the offset after it (after the first pointer
// followed, if any); {"", -1} on failure.
std::pair<std::string, int64_t> dnsName(std::string_view msg, size_t off);
// The records of a response. Throws "not a DNS response", "bad question",
// "bad record" or "bad record length"; records read before a failure are
// stored in partial when it is given.
std::vector<dnsRR> dnsParse(std::string_view msg, std::vector<dnsRR>* partial = nullptr);

}  // namespace pelorin::sane
