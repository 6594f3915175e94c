/*
 * Plays the scanner's side from scripts, either as whole commands or as single bulk transfers, and
 * records what the driver sent. Exec logs the command, then asks the hook, the memory callbacks,
 * the scripts and at last the fallback; deliver turns the chosen Reply into the result. The pipe
 * works from queues: an empty reads queue makes a receive fail, while an empty writeResults queue
 * lets a send succeed.
 */
#include "coolscan/testing/scripted.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "coolscan/commands.h"

namespace pelorin::coolscan::testing {

void ScriptedDevice::On(std::vector<uint8_t> prefix, std::vector<Reply> replies) {
  // Replaces the position as well as the replies, so a command scripted again starts at its first
  // reply.
  scripts_[std::move(prefix)] = Script{std::move(replies), 0};
}

int ScriptedDevice::Count(uint8_t op) const {
  return static_cast<int>(
      std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return !c.cdb.empty() && c.cdb[0] == op; }));
}

std::vector<std::vector<uint8_t>> ScriptedDevice::CDBs() const {
  std::vector<std::vector<uint8_t>> out;
  for (const Call& c : calls) out.push_back(c.cdb);
  return out;
}

namespace {

ExecResult deliver(const Reply& r, std::span<uint8_t> in) {
  const size_t n = std::min(r.data.size(), in.size());
  if (n > 0) std::memcpy(in.data(), r.data.data(), n);
  // An explicit count changes only what is reported, not the bytes copied.
  return ExecResult{r.count >= 0 ? r.count : static_cast<int>(n), r.sense, r.err};
}

}  // namespace

ExecResult ScriptedDevice::Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) {
  // Logged before any answer is chosen, so commands that fail are counted too.
  calls.push_back(Call{{cdb.begin(), cdb.end()}, {out.begin(), out.end()}, in.size()});
  const Call& call = calls.back();
  if (hook) {
    if (auto r = hook(call)) return deliver(*r, in);
  }
  // Memory of mode 2 (data), buffer 0, through READ/WRITE BUFFER.
  if (cdb.size() >= 10 && cdb[1] == 0x02 && cdb[2] == 0x00) {
    // Bytes 3-5 hold the address and bytes 6-8 the length, both big-endian. Without the matching
    // callback the command falls through to the scripts.
    base::ByteReader r(cdb, base::Endian::Big);
    r.Seek(3);
    const uint32_t addr = r.U24();
    const uint32_t len = r.U24();
    if (cdb[0] == opReadBuffer && readMemory) return deliver(Reply{readMemory(addr, len)}, in);
    if (cdb[0] == opWriteBuffer && writeMemory) {
      writeMemory(addr, out);
      return ExecResult{};
    }
  }
  Script* best = nullptr;
  size_t bestLen = 0;
  for (auto& [prefix, script] : scripts_) {
    // The length check keeps std::equal inside the CDB. The null check lets an empty prefix match
    // as a catch-all, which a longer match then replaces.
    if (prefix.size() > cdb.size() || (best != nullptr && prefix.size() <= bestLen)) continue;
    if (std::equal(prefix.begin(), prefix.end(), cdb.begin())) {
      best = &script;
      bestLen = prefix.size();
    }
  }
  if (best == nullptr || best->replies.empty()) return deliver(fallback, in);
  // next stops at the number of replies; with two replies the third call has next 2 and is clamped
  // to index 1, the last one.
  const Reply& r = best->replies[std::min(best->next, best->replies.size() - 1)];
  if (best->next < best->replies.size()) ++best->next;
  return deliver(r, in);
}

PipeResult ScriptedPipe::Read(std::span<uint8_t> buf) {
  ++readCalls;
  if (reads.empty()) return {0, base::Error("scripted pipe: nothing to read")};
  ReadStep& step = reads.front();
  // An error step copies no data, even if it reports a count.
  if (step.err) {
    PipeResult r{step.count.value_or(0), step.err};
    reads.pop_front();
    return r;
  }
  const size_t n = std::min(step.data.size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), step.data.data(), n);
  const int count = step.count.value_or(static_cast<int>(n));
  // Only a step without an explicit count keeps its rest: 100 bytes read into 64 leave 36 queued.
  // With a count set, bytes that didn't fit are dropped.
  if (n < step.data.size() && !step.count) {
    step.data.erase(step.data.begin(), step.data.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    reads.pop_front();
  }
  return {count, std::nullopt};
}

PipeResult ScriptedPipe::Write(std::span<const uint8_t> buf) {
  writeCalls.emplace_back(buf.begin(), buf.end());
  PipeResult r;
  if (!writeResults.empty()) {
    r = writeResults.front();
    writeResults.pop_front();
  } else {
    r.count = static_cast<int>(buf.size());
    if (writeLimit > 0 && r.count > writeLimit) r.count = writeLimit;
  }
  if (r.count > 0) {
    // A scripted count may exceed what was offered, so the copy is limited to the buffer.
    const size_t n = std::min(static_cast<size_t>(r.count), buf.size());
    written.insert(written.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return r;
}

}  // namespace pelorin::coolscan::testing
