// Decoder oracle: encodings.py writes every first word (and, under each
// prefix and multi-word form, every second-word first byte with a set of
// second bytes), h8300-hms-objdump -m h8300s disassembles them at build
// time, and every case is compared with our decoder:
//   - an encoding objdump calls invalid (.word) must be illegal in ours;
//   - an encoding we execute must get the same instruction class (mnemonic
//     root) from objdump, and, unless it transfers control, the same length.
// objdump 2.16.1 also knows H8SX forms, which we treat as illegal; the other
// direction (objdump valid, ours illegal) is therefore not checked.
// Our decoder ignores some bits that the manuals fix (bit 3 of a 32-bit
// register field, the low nibble of JMP/JSR (ERn), the second byte of RTS
// and RTE, the third word of LDC/STC (d:24,ERs), ...), where objdump calls
// the encoding invalid or reads it as an H8SX form. Such a case passes when
// the same encoding with those bits at their fixed values agrees.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "h8/cpu.h"
#include "h8/flatbus.h"

namespace pelorin::h8 {
namespace {

constexpr uint32_t kStride = 16;

struct Dis {
  std::string root;  // mnemonic up to '.', '/' or blank; "" for .word
  uint32_t length = 0;
};

std::string Root(const std::string& m) {
  size_t end = m.find_first_of("./ \t");
  std::string r = m.substr(0, end);
  static const std::set<std::string> kBranches = {"bra", "brn", "bhi", "bls", "bcc", "bcs", "bne", "beq", "bvc",
                                                  "bvs", "bpl", "bmi", "bge", "blt", "bgt", "ble", "bhs", "blo",
                                                  "bt",  "bf"};
  if (kBranches.count(r)) return "bcc";
  return r;
}

// Disassembly lines "   addr:\tbytes\tmnemonic operands"; continuation lines
// carry bytes only.
std::map<uint32_t, Dis> ParseObjdump(const std::string& path) {
  std::ifstream in(path);
  std::map<uint32_t, Dis> out;
  std::string line;
  uint32_t last = 0;
  bool have = false;
  while (std::getline(in, line)) {
    size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    std::string addrText = line.substr(0, colon);
    size_t p = addrText.find_first_not_of(' ');
    if (p == std::string::npos) continue;
    uint32_t addr = uint32_t(std::stoul(addrText.substr(p), nullptr, 16));
    std::string rest = line.substr(colon + 2);
    size_t tab = rest.find('\t');
    if (tab == std::string::npos) continue;  // continuation bytes
    if (have) out[last].length = addr - last;
    std::string m = rest.substr(tab + 1);
    Dis d;
    d.root = m.rfind(".word", 0) == 0 ? "" : Root(m);
    out[addr] = d;
    last = addr;
    have = true;
  }
  return out;
}

const char* BitOpName(uint8_t op, uint8_t b) {
  bool inv = b & 0x80;
  switch (op) {
    case 0x60: case 0x70: return "bset";
    case 0x61: case 0x71: return "bnot";
    case 0x62: case 0x72: return "bclr";
    case 0x63: case 0x73: return "btst";
    case 0x67: return inv ? "bist" : "bst";
    case 0x74: return inv ? "bior" : "bor";
    case 0x75: return inv ? "bixor" : "bxor";
    case 0x76: return inv ? "biand" : "band";
    case 0x77: return inv ? "bild" : "bld";
    default: return "?";
  }
}

// The instruction class of a legal encoding, named as objdump names it.
std::string ClassOf(const uint8_t* c) {
  const uint8_t b0 = c[0], b1 = c[1];
  const unsigned hi = b1 >> 4;
  static const char* kImm[7] = {"mov", "add", "cmp", "sub", "or", "xor", "and"};
  static const char* kRow[8] = {"add", "addx", "cmp", "subx", "or", "xor", "and", "mov"};
  if (b0 >= 0x80) return kRow[(b0 >> 4) - 8];
  if (b0 >= 0x20 && b0 < 0x40) return "mov";
  if (b0 >= 0x40 && b0 < 0x50) return "bcc";
  switch (b0) {
    case 0x00: return "nop";
    case 0x01:
      switch (b1) {
        case 0x00: return "mov";
        case 0x10: case 0x20: case 0x30: return (c[3] & 0x80) ? "stm" : "ldm";
        case 0x40: case 0x41:
          switch (c[2]) {
            case 0x04: return "orc";
            case 0x05: return "xorc";
            case 0x06: return "andc";
            case 0x07: return "ldc";
            case 0x78: return (c[5] & 0x80) ? "stc" : "ldc";
            default: return (c[3] & 0x80) ? "stc" : "ldc";
          }
        case 0x80: return "sleep";
        case 0xC0: return "mulxs";
        case 0xD0: return "divxs";
        case 0xE0: return "tas";
        default: return c[2] == 0x64 ? "or" : c[2] == 0x65 ? "xor" : "and";
      }
    case 0x02: return "stc";
    case 0x03: case 0x07: return "ldc";
    case 0x04: return "orc";
    case 0x05: return "xorc";
    case 0x06: return "andc";
    case 0x08: case 0x09: return "add";
    case 0x0A: return hi == 0 ? "inc" : "add";
    case 0x0B: return (hi == 0 || hi == 8 || hi == 9) ? "adds" : "inc";
    case 0x0C: case 0x0D: return "mov";
    case 0x0E: return "addx";
    case 0x0F: return hi == 0 ? "daa" : "mov";
    case 0x10: return (b1 & 0x80) ? "shal" : "shll";
    case 0x11: return (b1 & 0x80) ? "shar" : "shlr";
    case 0x12: return (b1 & 0x80) ? "rotl" : "rotxl";
    case 0x13: return (b1 & 0x80) ? "rotr" : "rotxr";
    case 0x14: return "or";
    case 0x15: return "xor";
    case 0x16: return "and";
    case 0x17:
      switch (hi) {
        case 0: case 1: case 3: return "not";
        case 5: case 7: return "extu";
        case 8: case 9: case 0xB: return "neg";
        default: return "exts";
      }
    case 0x18: case 0x19: return "sub";
    case 0x1A: return hi == 0 ? "dec" : "sub";
    case 0x1B: return (hi == 0 || hi == 8 || hi == 9) ? "subs" : "dec";
    case 0x1C: case 0x1D: return "cmp";
    case 0x1E: return "subx";
    case 0x1F: return hi == 0 ? "das" : "cmp";
    case 0x50: case 0x52: return "mulxu";
    case 0x51: case 0x53: return "divxu";
    case 0x54: return "rts";
    case 0x55: case 0x5C: return "bsr";
    case 0x56: return "rte";
    case 0x57: return "trapa";
    case 0x58: return "bcc";
    case 0x59: case 0x5A: case 0x5B: return "jmp";
    case 0x5D: case 0x5E: case 0x5F: return "jsr";
    case 0x64: return "or";
    case 0x65: return "xor";
    case 0x66: return "and";
    case 0x6A:
      if (hi == 1) return BitOpName(c[4], c[5]);
      if (hi == 3) return BitOpName(c[6], c[7]);
      return "mov";
    case 0x79: case 0x7A: return kImm[hi];
    case 0x7B: return "eepmov";
    case 0x7C: case 0x7D: case 0x7E: case 0x7F: return BitOpName(c[2], c[3]);
    default:
      if (b0 >= 0x60 && b0 <= 0x63) return BitOpName(b0, 0);
      if (b0 == 0x67 || (b0 >= 0x70 && b0 <= 0x77)) return BitOpName(b0, b1);
      return "mov";  // 68-6F, 78
  }
}

// The encoding with the bits our decoder ignores set to the manuals' fixed
// values.
std::vector<uint8_t> Canonical(const uint8_t* c) {
  std::vector<uint8_t> k(c, c + 8);
  const uint8_t b0 = c[0], hi = c[1] >> 4;
  auto er = [&](int i) { k[i] &= 0xF7; };  // bit 3 of a 32-bit register field in lo
  switch (b0) {
    case 0x0A: case 0x1A: case 0x0F: case 0x1F:
      if (hi >= 8) er(1);
      break;
    case 0x0B: case 0x1B:
      if (hi == 0 || hi == 8 || hi == 9 || hi == 7 || hi == 0xF) er(1);
      break;
    case 0x10: case 0x11: case 0x12: case 0x13:
      if ((hi & 7) == 3 || (hi & 7) == 7) er(1);
      break;
    case 0x17:
      if (hi == 3 || hi == 7 || hi == 0xB || hi == 0xF) er(1);
      break;
    case 0x52: case 0x53: case 0x7A: er(1); break;
    case 0x54: case 0x56: k[1] = 0x70; break;
    case 0x57: k[1] &= 0x30; break;
    case 0x58: k[1] &= 0xF0; break;
    case 0x5C: k[1] = 0; break;
    case 0x59: case 0x5D: k[1] &= 0x70; break;
    case 0x01:
      if (c[1] == 0xC0 || c[1] == 0xD0) er(3);
      if (c[1] == 0x00 && c[2] == 0x78) {  // MOV.L (d:24,ERs): the store bit is repeated
        k[3] = uint8_t((c[3] & 0x70) | (c[5] & 0x80));
        k[4] = 0x6B;
        k[5] &= 0xF7;
      }
      if (c[1] == 0x40 || c[1] == 0x41) {
        if (c[2] == 0x69 || c[2] == 0x6D || c[2] == 0x6F) k[3] &= 0xF0;
        if (c[2] == 0x78) {
          k[3] &= 0x70;
          k[4] = 0x6B;
          k[5] = uint8_t((c[5] & 0x80) | 0x20);
        }
      }
      break;
    default: break;
  }
  if ((b0 >= 0x40 && b0 < 0x50) || b0 == 0x55) k[1] &= 0xFE;  // even displacement
  return k;
}

uint64_t Key(const uint8_t* c) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | c[i];
  return v;
}

bool TransfersControl(const uint8_t* c) {
  return (c[0] >= 0x40 && c[0] < 0x50) || (c[0] >= 0x54 && c[0] <= 0x5F);
}

TEST(DecoderOracle, MatchesObjdump) {
  if (!H8_TOOLCHAIN) GTEST_SKIP() << "H8 cross toolchain (binutils-h8300-hms) missing";
  const std::string dir = H8_PROGRAM_DIR;
  std::ifstream binIn(dir + "/encodings.bin", std::ios::binary);
  ASSERT_TRUE(binIn.good());
  std::vector<uint8_t> bin((std::istreambuf_iterator<char>(binIn)), std::istreambuf_iterator<char>());
  auto dis = ParseObjdump(dir + "/encodings.txt");
  ASSERT_GT(dis.size(), bin.size() / kStride);

  FlatBus bus;
  CPU cpu;
  cpu.Bus = &bus;
  cpu.H8S = true;
  std::map<uint64_t, uint32_t> caseAt;
  for (uint32_t off = 0; off + kStride <= bin.size(); off += kStride) caseAt.emplace(Key(&bin[off]), off);
  int invalidButLegal = 0, classMismatch = 0, lengthMismatch = 0, legal = 0, ignoredBits = 0;
  std::ostringstream report;
  for (uint32_t off = 0; off + kStride <= bin.size(); off += kStride) {
    const uint8_t* c = &bin[off];
    bus.Load(0x1000, std::vector<uint8_t>(c, c + kStride));
    for (auto& r : cpu.ER) r = 0x2000;
    cpu.ER[7] = 0x100000;
    cpu.CCR = 0;
    cpu.EXR = 7;
    cpu.Sleep = false;
    cpu.Illegal.reset();
    cpu.PC = 0x1000;
    cpu.Step();
    auto it = dis.find(off);
    ASSERT_NE(it, dis.end()) << "objdump lost sync at " << std::hex << off;
    const Dis& d = it->second;
    char bytes[40];
    std::snprintf(bytes, sizeof bytes, "%02x%02x %02x%02x %02x%02x %02x%02x", c[0], c[1], c[2], c[3], c[4], c[5],
                  c[6], c[7]);
    if (cpu.Illegal) continue;
    legal++;
    const std::string want = ClassOf(c);
    const uint32_t length = cpu.PC - 0x1000;
    auto agrees = [&](const Dis& x) {
      return x.root == want && (TransfersControl(c) || x.length == length);
    };
    if (!agrees(d)) {
      std::vector<uint8_t> k = Canonical(c);
      auto at = caseAt.find(Key(k.data()));
      if (at != caseAt.end() && at->second != off && dis.count(at->second) && agrees(dis[at->second])) {
        ignoredBits++;
        continue;
      }
    }
    if (d.root.empty()) {
      if (++invalidButLegal <= 20) report << bytes << ": objdump .word, ours legal\n";
      continue;
    }
    if (d.root != want) {
      if (++classMismatch <= 20) report << bytes << ": objdump " << d.root << ", ours " << want << "\n";
      continue;
    }
    if (!TransfersControl(c) && d.length != length) {
      if (++lengthMismatch <= 20) report << bytes << ": objdump length " << d.length << ", ours " << length << "\n";
    }
  }
  std::cout << legal << " legal encodings, " << ignoredBits << " of them differ only in ignored bits\n";
  EXPECT_GT(legal, 30000);
  EXPECT_EQ(invalidButLegal, 0);
  EXPECT_EQ(classMismatch, 0);
  EXPECT_EQ(lengthMismatch, 0);
  std::cout << report.str();
}

}  // namespace
}  // namespace pelorin::h8
