// Packet queues shared by the emulated USB device controllers: a transfer
// is a list of packets, and a packet shorter than the endpoint's maximum
// ends a host read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace pelorin::coolemu {

using packetQueue = std::deque<std::vector<uint8_t>>;

// Appends bytes to q as packets of at most size bytes (the last shorter).
// Empty input adds nothing.
void splitPackets(packetQueue& q, const std::vector<uint8_t>& bytes, size_t size);

// The host's bulk IN read: packets from the head while the total is below
// maximum; a packet taken in part keeps its rest and ends the read, a whole
// packet shorter than size ends it. Not ok when q is empty.
std::pair<std::vector<uint8_t>, bool> takeIn(packetQueue& q, size_t maximum, size_t size);

// Up to maximum bytes from cur, then from the packets of q in order (a
// packet taken in part keeps its rest at the head). lastShort tells whether
// the last packet taken whole from q was shorter than size.
std::vector<uint8_t> takeOut(std::vector<uint8_t>& cur, packetQueue& q, size_t maximum, size_t size,
                             bool* lastShort);

}  // namespace pelorin::coolemu
