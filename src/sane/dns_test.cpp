/*
 * Checks the DNS codec against literal bytes, against the dnspython library and against damaged
 * messages. The dnspython cases run a Python script as a child process, hand it bytes through a
 * temporary file and read its standard output; they skip themselves when the interpreter or the
 * module is missing. The other cases need nothing but the codec.
 */
#include "sane/dns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace pelorin::sane {
namespace {

bool HavePython() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         system("/usr/bin/python3 -c 'import dns.message' 2>/dev/null") == 0;
}

// The script stands between double quotes in a shell command, so a double quote inside it needs a
// backslash. The input file's path reaches it as sys.argv[1], and its output comes back whole,
// zero bytes included.
std::string Python(const std::string& script, const std::string& input = "") {
  char in[] = "/tmp/sane-dns-XXXXXX";
  int fd = mkstemp(in);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the child opens it.
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "/usr/bin/python3 -c \"" + script + "\" " + in;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  unlink(in);
  return out;
}

TEST(DNS, QueryBytes) {
  std::string q = dnsQuery("_sane-port._tcp.local.", 12);
  // 12 bytes of header, 23 of name (1+10, 1+4, 1+5 and the closing zero) and 4 of type and class.
  ASSERT_EQ(q.size(), 39u);
  EXPECT_EQ(q.substr(0, 12), std::string(5, '\0') + '\x01' + std::string(6, '\0'));
  EXPECT_EQ(q.substr(12, 23), "\x0a_sane-port\x04_tcp\x05local" + std::string(1, '\0'));
  EXPECT_EQ(q.substr(35), std::string("\0\x0c\0\x01", 4));
  // The trailing dot is optional and makes no difference to the bytes.
  EXPECT_EQ(dnsQuery("_sane-port._tcp.local", 12), q);
}

TEST(DNS, QueryReadByDnspython) {
  if (!HavePython()) GTEST_SKIP() << "python3-dnspython is not installed";
  std::string out = Python(
      "import dns.message,sys; m=dns.message.from_wire(open(sys.argv[1],'rb').read()); "
      "print(m.id, len(m.question), m.question[0].to_text(), m.flags)",
      dnsQuery("_sane-port._tcp.local.", 12));
  EXPECT_EQ(out, "0 1 _sane-port._tcp.local. IN PTR 0\n");
}

TEST(DNS, AnswersBuiltByDnspython) {
  if (!HavePython()) GTEST_SKIP() << "python3-dnspython is not installed";
  std::string wire = Python(
      "import dns.message,dns.rrset,sys\n"
      "q=dns.message.make_query('_sane-port._tcp.local.','PTR')\n"
      "r=dns.message.make_response(q)\n"
      "r.answer.append(dns.rrset.from_text('_sane-port._tcp.local.',120,'IN','PTR','one._sane-port._tcp.local.'))\n"
      "r.additional.append(dns.rrset.from_text('one._sane-port._tcp.local.',120,'IN','SRV','0 0 6566 saned-one.local.'))\n"
      "r.additional.append(dns.rrset.from_text('one._sane-port._tcp.local.',120,'IN','TXT','\\\"txtvers=1\\\"'))\n"
      "r.additional.append(dns.rrset.from_text('saned-one.local.',120,'IN','A','10.99.0.1'))\n"
      "r.additional.append(dns.rrset.from_text('saned-one.local.',120,'IN','AAAA','fe80::1'))\n"
      "sys.stdout.buffer.write(r.to_wire())");
  ASSERT_GT(wire.size(), 12u);
  auto rrs = dnsParse(wire);
  ASSERT_EQ(rrs.size(), 5u);
  EXPECT_EQ(rrs[0].typ, 12);
  EXPECT_EQ(rrs[0].name, "_sane-port._tcp.local.");
  // The name is read from the whole message, not from data, because it may be compressed with
  // pointers to earlier bytes.
  EXPECT_EQ(dnsName(wire, rrs[0].dataOff).first, "one._sane-port._tcp.local.");
  EXPECT_EQ(rrs[1].typ, 33);
  EXPECT_EQ(rrs[1].name, "one._sane-port._tcp.local.");
  // SRV data starts with priority, weight and port, two bytes each: the port is at 4 and the
  // target name at 6.
  EXPECT_EQ((uint8_t(rrs[1].data[4]) << 8) | uint8_t(rrs[1].data[5]), 6566);
  EXPECT_EQ(dnsName(wire, rrs[1].dataOff + 6).first, "saned-one.local.");
  EXPECT_EQ(rrs[2].typ, 16);
  EXPECT_EQ(rrs[3].typ, 1);
  EXPECT_EQ(rrs[3].data, std::string("\x0a\x63\x00\x01", 4));
  EXPECT_EQ(rrs[3].name, "saned-one.local.");
  EXPECT_EQ(rrs[4].typ, 28);
  EXPECT_EQ(rrs[4].data.size(), 16u);
}

TEST(DNS, Names) {
  // The messages hold zero bytes, so their lengths are given explicitly; a plain literal would end
  // at the first one.
  struct Case {
    std::string msg;
    size_t off;
    std::string name;
    int64_t next;
  } cases[] = {
      {std::string(1, '\0'), 0, ".", 1},
      {std::string("\x01" "a\x01" "b\0", 5), 0, "a.b.", 5},
      {std::string("\x01" "a\0\x01" "b\xc0\x00", 7), 3, "b.a.", 7},  // pointer back
      {std::string("\x05" "ab", 3), 0, "", -1},                      // label past the end
      {std::string("\x01" "a\xc0", 3), 0, "", -1},                   // pointer past the end
      {std::string("\xc0\x00", 2), 0, "", -1},                       // loop: 64 steps
      {std::string("\x01" "a", 2), 0, "", -1},                       // no end
      {std::string("\x00", 1), 1, "", -1},                           // offset at the end
  };
  for (const auto& c : cases) {
    auto [name, next] = dnsName(c.msg, c.off);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(next, c.next);
  }
  // A chain of 63 pointers ends inside the limit; 64 do not.
  for (int n : {63, 64}) {
    // Pointer i lies at offset 2i and leads to 2(i+1); the last one leads to the zero byte. 63
    // pointers and that zero make 64 steps, and next stays 2, just after the first pointer.
    std::string m;
    for (int i = 0; i < n; ++i) {
      int to = 2 * (i + 1);
      m += static_cast<char>(0xc0);
      m += static_cast<char>(to);
    }
    m += '\0';
    EXPECT_EQ(dnsName(m, 0).second, n == 63 ? 2 : -1) << n;
  }
}

TEST(DNS, ParseErrors) {
  // ID 0 and flags with the response bit set; the eight bytes that follow in the cases are the
  // four section counts.
  std::string head("\0\0\x84\0", 4);
  // In order: a header one byte short; a full header without the response bit; a question with 2
  // of its 4 bytes after the root name; a record with 4 of its 10 fixed bytes; and a record that
  // announces 5 bytes of data but holds 2.
  struct Case {
    std::string msg, want;
  } cases[] = {
      {std::string(11, '\0'), "not a DNS response"},
      {std::string(12, '\0'), "not a DNS response"},
      {head + std::string("\0\x01\0\0\0\0\0\0", 8) + std::string("\0\0\x0c", 3), "bad question"},
      {head + std::string("\0\0\0\x01\0\0\0\0", 8) + std::string("\0\0\x01\0\x01", 5), "bad record"},
      {head + std::string("\0\0\0\x01\0\0\0\0", 8) + std::string("\0\0\x01\0\x01\0\0\0\0\0\x05" "ab", 13),
       "bad record length"},
  };
  for (const auto& c : cases) {
    try {
      dnsParse(c.msg);
      ADD_FAILURE() << c.want;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace pelorin::sane
