/*
 * Stands in for libusb with plain memory: the opaque pointers given to a caller are casts of a
 * FakeDevice, a FakeHandle or this object, and later calls cast them back to reach the script and
 * the counters. The entry points that touch this state take mu_ themselves, while dev, handle and
 * log expect it to be held already. Scripted failures of listing, opening and claiming return
 * before the reference, handle and claim counts change, so a caller owes nothing after them. What
 * is still owed at the end shows in the count methods.
 */
#include "usb/testing/fake.h"

#include <algorithm>
#include <cstring>

namespace pelorin::usb::testing {

FakeApi::FakeApi() = default;

// Frees what the caller never gave back. Lists and descriptor copies are raw pointers because the
// caller holds them in that form; devices and handles free themselves through unique_ptr.
FakeApi::~FakeApi() {
  for (ConfigDescriptor* c : configs_) delete c;
  for (Device** l : lists_) delete[] l;
}

// The returned reference stays valid when more devices are added, since the vector moves only the
// unique_ptrs and not the devices.
FakeDevice& FakeApi::Add(uint16_t vendor, uint16_t product, uint8_t bus, std::vector<uint8_t> ports) {
  std::lock_guard lock(mu_);
  auto d = std::make_unique<FakeDevice>();
  d->desc.bLength = 18;
  d->desc.bDescriptorType = 1;
  d->desc.idVendor = vendor;
  d->desc.idProduct = product;
  d->desc.bNumConfigurations = 1;
  d->bus = bus;
  d->ports = std::move(ports);
  devices_.push_back(std::move(d));
  return *devices_.back();
}

// Unplugged devices are summed too: their references still have to be dropped.
int FakeApi::Refs() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& d : devices_) n += d->refs;
  return n;
}
int FakeApi::OpenLists() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(lists_.size());
}
int FakeApi::OpenConfigs() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(configs_.size());
}
// Closed handles stay in handles_, so the flag decides and not the size of the vector.
int FakeApi::OpenHandles() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(handles_.begin(), handles_.end(), [](const auto& h) { return !h->closed; }));
}
// Each handle has its own set, so one interface claimed through two handles counts twice.
int FakeApi::Claimed() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& h : handles_) n += h->claimed.size();
  return static_cast<int>(n);
}
int FakeApi::UseAfterClose() const {
  std::lock_guard lock(mu_);
  return useAfterClose_;
}
std::vector<std::string> FakeApi::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

FakeDevice* FakeApi::dev(Device* d) { return reinterpret_cast<FakeDevice*>(d); }

// Closed handles are kept until the fake is destroyed, which lets a late call be counted here
// instead of reading freed memory. A second Close counts as well.
FakeApi::FakeHandle* FakeApi::handle(Handle* h) {
  auto* fh = reinterpret_cast<FakeHandle*>(h);
  if (fh->closed) ++useAfterClose_;
  return fh;
}

int FakeApi::Init(Context** ctx) {
  std::lock_guard lock(mu_);
  log("init");
  if (initRc != kSuccess) return initRc;
  *ctx = reinterpret_cast<Context*>(this);
  return kSuccess;
}

ssize_t FakeApi::GetDeviceList(Context* ctx, Device*** list) {
  std::lock_guard lock(mu_);
  log("get_device_list");
  // Only a negative listRc matters: with listRc 5 and two devices present the result is still 2.
  if (listRc < 0) return listRc;
  std::vector<FakeDevice*> present;
  for (const auto& d : devices_) {
    if (!d->unplugged) present.push_back(d.get());
  }
  // The extra slot holds the null that FreeDeviceList walks to. With no devices the list is that
  // null alone, and it still has to be freed.
  auto** l = new Device*[present.size() + 1];
  for (size_t i = 0; i < present.size(); ++i) {
    ++present[i]->refs;
    l[i] = reinterpret_cast<Device*>(present[i]);
  }
  l[present.size()] = nullptr;
  lists_.insert(l);
  *list = l;
  return static_cast<ssize_t>(present.size());
}

void FakeApi::FreeDeviceList(Device** list, int unrefDevices) {
  std::lock_guard lock(mu_);
  log("free_device_list");
  if (list == nullptr) return;
  // With unrefDevices 0 the list goes but its references stay, and the caller then owes one
  // UnrefDevice for each device.
  if (unrefDevices != 0) {
    for (Device** p = list; *p != nullptr; ++p) --dev(*p)->refs;
  }
  lists_.erase(list);
  delete[] list;
}

int FakeApi::GetDeviceDescriptor(Device* d, DeviceDescriptor* desc) {
  std::lock_guard lock(mu_);
  log("get_device_descriptor");
  FakeDevice* fd = dev(d);
  if (fd->descRc != kSuccess) return fd->descRc;
  *desc = fd->desc;
  return kSuccess;
}

uint8_t FakeApi::GetBusNumber(Device* d) {
  std::lock_guard lock(mu_);
  return dev(d)->bus;
}

uint8_t FakeApi::GetDeviceAddress(Device* d) {
  std::lock_guard lock(mu_);
  return dev(d)->address;
}

int FakeApi::GetPortNumbers(Device* d, uint8_t* ports, int len) {
  std::lock_guard lock(mu_);
  const FakeDevice* fd = dev(d);
  // All or nothing: three ports with len 2 give the overflow error and write no port. A negative
  // len is tested first because the cast would turn it into a huge size.
  if (len < 0 || fd->ports.size() > static_cast<size_t>(len)) return kErrorOverflow;
  std::copy(fd->ports.begin(), fd->ports.end(), ports);
  return static_cast<int>(fd->ports.size());
}

Device* FakeApi::RefDevice(Device* d) {
  std::lock_guard lock(mu_);
  log("ref_device");
  ++dev(d)->refs;
  return d;
}

void FakeApi::UnrefDevice(Device* d) {
  std::lock_guard lock(mu_);
  log("unref_device");
  --dev(d)->refs;
}

int FakeApi::GetActiveConfigDescriptor(Device* d, ConfigDescriptor** config) {
  std::lock_guard lock(mu_);
  log("get_active_config_descriptor");
  const FakeDevice* fd = dev(d);
  if (!fd->active) return fd->activeRc;
  // Each call makes its own copy, so asking twice leaves two to free.
  auto* c = new ConfigDescriptor(*fd->active);
  configs_.insert(c);
  *config = c;
  return kSuccess;
}

int FakeApi::GetConfigDescriptor(Device* d, uint8_t index, ConfigDescriptor** config) {
  std::lock_guard lock(mu_);
  log("get_config_descriptor");
  const FakeDevice* fd = dev(d);
  if (index >= fd->configs.size()) return fd->configRc;
  auto* c = new ConfigDescriptor(fd->configs[index]);
  configs_.insert(c);
  *config = c;
  return kSuccess;
}

void FakeApi::FreeConfigDescriptor(ConfigDescriptor* config) {
  std::lock_guard lock(mu_);
  log("free_config_descriptor");
  // Only a pointer on record is deleted; null or one already freed finds no entry and is ignored.
  if (configs_.erase(config) != 0) delete config;
}

int FakeApi::Open(Device* d, Handle** h) {
  std::lock_guard lock(mu_);
  log("open");
  FakeDevice* fd = dev(d);
  if (fd->openRc != kSuccess) return fd->openRc;
  // Handles live on the heap one by one, so the pointer given out survives growth of the vector.
  handles_.push_back(std::make_unique<FakeHandle>(FakeHandle{fd, false, {}}));
  *h = reinterpret_cast<Handle*>(handles_.back().get());
  return kSuccess;
}

void FakeApi::Close(Handle* h) {
  std::lock_guard lock(mu_);
  log("close");
  FakeHandle* fh = handle(h);
  fh->closed = true;
  // libusb_close gives up whatever the handle still claimed.
  fh->claimed.clear();
}

int FakeApi::SetAutoDetachKernelDriver(Handle* h, int enable) {
  std::lock_guard lock(mu_);
  log("set_auto_detach_kernel_driver");
  // Kept on the device rather than the handle, so a test can read it after Close.
  handle(h)->dev->autoDetach = enable;
  return kSuccess;
}

int FakeApi::ClaimInterface(Handle* h, int interfaceNumber) {
  std::lock_guard lock(mu_);
  log("claim_interface");
  FakeHandle* fh = handle(h);
  // Each call uses up one entry, successes included: a queue of one error and then kSuccess fails
  // the first claim and lets the second through.
  if (!fh->dev->claimRcs.empty()) {
    const int rc = fh->dev->claimRcs.front();
    fh->dev->claimRcs.pop_front();
    if (rc != kSuccess) return rc;
  }
  fh->claimed.insert(interfaceNumber);
  return kSuccess;
}

int FakeApi::ReleaseInterface(Handle* h, int interfaceNumber) {
  std::lock_guard lock(mu_);
  log("release_interface");
  return handle(h)->claimed.erase(interfaceNumber) != 0 ? kSuccess : kErrorNotFound;
}

int FakeApi::GetStringDescriptorAscii(Handle* h, uint8_t index, unsigned char* data, int length) {
  std::lock_guard lock(mu_);
  log("get_string_descriptor_ascii");
  const FakeDevice* fd = handle(h)->dev;
  const auto it = fd->strings.find(index);
  if (it == fd->strings.end()) return fd->stringRc;
  // A negative length counts as 0. Ten bytes into a length of 4 give 4, and no terminator is
  // added, so the caller must go by the returned count.
  const size_t n = std::min(it->second.size(), static_cast<size_t>(std::max(length, 0)));
  std::copy_n(it->second.begin(), n, data);
  return static_cast<int>(n);
}

int FakeApi::BulkTransfer(Handle* h, uint8_t endpoint, unsigned char* data, int length, int* transferred,
                          unsigned int timeoutMs) {
  {
    // The lock ends with this block because mu_ is not recursive: a hook calling back into the
    // fake would otherwise deadlock. Calls made by the hook are logged between the two
    // bulk_transfer entries.
    std::lock_guard lock(mu_);
    log("bulk_transfer");
  }
  if (duringTransfer) duringTransfer();
  std::lock_guard lock(mu_);
  log("bulk_transfer_end");
  // Looked up after the hook, so a handle closed while the transfer is running counts as used
  // after close.
  FakeHandle* fh = handle(h);
  FakeDevice* fd = fh->dev;
  const size_t want = static_cast<size_t>(std::max(length, 0));
  size_t moved = 0;
  int rc = kSuccess;
  if ((endpoint & kEndpointIn) != 0) {
    if (fd->in.empty()) {
      rc = kErrorTimeout;
    } else {
      Step& s = fd->in.front();
      // A step of 10 bytes read 4 at a time gives 4, 4 and 2; the first two report success and the
      // third reports rc. A step without data reports rc at once with 0 bytes.
      moved = std::min(want, s.data.size());
      std::copy_n(s.data.begin(), moved, data);
      s.data.erase(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(moved));
      if (s.data.empty()) {
        // Read before pop_front, which destroys the step that s refers to.
        rc = s.rc;
        fd->in.pop_front();
      }
    }
  } else {
    moved = want;
    if (!fd->out.empty()) {
      // Copied because it is popped before use. Unlike IN, one transfer uses up the whole step:
      // with 100 bytes offered and accept 64, 64 are written and the caller must offer the other
      // 36 again.
      const Step s = fd->out.front();
      fd->out.pop_front();
      if (s.accept >= 0) moved = std::min(want, static_cast<size_t>(s.accept));
      rc = s.rc;
    }
    fd->written.insert(fd->written.end(), data, data + moved);
  }
  *transferred = static_cast<int>(moved);
  fd->transfers.push_back({endpoint, length, timeoutMs, *transferred, rc});
  return rc;
}

int FakeApi::ClearHalt(Handle* h, uint8_t endpoint) {
  std::lock_guard lock(mu_);
  log("clear_halt");
  FakeDevice* fd = handle(h)->dev;
  // Noted before the scripted result is looked up, so a failing call is recorded too. That result
  // is not used up and applies to every call for the endpoint.
  fd->halts.push_back(endpoint);
  const auto it = fd->clearHaltRcs.find(endpoint);
  return it == fd->clearHaltRcs.end() ? kSuccess : it->second;
}

std::string FakeApi::ErrorName(int code) { return LibusbErrorName(code); }

}  // namespace pelorin::usb::testing
