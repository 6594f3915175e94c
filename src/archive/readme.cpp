// The README.txt member: the same text in every roll archive, for a person
// who has only the archive.
#include <string>

#include "archive/rollarchive.h"

namespace pelorin::archive {

// Returns one fixed text, with nothing filled in per roll; WriteFiles puts it first in the tar,
// ahead of the manifest. It spells out the tar layout, the member codecs, the pixel prediction and
// the recovery file, so a file can be rebuilt by hand from the text alone. That makes it part of
// the format: a change to a codec, a member name or the format name and version has to be made
// here as well. The manifest doesn't list this member and walkImpl passes over it by name, so no
// checksum covers it.
std::string readmeText() {
  // A raw string literal: quotes and line breaks go into the member as typed, and the text ends at
  // the first closing parenthesis followed directly by a double quote, so that pair can't be used
  // inside it. The tiff-px rules in numbers, for 8 bits: a = 10, b = 20, c = 12 predicts 10 + 20 -
  // 12 = 18, while c = 25 predicts 10 and c = 5 predicts 20. A sample of 15 against 18 gives r =
  // -3 and z = 5; a sample of 2 against 250 wraps to r = 8 and z = 16.
  return R"(Pelorin AI roll archive (format "korvanel-roll-archive", version 1)
====================================================================

This tar file holds one roll of film scans: every file of the roll's folder,
losslessly compressed and restorable bit for bit.

manifest.json lists every file: its path in the roll folder, its size, its
SHA-256 and the codec of its member "files/<path>.<codec>". The members
follow the manifest in the same order.

Codecs
------
store     The file as it is.

zstd      One Zstandard frame (RFC 8878); "zstd -d" gives the file back.

tiff-px   A striped 8- or 16-bit TIFF (uncompressed, or deflate with or
          without horizontal differencing), packed by its pixels.
          Member layout:
            bytes 0-4   the ASCII magic "KVPX2"
            bytes 5-8   n, unsigned 32-bit little-endian
            n bytes     compact JSON header with the keys W, H, SPP, BPS,
                        LittleEndian, Compression, Predictor, RowsPerStrip,
                        Offs, Lens, Level, restLen, planesLen
            restLen     one Zstandard frame: "the rest", every file byte
                        outside the strips in file order, followed for
                        uncompressed files by the strip tails (bytes of a
                        strip beyond its pixel rows) in strip order
            planesLen   one Zstandard frame: the residual planes
          Samples are numbered in chunky order k = (y*W + x)*SPP + c, read
          in the file's byte order. Each sample v is predicted: the first
          sample of the picture by 2^(BPS-1); the rest of row 0 by its left
          neighbour a (k - SPP); column 0 of later rows by the upper
          neighbour b (k - W*SPP); elsewhere by the JPEG-LS median edge
          detector with the upper-left neighbour c: min(a,b) when
          c >= max(a,b), max(a,b) when c <= min(a,b), else a + b - c.
          The residual r = (v - P) mod 2^BPS, taken as signed, is zigzagged
          (z = 2r for r >= 0, -2r - 1 for r < 0). 8-bit files store z of
          sample k at byte k; 16-bit files store the low bytes of all z
          first, then the high bytes (low byte of k at k, high at N + k,
          N = W*H*SPP).
          To rebuild the TIFF: undo the prediction to get the pixel rows;
          cut them into strips of RowsPerStrip rows (strip offsets Offs,
          byte counts Lens); apply horizontal differencing when Predictor
          is 2; deflate each strip with zlib at Level when Compression is
          8, or append the strip's tail when it is 1; then, visiting the
          strips by increasing offset, copy bytes of the rest up to each
          strip's offset, then the strip, and finally what is left of the
          rest.

jxl-jpeg  A JPEG recompressed losslessly into JPEG XL (ISO/IEC 18181); the
          reference decoder ("djxl member.jxl file.jpg") gives back the
          identical JPEG.

Restoring
---------
Importing this archive in Pelorin AI restores the roll and checks every
SHA-256.

Recovery data
-------------
A file "<this archive>.par2" beside it holds PAR 2.0 recovery data
(Reed-Solomon coding, the open PAR 2.0 standard). Damage up to the share of
recovery data, 5 % by default, anywhere in the archive is repaired bit for
bit by Pelorin AI or by any PAR 2.0 tool, for example:

  par2 repair roll.pelorin.tar.par2

Keep the .par2 file with the archive when you copy it to cold storage.
)";
}

}  // namespace pelorin::archive
