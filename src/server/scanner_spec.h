// The scanner spec: one line of text (the configuration's "scannerSpec",
// the -scanner flag, the connect route's body) that names the scanner to
// drive. Forms, tested in this order, case-sensitive, first match wins:
//
//   epson...            an Epson (the whole spec goes to the Epson connect)
//   sane:...            a SANE device
//   twain...            a TWAIN source
//   nikon|PATH          the listed Coolscan with exactly that path
//   emu:ls50:PATH       emulated LS-50 ED from a flash dump (split at the
//   emu:ls5000:PATH     first ":" after "emu:", so PATH may hold ":")
//   emu:ls4000:PATH     emulated LS-4000 ED
//   emu:ls8000:PATH     emulated LS-8000 ED
//   emu:ls9000:PATH     emulated LS-9000 ED (the LS-8000 board)
//   emu:ls40:[strip:][xpan:][690:]UPDATE:DUMP
//                       emulated LS-40 ED from its update file and an LS-50
//                       flash dump; the options in that order; the rest
//                       split at every ":" must give exactly two paths
//   emu:[mount:|strip:|xpan:|690:]PATH
//                       emulated LS-2000
//   sim                 the command-level simulator (an LS-40 ED)
//   none                nothing
//   anything else       the automatic search ("auto", "" among them)
#pragma once

#include <string>
#include <string_view>

namespace pelorin::server {

struct ParsedSpec {
  enum class Kind { Epson, Sane, Twain, Nikon, Emulator, Sim, None, Auto };
  Kind kind = Kind::Auto;
  std::string path;  // nikon: the listed path
  // Emulator forms.
  std::string board;  // "ls50", "ls5000", "ls4000", "ls8000", "ls9000", "ls40", "ls2000"
  std::string firmware;  // the firmware file (LS-40: the update file)
  std::string boot;      // LS-40: the LS-50 flash dump
  bool strip = false;    // LS-40 with an option: strip-feeder mode
  bool mount = false;    // LS-2000: the mount adapter
  std::string pano;      // "", "xpan" or "690"
  // LS-40: the rest did not split into exactly two paths.
  bool malformed = false;
};

ParsedSpec parseScannerSpec(std::string_view spec);

// The "emulator: want ..." text of a malformed LS-40 spec.
inline constexpr std::string_view kLS40Usage = "emulator: want emu:ls40:<LS-40 update file>:<LS-50 flash dump>";

// A SANE daemon address as shown to the user: the password of a user part
// ("user:password@host") left out with its colon; "user@host" kept.
std::string shownAddr(std::string_view addr);
// The spec with the address of a "sane:" spec shown without its password;
// other specs unchanged.
std::string shownSpec(std::string_view spec);

}  // namespace pelorin::server
