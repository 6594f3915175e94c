// A fake libusb behind UsbApi for tests: a device list that the test
// describes (descriptors, descriptor trees, string descriptors, bus and port
// numbers), scripted bulk transfers (partial ones and time-outs among them)
// and scripted failures of every call. It counts device references, open
// handles, claimed interfaces, unfreed descriptors and device lists, so a
// test can see that every path gives back what it took. Error names come
// from the real libusb. Test code only.
//
// Thread-safe: one mutex guards the state; the transfer hook runs outside it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "usb/api.h"

namespace pelorin::usb::testing {

// One scripted bulk transfer. IN: delivers up to the length asked of data;
// what does not fit stays for the next transfer, and rc is reported when the
// last of data has gone. OUT: accepts accept bytes (all when -1, never more
// than offered) and reports rc.
struct Step {
  std::vector<uint8_t> data;
  int accept = -1;
  int rc = kSuccess;
};

struct FakeDevice {
  DeviceDescriptor desc;
  int descRc = kSuccess;           // GetDeviceDescriptor's result
  uint8_t bus = 1;
  uint8_t address = 1;             // GetDeviceAddress
  std::vector<uint8_t> ports;      // from the root; more than asked for gives kErrorOverflow
  std::optional<ConfigDescriptor> active;  // none: GetActiveConfigDescriptor gives activeRc
  int activeRc = kErrorNotFound;
  std::vector<ConfigDescriptor> configs;   // by index; past the end gives configRc
  int configRc = kErrorNotFound;
  std::map<uint8_t, std::vector<uint8_t>> strings;  // raw bytes handed out, cut to the buffer
  int stringRc = kErrorPipe;       // for an index not in strings
  bool unplugged = false;          // left out of device lists
  int openRc = kSuccess;
  std::deque<int> claimRcs;        // results of ClaimInterface in order, then success
  std::map<uint8_t, int> clearHaltRcs;  // by endpoint; absent: success
  std::deque<Step> in;             // bulk IN transfers; none left: 0 bytes and kErrorTimeout
  std::deque<Step> out;            // bulk OUT transfers; none left: all accepted

  // Observed.
  int refs = 0;                    // references held by lists and RefDevice
  struct Transfer {
    uint8_t endpoint;
    int length;
    unsigned int timeoutMs;
    int transferred;
    int rc;
  };
  std::vector<Transfer> transfers;
  std::vector<uint8_t> written;    // every byte accepted on OUT
  std::vector<uint8_t> halts;      // endpoints whose halt was cleared
  int autoDetach = -1;             // the last SetAutoDetachKernelDriver value
};

class FakeApi : public UsbApi {
 public:
  FakeApi();
  ~FakeApi() override;

  int initRc = kSuccess;  // Init's result
  ssize_t listRc = 0;     // a negative value fails GetDeviceList with it

  // Adds a device at the end of the list: a device descriptor with these ids,
  // on that bus behind those ports.
  FakeDevice& Add(uint16_t vendor, uint16_t product, uint8_t bus = 1, std::vector<uint8_t> ports = {});
  // Runs during every BulkTransfer, outside the fake's lock, before it acts.
  std::function<void()> duringTransfer;

  // Everything a well-behaved caller gives back: device references, device
  // lists, configuration descriptors, open handles and claimed interfaces.
  int Refs() const;
  int OpenLists() const;
  int OpenConfigs() const;
  int OpenHandles() const;
  int Claimed() const;
  // Calls made on a closed handle (a caller fault).
  int UseAfterClose() const;
  // The calls in order, by libusb name without the prefix ("open",
  // "claim_interface", "bulk_transfer", "release_interface", "close", ...).
  std::vector<std::string> Calls() const;
  FakeDevice& Dev(size_t i) { return *devices_.at(i); }

  int Init(Context** ctx) override;
  ssize_t GetDeviceList(Context* ctx, Device*** list) override;
  void FreeDeviceList(Device** list, int unrefDevices) override;
  int GetDeviceDescriptor(Device* dev, DeviceDescriptor* desc) override;
  uint8_t GetBusNumber(Device* dev) override;
  uint8_t GetDeviceAddress(Device* dev) override;
  int GetPortNumbers(Device* dev, uint8_t* ports, int len) override;
  Device* RefDevice(Device* dev) override;
  void UnrefDevice(Device* dev) override;
  int GetActiveConfigDescriptor(Device* dev, ConfigDescriptor** config) override;
  int GetConfigDescriptor(Device* dev, uint8_t index, ConfigDescriptor** config) override;
  void FreeConfigDescriptor(ConfigDescriptor* config) override;
  int Open(Device* dev, Handle** handle) override;
  void Close(Handle* handle) override;
  int SetAutoDetachKernelDriver(Handle* handle, int enable) override;
  int ClaimInterface(Handle* handle, int interfaceNumber) override;
  int ReleaseInterface(Handle* handle, int interfaceNumber) override;
  int GetStringDescriptorAscii(Handle* handle, uint8_t index, unsigned char* data, int length) override;
  int BulkTransfer(Handle* handle, uint8_t endpoint, unsigned char* data, int length, int* transferred,
                   unsigned int timeoutMs) override;
  int ClearHalt(Handle* handle, uint8_t endpoint) override;
  std::string ErrorName(int code) override;

 private:
  struct FakeHandle {
    FakeDevice* dev;
    bool closed = false;
    std::set<int> claimed;
  };
  FakeDevice* dev(Device* d);
  FakeHandle* handle(Handle* h);  // counts use after close
  void log(std::string call) { calls_.push_back(std::move(call)); }

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::unique_ptr<FakeDevice>> devices_;
  std::vector<std::unique_ptr<FakeHandle>> handles_;
  std::set<Device**> lists_;
  std::set<ConfigDescriptor*> configs_;
  int useAfterClose_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace pelorin::usb::testing
