#include "coolemu/usbqueue.h"

#include <algorithm>

namespace pelorin::coolemu {

void splitPackets(packetQueue& q, const std::vector<uint8_t>& bytes, size_t size) {
  for (size_t i = 0; i < bytes.size(); i += size) {
    const size_t n = std::min(size, bytes.size() - i);
    q.emplace_back(bytes.begin() + long(i), bytes.begin() + long(i + n));
  }
}

std::pair<std::vector<uint8_t>, bool> takeIn(packetQueue& q, size_t maximum, size_t size) {
  if (q.empty()) return {{}, false};
  std::vector<uint8_t> out;
  while (!q.empty() && out.size() < maximum) {
    auto& p = q.front();
    const size_t room = maximum - out.size();
    if (p.size() > room) {
      out.insert(out.end(), p.begin(), p.begin() + long(room));
      p.erase(p.begin(), p.begin() + long(room));
      break;
    }
    const bool isShort = p.size() < size;
    out.insert(out.end(), p.begin(), p.end());
    q.pop_front();
    if (isShort) break;
  }
  return {std::move(out), true};
}

std::vector<uint8_t> takeOut(std::vector<uint8_t>& cur, packetQueue& q, size_t maximum, size_t size,
                             bool* lastShort) {
  std::vector<uint8_t> out;
  const size_t k = std::min(maximum, cur.size());
  out.insert(out.end(), cur.begin(), cur.begin() + long(k));
  cur.erase(cur.begin(), cur.begin() + long(k));
  while (!q.empty() && out.size() < maximum) {
    auto& p = q.front();
    const size_t room = maximum - out.size();
    if (p.size() > room) {
      out.insert(out.end(), p.begin(), p.begin() + long(room));
      p.erase(p.begin(), p.begin() + long(room));
      break;
    }
    if (lastShort) *lastShort = p.size() < size;
    out.insert(out.end(), p.begin(), p.end());
    q.pop_front();
  }
  return out;
}

}  // namespace pelorin::coolemu
