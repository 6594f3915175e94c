# Compares every numeric constant of constants.h with the same name in
# another TWAIN header (Wine's twain.h). Prints mismatches and exits 1 when
# there are any; prints the names the other header lacks.
import re
import sys

ours_path, theirs_path = sys.argv[1], sys.argv[2]
prefixes = ("DG_", "DF_", "DAT_", "MSG_", "TWRC_", "TWCC_", "TWTY_", "TWON_", "CAP_", "ICAP_", "TWPT_", "TWLG_", "TWCY_", "TWLP_", "TWUN_", "TWSX_", "TWLS_", "TWFM_", "TWCP_", "TWPF_", "TWPC_", "TWMF_")

def num(text):
    text = text.strip().rstrip("uUlL")
    return int(text, 16) if text.lower().startswith("0x") else int(text, 8 if len(text) > 1 and text.startswith("0") else 10)

ours = {}
for m in re.finditer(r"inline constexpr \w+ (\w+) = (0x[0-9A-Fa-f]+|\d+);", open(ours_path).read()):
    ours[m.group(1)] = num(m.group(2))

theirs = {}
for m in re.finditer(r"^#define\s+(\w+)\s+\(?\s*(0x[0-9A-Fa-f]+[uUlL]*|\d+[uUlL]*)\s*\)?\s*(?:/[/*].*)?$",
                     open(theirs_path, encoding="latin-1").read(), re.M):
    theirs[m.group(1)] = num(m.group(2))

bad = 0
missing = []
for name, v in sorted(ours.items()):
    if not name.startswith(prefixes):
        continue
    if name not in theirs:
        missing.append(name)
    elif theirs[name] != v:
        print(f"MISMATCH {name}: ours {v:#x}, theirs {theirs[name]:#x}")
        bad += 1
print("compared", sum(1 for n in ours if n in theirs), "missing there:", " ".join(missing))
sys.exit(1 if bad else 0)
