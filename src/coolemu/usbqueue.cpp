#include "coolemu/usbqueue.h"

#include <algorithm>

namespace pelorin::coolemu {

void splitPackets(packetQueue& q, const std::vector<uint8_t>& bytes, size_t size) {
  for (size_t i = 0; i < bytes.size(); i += size) {
    const size_t n = std::min(size, bytes.size() - i);
    q.emplace_back(bytes.begin() + long(i), bytes.begin() + long(i + n));
  }
}

namespace {

// Moves packets from the head of q to out while out is below maximum; a
// packet taken in part keeps its rest at the head and ends the move. For a
// packet taken whole, lastShort (when set) records whether it was shorter
// than size, and stopShort ends the move after it.
void drain(packetQueue& q, std::vector<uint8_t>& out, size_t maximum, size_t size, bool stopShort,
           bool* lastShort) {
  while (!q.empty() && out.size() < maximum) {
    auto& p = q.front();
    const size_t room = maximum - out.size();
    if (p.size() > room) {
      out.insert(out.end(), p.begin(), p.begin() + long(room));
      p.erase(p.begin(), p.begin() + long(room));
      return;
    }
    const bool isShort = p.size() < size;
    if (lastShort) *lastShort = isShort;
    out.insert(out.end(), p.begin(), p.end());
    q.pop_front();
    if (stopShort && isShort) return;
  }
}

}  // namespace

std::pair<std::vector<uint8_t>, bool> takeIn(packetQueue& q, size_t maximum, size_t size) {
  if (q.empty()) return {{}, false};
  std::vector<uint8_t> out;
  drain(q, out, maximum, size, true, nullptr);
  return {std::move(out), true};
}

std::vector<uint8_t> takeOut(std::vector<uint8_t>& cur, packetQueue& q, size_t maximum, size_t size,
                             bool* lastShort) {
  const size_t k = std::min(maximum, cur.size());
  std::vector<uint8_t> out(cur.begin(), cur.begin() + long(k));
  cur.erase(cur.begin(), cur.begin() + long(k));
  drain(q, out, maximum, size, false, lastShort);
  return out;
}

}  // namespace pelorin::coolemu
