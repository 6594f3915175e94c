// Test doubles for the Coolscan driver's tests: a Device that answers from
// a script, and a BulkPipe that plays scripted receives and records sends.
// Test code only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "coolscan/device.h"
#include "coolscan/usb.h"

namespace pelorin::coolscan::testing {

// One scripted answer of a ScriptedDevice.
struct Reply {
  Reply() = default;
  Reply(std::vector<uint8_t> d, Sense s = {}) : data(std::move(d)), sense(s) {}  // NOLINT
  Reply(Sense s) : sense(s) {}                                                   // NOLINT
  static Reply Failure(base::Error e) {
    Reply r;
    r.err = std::move(e);
    return r;
  }

  std::vector<uint8_t> data;      // data-in bytes, cut to the caller's buffer
  Sense sense;                    // the status
  std::optional<base::Error> err; // a transport failure
  int count = -1;                 // the count reported; -1: the bytes delivered
};

// One command a ScriptedDevice received.
struct Call {
  std::vector<uint8_t> cdb;
  std::vector<uint8_t> out;
  size_t inLen = 0;
};

// A Device that answers from scripts chosen by CDB prefix. Not thread-safe.
class ScriptedDevice : public Device, public serialDevice {
 public:
  // Commands whose CDB starts with prefix get these replies in order; the
  // last one repeats. The longest matching prefix wins; a later On with the
  // same prefix replaces the script.
  void On(std::vector<uint8_t> prefix, std::vector<Reply> replies);
  // Commands no script matches get this reply (GOOD, no data, by default).
  Reply fallback;
  // Consulted before the scripts; an answer it gives is used.
  std::function<std::optional<Reply>(const Call&)> hook;
  // Scanner memory: READ BUFFER and WRITE BUFFER of mode 2, buffer 0 go to
  // these when set (address, length) / (address, bytes).
  std::function<std::vector<uint8_t>(uint32_t, uint32_t)> readMemory;
  std::function<void(uint32_t, std::span<const uint8_t>)> writeMemory;

  std::string transport = "scripted";
  std::string serial;
  bool closed = false;
  std::vector<Call> calls;  // every command, in order

  // The number of commands received with this opcode.
  int Count(uint8_t op) const;
  // The CDBs received, in order.
  std::vector<std::vector<uint8_t>> CDBs() const;

  void Close() override { closed = true; }
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override;
  std::string Transport() const override { return transport; }
  std::string Serial() const override { return serial; }

 private:
  struct Script {
    std::vector<Reply> replies;
    size_t next = 0;
  };
  std::map<std::vector<uint8_t>, Script> scripts_;
};

// A BulkPipe that plays scripted receives and records every send.
class ScriptedPipe : public BulkPipe {
 public:
  // One receive: the bytes handed out (a receive into a smaller buffer
  // hands out the front and keeps the rest for the next receive), an error,
  // or a reported count that differs from the bytes copied.
  struct ReadStep {
    std::vector<uint8_t> data;
    std::optional<base::Error> err;
    std::optional<int> count;
  };
  std::deque<ReadStep> reads;
  // Scripted send outcomes, used in order; once used up every send accepts
  // everything (or at most writeLimit bytes when it is above 0).
  std::deque<PipeResult> writeResults;
  int writeLimit = 0;

  std::vector<uint8_t> written;                  // every accepted byte
  std::vector<std::vector<uint8_t>> writeCalls;  // the bytes offered per send
  int readCalls = 0;
  bool closed = false;

  // Queues receives: one step per chunk.
  void Queue(std::vector<uint8_t> data) { reads.push_back({std::move(data), std::nullopt, std::nullopt}); }
  void QueueError(base::Error err) { reads.push_back({{}, std::move(err), std::nullopt}); }

  void Close() override { closed = true; }
  // With nothing scripted a receive fails with "scripted pipe: nothing to
  // read" (as a real pipe times out).
  PipeResult Read(std::span<uint8_t> buf) override;
  PipeResult Write(std::span<const uint8_t> buf) override;
};

}  // namespace pelorin::coolscan::testing
