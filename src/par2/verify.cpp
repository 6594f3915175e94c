// Verifying a file or stream against a recovery set, and repairing it by
// solving the Reed-Solomon equations over GF(2^16).
#include <fcntl.h>

#include <algorithm>
#include <cassert>

#include "base/format.h"
#include "par2/fileio.h"
#include "par2/gf.h"
#include "par2/par2.h"
#include "par2/pool.h"

namespace pelorin::par2 {

namespace {

// Upper bound on the read buffer of VerifyReader, 1 MiB.
constexpr size_t kChunk = size_t{1} << 20;

// Zero bad slices count as repairable even with no recovery slices: a file that only has surplus
// bytes at its end needs none to be put right.
void finishReport(Report& r) {
  r.CanRepair = r.Recovery >= static_cast<int>(r.Bad.size());
}

// The real length of slice l, without padding.
int64_t sliceLen(const Set& s, int64_t l) { return std::min(s.SliceSize, s.Size - l * s.SliceSize); }

}  // namespace

const base::json::Record<Report>& Report::JSONRecord() {
  using base::json::Field;
  // Built on the first call and shared by later ones.
  static const base::json::Record<Report> r("Report", {
      Field("slices", &Report::Slices),
      Field("bad", &Report::Bad, base::json::OmitEmpty),
      Field("recovery", &Report::Recovery),
      Field("sizeOk", &Report::SizeOK),
      Field("intact", &Report::Intact),
      Field("canRepair", &Report::CanRepair),
      Field("repaired", &Report::Repaired),
      Field("size", &Report::Size),
  });
  return r;
}

ReportError::ReportError(Report report, const base::Error& err) : report_(std::move(report)) {
  SetText(err.Text());
  SetCause(err);
}

// Copies the whole ReportError, so the report travels with the clone.
std::shared_ptr<const base::Error> ReportError::Clone() const {
  return std::make_shared<ReportError>(*this);
}

// Slices are compared at their fixed offsets only, so one byte inserted near the start shifts what
// follows and spoils those slices too. A read of 0 bytes means the end; shorter reads than asked
// are fine. With Size 2500, SliceSize 1000 and a stream of 2300 bytes, slice 2 gets 300 of its 500
// bytes and is bad, and SizeOK is false.
Report Set::VerifyReader(const ReadFn& read, const Progress& progress) const {
  Report r;
  r.Slices = static_cast<int>(Slices.size());
  r.Recovery = Recovery();
  r.Size = Size;
  // The slice is hashed as it streams in, and its padding as zeros, so only
  // a bounded chunk is held however large the slice size.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(SliceSize, kChunk)));
  int64_t done = 0;
  bool ended = false;
  Md5 md5;
  for (int i = 0; i < r.Slices; ++i) {
    const int64_t want = std::max<int64_t>(0, sliceLen(*this, i));
    int64_t got = 0;
    while (got < want && !ended) {
      const size_t ask = static_cast<size_t>(std::min<int64_t>(want - got, static_cast<int64_t>(buf.size())));
      const size_t n = read(std::span(buf).first(ask));
      if (n == 0) {
        ended = true;
        break;
      }
      md5.Update(std::span<const uint8_t>(buf).first(n));
      got += static_cast<int64_t>(n);
    }
    done += got;
    if (got < want) {
      r.Bad.push_back(i);
      // The digest is dropped; the call closes this slice's hash because the same md5 object
      // serves the next slice.
      md5.Final();
    } else {
      md5.UpdateZeros(static_cast<uint64_t>(SliceSize - want));
      if (md5.Final() != Slices[i].MD5) r.Bad.push_back(i);
    }
    if (progress) progress(done, Size);
  }
  int64_t extra = 0;
  // Surplus bytes belong to no slice, so they clear SizeOK and Intact without adding to Bad.
  while (!ended) {
    const size_t n = read(buf.empty() ? std::span<uint8_t>() : std::span(buf));
    if (n == 0) break;
    extra += static_cast<int64_t>(n);
  }
  r.SizeOK = done == Size && extra == 0;
  r.Intact = r.Bad.empty() && r.SizeOK;
  finishReport(r);
  return r;
}

Report Set::Verify(const std::string& path, const Progress& progress) const {
  File f;
  try {
    f = File(path, O_RDONLY);
  } catch (const base::Error& e) {
    // A missing file is reported as wholly damaged rather than thrown, which lets Repair recreate
    // it when there are enough recovery slices.
    if (!base::Is(e, base::ErrNotExist)) throw;
    Report r;
    r.Slices = static_cast<int>(Slices.size());
    r.Recovery = Recovery();
    r.Size = Size;
    for (int i = 0; i < r.Slices; ++i) r.Bad.push_back(i);
    r.CanRepair = r.Recovery >= r.Slices;
    return r;
  }
  return VerifyReader([&](std::span<uint8_t> b) { return f.Read(b); }, progress);
}

// Gauss-Jordan elimination: each row step is applied to a and to inv, so inv is the inverse once a
// has become the identity. An empty matrix gives an empty one, which Repair relies on when no
// slice is bad.
Matrix invert(const Matrix& m) {
  const size_t n = m.size();
  Matrix a = m;
  Matrix inv(n, std::vector<uint16_t>(n, 0));
  for (size_t i = 0; i < n; ++i) {
    assert(a[i].size() == n);
    inv[i][i] = 1;
  }
  for (size_t c = 0; c < n; ++c) {
    // Field arithmetic is exact, so any non-zero pivot will do; there is no need to look for the
    // largest.
    size_t r = c;
    while (r < n && a[r][c] == 0) ++r;
    if (r == n) throw base::Error("par2: singular matrix");
    std::swap(a[r], a[c]);
    std::swap(inv[r], inv[c]);
    // Copied before the loop, which overwrites a[c][c] itself.
    const uint16_t p = gfInv(a[c][c]);
    for (size_t j = 0; j < n; ++j) {
      a[c][j] = gfMul(a[c][j], p);
      inv[c][j] = gfMul(inv[c][j], p);
    }
    // Addition and subtraction are both XOR here. Rows above the pivot are cleared as well, so no
    // back substitution follows.
    for (size_t k = 0; k < n; ++k) {
      const uint16_t f = a[k][c];
      if (k == c || f == 0) continue;
      for (size_t j = 0; j < n; ++j) {
        a[k][j] ^= gfMul(f, a[c][j]);
        inv[k][j] ^= gfMul(f, inv[c][j]);
      }
    }
  }
  return inv;
}

// Rebuilds into path + ".repair" and renames it over the original only after the full checksum
// matches. Failures of type base::Error leave as a ReportError carrying the damage found.
Report Set::Repair(const std::string& path, const Progress& progress) const {
  Report r = Verify(path);
  if (r.Intact) return r;
  if (Slices.size() > static_cast<size_t>(kMaxSlices)) {
    throw ReportError(r, base::Error("par2: too many input slices"));
  }
  const size_t b = r.Bad.size();
  if (static_cast<size_t>(Recovery()) < b) {
    throw ReportError(r, base::Errorf("par2: %d slices damaged, only %d recovery slices", b, Recovery()));
  }
  const std::string tmp = path + ".repair";
  bool writing = false;
  try {
    const size_t S = static_cast<size_t>(SliceSize);
    // The b recovery slices with the lowest exponents.
    std::vector<uint32_t> exps;
    std::vector<std::vector<uint8_t>> bufs;
    if (b > 0) {
      File rec(par2, O_RDONLY);
      // Ends on the count b, not at the end of the map; the Recovery() check above must come
      // first.
      for (auto it = recovery.begin(); exps.size() < b; ++it) {
        exps.push_back(it->first);
        bufs.emplace_back(S);
        if (rec.ReadAt(bufs.back(), it->second) != S) throw base::PathError("read", par2, base::ErrUnexpectedEOF);
      }
    }
    std::vector<char> bad(Slices.size(), 0);
    for (int j : r.Bad) bad[static_cast<size_t>(j)] = 1;

    File in;
    std::vector<uint8_t> slice(S);
    // With every slice bad, the input is never opened, as it may not exist.
    if (b < Slices.size()) {
      in = File(path, O_RDONLY);
      for (size_t l = 0; l < Slices.size(); ++l) {
        if (bad[l]) continue;
        // A short read fills only the front, and bytes of the previous slice would otherwise stay
        // behind it.
        std::fill(slice.begin(), slice.end(), 0);
        in.ReadAt(slice, static_cast<int64_t>(l) * SliceSize);
        if (b > 0) subtract(bufs, exps, slice, sliceLog(static_cast<int>(l)));
        if (progress) progress(static_cast<int64_t>(l + 1) * SliceSize, 2 * Size);
      }
    }

    // The buffers now hold the bad slices' contributions alone:
    // buffer i = sum over bad j of (2^n_bad_j)^e_i x slice bad_j.
    Matrix mat(b, std::vector<uint16_t>(b));
    for (size_t i = 0; i < b; ++i) {
      // Rows follow the exponents and columns the bad slices, so inv[j][i] below weighs buffer i
      // for bad slice j.
      for (size_t j = 0; j < b; ++j) mat[i][j] = gfPow2(sliceLog(r.Bad[j]), exps[i]);
    }
    const Matrix inv = invert(mat);
    std::vector<std::vector<uint8_t>> rebuilt(b);
    // Each task writes only its own rebuilt[j] and reads the rest, so no lock is needed.
    parallelFor(static_cast<int>(b), [&](int j) {
      rebuilt[j].assign(S, 0);
      for (size_t i = 0; i < b; ++i) {
        if (inv[j][i] != 0) mulAdd(rebuilt[j], bufs[i], MulTable(inv[j][i]));
      }
    });

    // Set before the open, so that any later failure removes the temporary file.
    writing = true;
    File out(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
    Md5 md5;
    size_t next = 0;  // next rebuilt slice
    for (size_t l = 0; l < Slices.size(); ++l) {
      const size_t len = static_cast<size_t>(sliceLen(*this, static_cast<int64_t>(l)));
      std::span<const uint8_t> data;
      // Relies on r.Bad being ascending, as VerifyReader fills it: rebuilt[k] is slice r.Bad[k].
      if (bad[l]) {
        data = std::span<const uint8_t>(rebuilt[next++]).first(len);
      } else {
        std::fill(slice.begin(), slice.end(), 0);
        in.ReadAt(slice, static_cast<int64_t>(l) * SliceSize);
        data = std::span<const uint8_t>(slice).first(len);
      }
      out.Write(data);
      md5.Update(data);
      if (progress) progress(Size + static_cast<int64_t>(l + 1) * SliceSize, 2 * Size);
    }
    if (md5.Final() != HashFull) throw base::Error("par2: the rebuilt file doesn't match its checksum");
    // The data must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    out.Sync();
    out.Close();
    in = File();
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw base::PathError("rename", tmp, errno);
    syncParent(path);
  } catch (const ReportError&) {
    if (writing) removeQuietly(tmp);
    throw;
  } catch (const base::Error& e) {
    if (writing) removeQuietly(tmp);
    // A ReportError was caught above, so it isn't wrapped twice.
    throw ReportError(r, e);
  } catch (...) {
    if (writing) removeQuietly(tmp);
    throw;
  }
  // Bad keeps its entries, telling the caller which slices were rebuilt.
  r.Repaired = true;
  r.Intact = true;
  r.SizeOK = true;
  return r;
}

}  // namespace pelorin::par2
