// Fake camera drivers for tests of the camera link and the camera routes:
// connect functions that record how they were called and answer what the
// test scripted, and a fake camera that fails the test when it is called
// while the calling thread holds the App's camera lock. Header-only; for
// test binaries of the server package.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "camera/camera.h"
#include "camera/fake.h"
#include "server/app.h"

namespace pelorin::server::testing {

using CameraPtr = std::shared_ptr<camera::Camera>;

// Connect functions by maker ("eos", "sony", "nikon", "fuji", "sim"). A
// maker without an answer finds no camera (ErrNoCamera, wrapped as a
// driver would).
class FakeDrivers {
 public:
  using Answer = std::function<CameraPtr(const std::string& spec)>;

  void answer(const std::string& maker, Answer a) {
    std::lock_guard lock(mu_);
    answers_[maker] = std::move(a);
  }
  // Every call, "<maker> <spec>", in order.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The seam for New; the FakeDrivers must outlive the App.
  CameraDrivers seam() {
    CameraDrivers d;
    d.ConnectEOS = [this](const std::string& spec, const camera::EOSOptions&) { return call("eos", spec); };
    d.ConnectSony = [this](const std::string& spec) { return call("sony", spec); };
    d.ConnectNikon = [this](const std::string& spec) { return call("nikon", spec); };
    d.ConnectFuji = [this](const std::string& spec) { return call("fuji", spec); };
    d.NewSim = [this] { return call("sim", ""); };
    d.ListUSB = [this] {
      std::lock_guard lock(mu_);
      if (listErr_) throw *listErr_;
      return devices_;
    };
    return d;
  }
  void setDevices(std::vector<camera::USBDevice> d, std::optional<base::Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    devices_ = std::move(d);
    listErr_ = std::move(err);
  }

 private:
  CameraPtr call(const std::string& maker, const std::string& spec) {
    Answer a;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(maker + " " + spec);
      if (auto it = answers_.find(maker); it != answers_.end()) a = it->second;
    }
    if (!a) throw base::Errorf("%s: %w", maker, camera::ErrNoCamera);
    return a(spec);
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
  std::vector<camera::USBDevice> devices_;
  std::optional<base::Error> listErr_;
};

// A fake camera (Base: FakeCamera or one of its shapes) that records a
// test failure whenever one of its operations runs while the calling
// thread holds the App's camera lock. Set app once the App exists.
template <class Base = camera::FakeCamera>
class LockCheckedCamera : public Base {
 public:
  std::atomic<App*> app{nullptr};
  // Calls made under the camera lock.
  std::atomic<int> underLock{0};

  void AutoFocus() override {
    check("AutoFocus");
    Base::AutoFocus();
  }
  std::vector<camera::File> Capture(const base::Context& ctx, const camera::CaptureRequest& req) override {
    check("Capture");
    return Base::Capture(ctx, req);
  }
  void Close() override {
    check("Close");
    Base::Close();
  }
  std::vector<std::string> DebugEvents() override {
    check("DebugEvents");
    return Base::DebugEvents();
  }
  void Focus(int steps) override {
    check("Focus");
    Base::Focus(steps);
  }
  camera::LiveImage LiveFrame(const base::Context& ctx, uint64_t after) override {
    check("LiveFrame");
    return Base::LiveFrame(ctx, after);
  }
  void SetLiveView(bool on) override {
    check("SetLiveView");
    Base::SetLiveView(on);
  }
  void SetSetting(const std::string& name, uint32_t code) override {
    check("SetSetting");
    Base::SetSetting(name, code);
  }
  void SetZoom(int level, double x, double y) override {
    check("SetZoom");
    Base::SetZoom(level, x, y);
  }
  camera::Status Status() override {
    check("Status");
    return Base::Status();
  }

 private:
  void check(const char* op) {
    App* a = app.load();
    if (a && a->camLockHeld()) {
      ++underLock;
      ADD_FAILURE() << op << " called under the camera lock";
    }
  }
};

// A fake camera of that model.
template <class C = camera::FakeCamera>
std::shared_ptr<C> fakeCamera(const std::string& model) {
  auto cam = std::make_shared<C>();
  camera::Status st = cam->Status();
  st.Model = model;
  cam->SetStatus(st);
  return cam;
}

}  // namespace pelorin::server::testing
