#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: when nothing is missing it makes no network call.
#
# Usage: install-deps.sh [training]
# With "training" it also installs the optional training group: the
# packages whose photographs the built-in networks are trained on
# (tools/train/photos.py lists the files). Only `make train-data` asks for
# it; the build and the tests never need it.
set -euo pipefail

packages=(
  # Foundation: toolchain, base libraries, test and benchmark frameworks
  build-essential cmake ninja-build pkg-config ccache
  libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  # Foundation: test oracles and tools
  python3-numpy nodejs jq strace tzdata
  # Picture model: OpenCV as test oracle and benchmark peer
  python3-opencv libopencv-dev
  # H8 processor: cross toolchain for test programs, callgrind for the benchmark
  binutils-h8300-hms gcc-h8300-hms valgrind
  # Camera raw decoding: LibRaw, exiftool and the ISO lossless JPEG codec as oracles
  libraw-dev libraw-bin libimage-exiftool-perl libjpeg-tools
  # HTTP server: Beast as parser, xxd to embed the browser files
  libboost1.74-dev xxd
  # HTTP server: peers and tools for the acceptance checks
  curl wrk slowhttptest nginx-light node-eventsource iproute2 util-linux
  # TIFF reader, colour spaces, JPEG encoder: oracles and benchmark peers
  jpeginfo libtiff-dev liblcms2-dev libturbojpeg0-dev python3-scipy argyll imagemagick
  # Colour targets: ArgyllCMS reference files (CGATS references, chart layouts) for the tests
  argyll-ref
  # SANE scanners: the daemon with its test backend, peers and tools for
  # the network tests (mDNS publisher, DNS reader, port scanner, listener)
  sane-utils libsane1 python3-zeroconf python3-dnspython dnsutils nmap socat
  # Archive codecs and recovery files
  libzstd-dev zlib1g-dev libssl-dev
  # Coolscan service backups: read through libarchive (listed with the lens
  # database below), checked with zip tools
  zip unzip
  # Archive codecs and recovery files: peers for the tests
  par2 zstd libjxl-tools libjxl-testdata libjpeg-turbo-progs libtiff-tools
  # Backup: the SMB client library; for the tests a Samba server and client,
  # impacket's SMB server as a second peer, rsync as the copy oracle and
  # benchmark peer, and file-system makers for drive images
  libsmbclient-dev samba smbclient python3-impacket rsync dosfstools e2fsprogs
  # GPU compute: OpenCL through the ICD loader, pocl as the CPU device for tests
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd clinfo
  # Network runtime: PyTorch as the inference oracle and benchmark peer;
  # torchvision's Normalize as the orientation input's oracle
  python3-torch python3-torchvision
  # Export writers: metadata readers and validators as oracles
  exiv2 libxml2-utils libxml2-dev python3-tifffile
  # Image loading: JPEG, PNG and HEIF libraries
  libheif-dev libpng-dev libjpeg62-turbo-dev
  # Image loading, demosaicing and lens maps: oracles and benchmark peers
  libheif-examples liblensfun-dev liblensfun-data-v1 python3-skimage python3-pil pngcheck
  # Watch folder: inotifywait tells independently when a test's writes ended
  inotify-tools
  # Camera live view: ffmpeg reads the MJPEG stream as a client of its own
  ffmpeg
  # Lens database: XML and tar/bzip2 readers; xmlstarlet counts lenses for the tests
  libexpat1-dev libarchive-dev xmlstarlet
  # Roll archives: libarchive reads every tar; bsdtar lists them in the tests
  libarchive-tools
  # Conversion recipe: Go's encoding/json as the oracle of the recipe records
  golang-go
  # Defect masks, healing, rendering and analysis: morphology, inpainting and
  # regression oracles
  python3-statsmodels
  # Configuration, credentials, desktop shell and start-up
  libsecret-1-dev libglib2.0-dev libcurl4-openssl-dev libayatana-appindicator3-dev libgtk-3-dev
  xdg-utils zenity
  # ... and their tests: a keyring on a private bus, a virtual display with a
  # tray and a notifier watcher
  gnome-keyring libsecret-tools dbus-bin libglib2.0-bin python3-dbus python3-gi xvfb trayer
  # Phone remote and self-update: the QR encoder; for the tests a QR reader
  # and openssl for a local HTTPS site and signed manifests (socat, the port
  # holder, is listed with the SANE tools)
  libqrencode-dev zbar-tools openssl
  # Ingest and dust-mask cache: benchmark peers
  libvips-tools pigz libdeflate-tools
  # Export and contact sheets: PDF, colour and metadata checkers, benchmark peer
  qpdf poppler-utils mupdf-tools img2pdf liblcms2-utils
  # Browser tests: Debian's chromium (never a downloaded browser) and fonts for the screenshots
  chromium fonts-dejavu-core fonts-noto-color-emoji
  # Browser renderer benchmark: its peer, the server render, timed over HTTP
  hyperfine curl
  # Pixel kernels: SIMD with runtime dispatch, CPU convolution primitives
  libhwy-dev libdnnl-dev
  # Coolscan command set: SCSI decoders as oracles of CDBs, inquiry pages and senses
  sg3-utils
  # Coolscan and camera USB transports: libusb-1.0
  libusb-1.0-0-dev
  # PTP tests: an initiator we did not write and Wireshark's PTP-IP dissector
  gphoto2 tshark
)

# The training group: photographs for the networks' synthetic film
# (python3-skimage's are already above).
training=(
  python3-sklearn mate-backgrounds lomiri-wallpapers-16.04 lomiri-wallpapers-20.04 plasma-workspace-wallpapers
)
case "${1:-}" in
  "") ;;
  training) packages+=("${training[@]}") ;;
  *) echo "install-deps: unknown group ${1} (known: training)" >&2; exit 2 ;;
esac

# The browser tests need Node.js 20 or later (playwright-core 1.66); Debian 12's own nodejs is 18.
check_node() {
  local major
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if (( major < 20 )); then
    echo "install-deps: Node.js 20 or later is needed (found $(node --version 2>/dev/null || echo none))." >&2
    echo "install-deps: install the nodejs 20 package of these machines, not Debian 12's nodejs 18." >&2
    exit 1
  fi
}

# The TWAIN constants are checked against Wine's twain.h, a header we did not
# write. Only that header is unpacked from libwine-dev (never installed), into
# build/ext/wine/; a machine that already has it makes no network call.
fetch_wine_twain_header() {
  local root dest tmp
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  dest="$root/build/ext/wine/twain.h"
  [[ -s "$dest" ]] && return 0
  tmp=$(mktemp -d)
  if (cd "$tmp" && apt-get download libwine-dev >/dev/null 2>&1) &&
     dpkg-deb --fsys-tarfile "$tmp"/libwine-dev_*.deb |
       tar -x -C "$tmp" ./usr/include/wine/wine/windows/twain.h 2>/dev/null; then
    mkdir -p "$(dirname "$dest")"
    cp "$(find "$tmp" -name twain.h | head -1)" "$dest"
  else
    echo "install-deps: could not unpack Wine's twain.h (the constants check will be skipped)" >&2
  fi
  rm -rf "$tmp"
}
fetch_wine_twain_header

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  check_node
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  run=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  run=(sudo -n)
else
  echo "install-deps: these packages are missing and this user cannot install them: ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
"${run[@]}" apt-get update
"${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
check_node
