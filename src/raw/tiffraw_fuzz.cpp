// Fuzz target: the TIFF reader and the capture metadata of every IFD in the
// chain (IFD0, EXIF, Canon makernote, sizes and masked areas).
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/guard.h"
#include "raw/raw.h"
#include "raw/tiffraw.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    base::guard(
        [&] {
          auto t = raw::newTIFF({data, size});
          if (!t) return;
          raw::cr3File m;
          m.parseIFD0(*t);
          m.parseExif(*t);
          m.parseCanonMakernote(*t);
          int64_t off = t->u32At(4);
          // The cap of eight IFDs ends the walk even when a damaged link points back to an earlier
          // one.
          for (int i = 0; i < 8 && off != 0; i++) {
            const auto entries = t->ifd(off);
            m.parseExifEntries(*t, entries);
            m.parseCanonMakernoteIFD(*t, entries);
            for (const raw::tiffEntry& e : entries) {
              (void)t->str(e);
              (void)t->rational(e);
              (void)t->entryFloats(e);
              (void)t->u16(e, 3);
            }
            // Two bytes of count, then 12 per entry, then the link: an IFD at 8 with one entry has
            // it at 22. A link outside the file reads as 0 and stops the loop.
            off = t->u32At(off + 2 + 12 * static_cast<int64_t>(t->u16At(off)));
          }
          (void)m.captureTime();
          // The remainder keeps the frame small whatever size the metadata claims: a width of 6192
          // gives 49 columns.
          const int w = m.mn.sensorWidth % 64 + 1, h = m.mn.sensorHeight % 64 + 1;
          m.deriveSize(w, h);
          std::vector<uint16_t> frame(static_cast<size_t>(w) * h, 7);
          (void)m.maskedBlack(frame, {{{0, 1}, {3, 2}}});
          (void)m.needMaskedPixels();
        },
        raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  return 0;
}
