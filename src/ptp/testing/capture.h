// Packets on the loopback interface captured by tshark and read back with
// Wireshark's PTP-IP dissector: a check of our PTP-IP packets by a tool we
// did not write. Test code only; capturing needs root and tshark.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelorin::ptptest {

class TsharkCapture {
 public:
  // Starts "tshark -i lo -f 'tcp port P'" into a temporary file and waits
  // until it captures. When it cannot, Skip() says why.
  explicit TsharkCapture(int port);
  ~TsharkCapture();
  // Empty when capturing; otherwise the reason to skip the test.
  const std::string& Skip() const { return skip_; }
  // Ends the capture and dissects it: per PTP-IP packet the fields packet
  // type, name, GUID, operation code and transaction id (tab-separated by
  // tshark, split here; missing fields empty). The text tshark printed goes
  // into raw.
  std::vector<std::vector<std::string>> Stop(std::string* raw = nullptr);

 private:
  int port_;
  pid_t pid_ = -1;
  std::string dir_, cap_, skip_;
};

// A PTP-IP packet type field as tshark prints it ("0x00000006" or "6").
bool IsPacketType(const std::string& field, int type);

}  // namespace pelorin::ptptest
