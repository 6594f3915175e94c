// Test-only: builds TIFF-family files (CR2, DNG, ARW fixtures) in memory.
//
// A file is a list of nodes: IFDs and raw byte blobs. Entries may point at
// other nodes (SubIFDs, ExifIFD, strip offsets, an IFD stored as the value of
// a MakerNote); Build lays every node out after the 8-byte header and fills
// the offsets in. Entries are sorted by tag (stable) unless SetSorted(false)
// keeps the order in which they were added.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace pelorin::raw::testing {

class TiffBuilder {
 public:
  explicit TiffBuilder(base::Endian bo = base::Endian::Little, uint16_t magic = 42) : bo_(bo), magic_(magic) {}

  int AddIFD() {
    nodes_.push_back(Node{true, {}, {}, -1});
    return static_cast<int>(nodes_.size()) - 1;
  }
  int AddBlob(std::string bytes) {
    nodes_.push_back(Node{false, {}, std::move(bytes), -1});
    return static_cast<int>(nodes_.size()) - 1;
  }
  std::string& Blob(int node) { return nodes_[node].blob; }
  void SetNext(int ifd, int next) { nodes_[ifd].next = next; }
  void SetSorted(bool sorted) { sorted_ = sorted; }

  // An entry with raw value bytes (already in the file's byte order).
  void Raw(int ifd, uint16_t tag, uint16_t type, uint32_t count, std::string bytes) {
    nodes_[ifd].entries.push_back(Entry{tag, type, count, std::move(bytes), {}, false});
  }
  void Bytes(int ifd, uint16_t tag, const std::vector<uint8_t>& v, uint16_t type = 1) {
    Raw(ifd, tag, type, static_cast<uint32_t>(v.size()), std::string(v.begin(), v.end()));
  }
  void Ascii(int ifd, uint16_t tag, const std::string& s) {
    std::string v = s + '\0';
    Raw(ifd, tag, 2, static_cast<uint32_t>(v.size()), v);
  }
  void Short(int ifd, uint16_t tag, const std::vector<uint32_t>& v, uint16_t type = 3) {
    std::string b;
    for (uint32_t x : v) Put16(b, static_cast<uint16_t>(x));
    Raw(ifd, tag, type, static_cast<uint32_t>(v.size()), b);
  }
  void Long(int ifd, uint16_t tag, const std::vector<uint32_t>& v, uint16_t type = 4) {
    std::string b;
    for (uint32_t x : v) Put32(b, x);
    Raw(ifd, tag, type, static_cast<uint32_t>(v.size()), b);
  }
  // Rationals as numerator/denominator pairs (type 5, or 10 signed).
  void Rational(int ifd, uint16_t tag, const std::vector<std::pair<int64_t, int64_t>>& v, uint16_t type = 5) {
    std::string b;
    for (auto [n, d] : v) {
      Put32(b, static_cast<uint32_t>(n));
      Put32(b, static_cast<uint32_t>(d));
    }
    Raw(ifd, tag, type, static_cast<uint32_t>(v.size()), b);
  }
  // LONG values holding the file offsets of other nodes (SubIFDs, strips).
  void Offsets(int ifd, uint16_t tag, const std::vector<int>& nodes, uint16_t type = 4) {
    nodes_[ifd].entries.push_back(Entry{tag, type, static_cast<uint32_t>(nodes.size()), {}, nodes, false});
  }
  // An UNDEFINED value that is another IFD node itself (a CR2 MakerNote).
  void Embedded(int ifd, uint16_t tag, int node) {
    nodes_[ifd].entries.push_back(Entry{tag, 7, 0, {}, {node}, true});
  }

  // The finished file; first is the IFD whose offset goes into the header.
  std::string Build(int first) {
    if (sorted_) {
      for (Node& n : nodes_) {
        std::stable_sort(n.entries.begin(), n.entries.end(),
                         [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
      }
    }
    // Pass 1: offsets of every node.
    std::vector<int64_t> at(nodes_.size());
    int64_t pos = 8;
    for (size_t i = 0; i < nodes_.size(); i++) {
      pos += pos & 1;
      at[i] = pos;
      pos += NodeSize(static_cast<int>(i));
    }
    std::string out;
    if (bo_ == base::Endian::Little) {
      out = "II";
    } else {
      out = "MM";
    }
    Put16(out, magic_);
    Put32(out, first >= 0 ? static_cast<uint32_t>(at[first]) : 0);
    for (size_t i = 0; i < nodes_.size(); i++) {
      out.resize(static_cast<size_t>(at[i]), '\0');
      WriteNode(out, static_cast<int>(i), at);
    }
    return out;
  }

  void Put16(std::string& b, uint16_t v) const {
    bo_ == base::Endian::Little ? base::PutLE16(b, v) : base::PutBE16(b, v);
  }
  void Put32(std::string& b, uint32_t v) const {
    bo_ == base::Endian::Little ? base::PutLE32(b, v) : base::PutBE32(b, v);
  }

 private:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string bytes;
    std::vector<int> refs;
    bool embedded;
  };
  struct Node {
    bool isIFD;
    std::vector<Entry> entries;
    std::string blob;
    int next;
  };

  int64_t ValueSize(const Entry& e) const {
    if (e.embedded) return NodeSize(e.refs[0]);
    if (!e.refs.empty()) return 4 * static_cast<int64_t>(e.refs.size());
    return static_cast<int64_t>(e.bytes.size());
  }
  int64_t NodeSize(int i) const {
    const Node& n = nodes_[i];
    if (!n.isIFD) return static_cast<int64_t>(n.blob.size());
    int64_t size = 2 + 12 * static_cast<int64_t>(n.entries.size()) + 4;
    for (const Entry& e : n.entries) {
      if (e.embedded) continue;
      const int64_t v = ValueSize(e);
      if (v > 4) size += v + (v & 1);
    }
    return size;
  }
  void WriteNode(std::string& out, int i, const std::vector<int64_t>& at) {
    const Node& n = nodes_[i];
    if (!n.isIFD) {
      out += n.blob;
      return;
    }
    const int64_t base = at[i];
    int64_t extra = base + 2 + 12 * static_cast<int64_t>(n.entries.size()) + 4;
    std::string values;
    Put16(out, static_cast<uint16_t>(n.entries.size()));
    for (const Entry& e : n.entries) {
      std::string bytes = e.bytes;
      uint32_t count = e.count;
      if (e.embedded) {
        count = static_cast<uint32_t>(NodeSize(e.refs[0]));
        Put16(out, e.tag);
        Put16(out, e.type);
        Put32(out, count);
        Put32(out, static_cast<uint32_t>(at[e.refs[0]]));
        continue;
      }
      if (!e.refs.empty()) {
        bytes.clear();
        for (int r : e.refs) Put32(bytes, static_cast<uint32_t>(at[r]));
      }
      Put16(out, e.tag);
      Put16(out, e.type);
      Put32(out, count);
      if (bytes.size() > 4) {
        Put32(out, static_cast<uint32_t>(extra + static_cast<int64_t>(values.size())));
        values += bytes;
        if (bytes.size() & 1) values += '\0';
      } else {
        bytes.resize(4, '\0');
        out += bytes;
      }
    }
    Put32(out, n.next >= 0 ? static_cast<uint32_t>(at[n.next]) : 0);
    out += values;
  }

  base::Endian bo_;
  uint16_t magic_;
  bool sorted_ = true;
  std::vector<Node> nodes_;
};

}  // namespace pelorin::raw::testing
