// The board set-ups, one per family of Coolscan main boards. Each takes the
// bytes the user supplied, checks only their sizes and model strings, and
// builds a Board ready to run: flash (with its pristine copy), RAM blocks,
// device windows, the processor chip with its callbacks, the front end, the
// host-interface chip with its interrupt line, and the motors, sensors and
// film.
//
//   NewLS2000(image)        256 KiB flash image; H8/3003, ASIC, SCSI (FSC)
//   NewLS40(update, boot)   the maker's update file (4 KiB .. 448 KiB) on the
//                           first 64 KiB of an LS-50 dump; H8/3003, USB40
//   NewLS4000(dump)         512 KiB; H8/3003, IEEE 1394
//   NewLS50(dump)           512 KiB, LS-50 (H8/3003) or LS-5000 (H8S/2633);
//                           ISP1581
//   NewLS8000(dump)         512 KiB in either byte order, LS-8000 or LS-9000
//                           (H8S/2357, 16-bit flash); IEEE 1394
//
// A refused input throws base::Error with the set-up's text and builds
// nothing. The caller's bytes are copied, never kept. The board owns all it
// holds; the chip's and devices' User pointers are the board itself, so the
// board must not move (it lives behind the unique_ptr). Set-ups run on the
// caller's thread before any emulation starts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "coolemu/board.h"

namespace pelorin::coolemu {

std::unique_ptr<Board> NewLS2000(std::span<const uint8_t> image);
std::unique_ptr<Board> NewLS40(std::span<const uint8_t> update, std::span<const uint8_t> boot);
std::unique_ptr<Board> NewLS4000(std::span<const uint8_t> dump);
std::unique_ptr<Board> NewLS50(std::span<const uint8_t> dump);
std::unique_ptr<Board> NewLS8000(std::span<const uint8_t> dump);

}  // namespace pelorin::coolemu
