/*
 * Sends commands to the scanner and turns each outcome into a status or a thrown error. cmd waits
 * with ready, sends with exec and repeats the command after certain senses; vendor is two such cmd
 * calls. ready polls with exec and may itself call vendor to initialise, so the three call each
 * other, and the wider accept mask passed there lets the inner waits end. Session fields such as
 * customCal and framesPlaced are dropped when a unit attention is handled.
 */
#include "coolscan/scanner.h"

#include <chrono>
#include <exception>
#include <optional>

#include "base/format.h"

namespace pelorin::coolscan {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyDeadline = 180s;
constexpr auto kReadyPoll = 150ms;
constexpr int kErrorRetries = 3;
constexpr int kUnitAttentions = 8;
constexpr int kAbortedRetries = 2;

// The sense of a SenseError anywhere in the chain of the failure, if any.
std::optional<Sense> senseOf(const std::exception_ptr& failure) {
  // Rethrowing is how the type behind an exception_ptr is found. failure must not be null; callers
  // pass one they have caught. Anything but a base::Error yields no sense.
  try {
    std::rethrow_exception(failure);
  } catch (const base::Error& e) {
    if (const auto* se = base::As<SenseError>(e)) return se->sense();
  } catch (...) {
  }
  return std::nullopt;
}

bool isUnitAttention(const std::optional<Sense>& s) { return s && s->Key == 6; }

// Commands that run without a ready wait: TEST UNIT READY, INQUIRY,
// RESERVE, RELEASE and ABORT.
bool skipsReadyWait(uint8_t op) {
  return op == opTestUnitReady || op == opInquiry || op == opReserve || op == opRelease || op == opAbort;
}

// Waits one poll interval; throws the context's error when it ends first.
void pollWait(base::Clock& clock, const base::Context& ctx) {
  if (!clock.Sleep(ctx, kReadyPoll)) throw *ctx.Err();
}

}  // namespace

Status Scanner::exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) {
  ExecResult r = dev->Exec(cdb, out, in);
  if (Log) {
    Log(base::Sprintf("cmd % x out %d in %d/%d sense %s err %s", cdb, out.size(), r.count, in.size(),
                      r.sense.String(), r.err ? r.err->Text() : std::string("<nil>")));
  }
  if (r.err) throw *r.err;
  // With a sense key set, a short count is left to classify, which reports the sense instead.
  if (!in.empty() && r.count < static_cast<int>(in.size()) && r.sense.Key == 0) {
    throw base::Errorf("short read from scanner: %d of %d bytes", r.count, in.size());
  }
  return classify(r.sense);
}

void Scanner::unitAttention() {
  customCal = false;
  nominalRead = false;
  frameStart.clear();
  savedFrames.clear();
  framesPlaced = false;
}

void Scanner::ready(const base::Context& ctx, Status accept) {
  const base::Time deadline = clock->Now().Add(kReadyDeadline);
  int i = 0;  // initialisations done
  int j = 0;  // other errors
  int k = 0;  // unit attentions
  const CDB tur = cdbTestUnitReady();
  for (;;) {
    std::exception_ptr failure;
    Status st = statusReady;
    try {
      st = exec(tur, {}, {});
    } catch (const base::Error&) {
      failure = std::current_exception();
    }
    if (!failure) {
      // Order matters: a model that doesn't initialise on demand turns init into busy here and is
      // polled, so the next line can't take it for no film.
      if (st == statusInit && !Model.initialisesOnDemand()) st = statusBusy;
      if (st == statusInit && (initialised || i > 0)) st = statusNoFilm;
      if (st == statusInit && (accept & statusInit) == 0) {
        // Set before vendor runs, so its inner ready waits read a further init answer as no film,
        // which their mask accepts.
        initialised = true;
        const std::array<uint8_t, 13> zeros{};
        try {
          vendor(ctx, vopInitialise, zeros, statusInit | statusBusy | statusNoFilm);
        } catch (const base::Error& e) {
          throw base::Errorf("initialise: %w", e);
        }
        ++i;
        continue;
      }
      if ((st & ~accept) == 0 || st == statusReissue) return;
      if (st == statusNoFilm) throw errNoFilm;
      // busy: fall through to the deadline check and the poll
    } else if (isUnitAttention(senseOf(failure))) {
      unitAttention();
      // These polls skip the deadline check below, so this count is what bounds them: the ninth is
      // thrown.
      if (++k > kUnitAttentions) std::rethrow_exception(failure);
      pollWait(*clock, ctx);
      continue;
    } else if (++j > kErrorRetries) {
      std::rethrow_exception(failure);
    }
    // With instant replies, polls at 0, 150 and so on up to 180000 ms pass, and the one at 180150
    // ms throws.
    if (clock->Now().After(deadline)) throw base::Error("scanner stayed busy for 3 minutes");
    pollWait(*clock, ctx);
  }
}

Status Scanner::cmd(const base::Context& ctx, std::span<const uint8_t> cdb, std::span<const uint8_t> out,
                    std::span<uint8_t> in, Status accept) {
  const uint8_t op = cdb.empty() ? 0 : cdb[0];
  const bool direct = skipsReadyWait(op);
  if (!direct) ready(ctx, accept);
  std::exception_ptr failure;
  try {
    return exec(cdb, out, in);
  } catch (const base::Error&) {
    failure = std::current_exception();
  }
  std::optional<Sense> sense = senseOf(failure);
  if (isUnitAttention(sense)) {
    unitAttention();
    if (!direct) ready(ctx, accept);
    // Repeated once and outside the try block, so a second failure goes to the caller as it is.
    return exec(cdb, out, in);
  }
  const bool imageRead = op == opRead && cdb.size() > 2 && cdb[2] == dtImage;
  // At most two repeats after the first send. The sense is taken afresh after each failure, so a
  // different error ends the loop and is the one thrown.
  for (int n = 0; n < kAbortedRetries; ++n) {
    if (!(sense && sense->Key == 0x0B && sense->ASC == 0x08 && Model.ls40Family() && op != opScan && !imageRead)) {
      break;
    }
    ready(ctx, accept);
    try {
      return exec(cdb, out, in);
    } catch (const base::Error&) {
      failure = std::current_exception();
    }
    sense = senseOf(failure);
  }
  std::rethrow_exception(failure);
}

void Scanner::vendor(const base::Context& ctx, uint8_t op, std::span<const uint8_t> params, Status accept) {
  const CDB set = cdbSetOperation(op, static_cast<uint32_t>(params.size()));
  cmd(ctx, set, params, {}, accept);
  // EXECUTE carries no operation code and relies on the SET OPERATION just sent; if that throws,
  // this is not reached.
  const CDB run = cdbExecute();
  cmd(ctx, run, {}, {}, accept);
}

}  // namespace pelorin::coolscan
