# Declares every TWAIN record with ctypes as 64-bit Windows lays it out
# (little-endian, 2-byte packing, 8-byte handles, 16-bit TW_BOOL), checks the
# sizes, fills each with random values and prints one line per record:
#   name field-values... hex-bytes
# Text fields are printed as they are (random letters, no blanks); TW_FIX32
# values as their raw 32-bit pattern.
import ctypes as C
import random
import string
import sys

P = 2
class S(C.LittleEndianStructure):
    _pack_ = P

class FIX32(S): _fields_ = [("Whole", C.c_int16), ("Frac", C.c_uint16)]
class VERSION(S): _fields_ = [("MajorNum", C.c_uint16), ("MinorNum", C.c_uint16), ("Language", C.c_uint16), ("Country", C.c_uint16), ("Info", C.c_char * 34)]
class IDENTITY(S): _fields_ = [("Id", C.c_uint32), ("Version", VERSION), ("ProtocolMajor", C.c_uint16), ("ProtocolMinor", C.c_uint16), ("SupportedGroups", C.c_uint32), ("Manufacturer", C.c_char * 34), ("ProductFamily", C.c_char * 34), ("ProductName", C.c_char * 34)]
class CAPABILITY(S): _fields_ = [("Cap", C.c_uint16), ("ConType", C.c_uint16), ("hContainer", C.c_uint64)]
class STATUS(S): _fields_ = [("ConditionCode", C.c_uint16), ("Data", C.c_uint16)]
class PENDINGXFERS(S): _fields_ = [("Count", C.c_int16), ("EOJ", C.c_uint32)]
class USERINTERFACE(S): _fields_ = [("ShowUI", C.c_uint16), ("ModalUI", C.c_uint16), ("hParent", C.c_uint64)]
class EVENT(S): _fields_ = [("pEvent", C.c_uint64), ("TWMessage", C.c_uint16)]
class CALLBACK(S): _fields_ = [("CallBackProc", C.c_uint64), ("RefCon", C.c_uint32), ("Message", C.c_uint16)]
class ENTRYPOINT(S): _fields_ = [("Size", C.c_uint32), ("DSM_Entry", C.c_uint64), ("DSM_MemAllocate", C.c_uint64), ("DSM_MemFree", C.c_uint64), ("DSM_MemLock", C.c_uint64), ("DSM_MemUnlock", C.c_uint64)]
class SETUPMEMXFER(S): _fields_ = [("MinBufSize", C.c_uint32), ("MaxBufSize", C.c_uint32), ("Preferred", C.c_uint32)]
class IMAGEINFO(S): _fields_ = [("XResolution", FIX32), ("YResolution", FIX32), ("ImageWidth", C.c_int32), ("ImageLength", C.c_int32), ("SamplesPerPixel", C.c_int16), ("BitsPerSample", C.c_int16 * 8), ("BitsPerPixel", C.c_int16), ("Planar", C.c_uint16), ("PixelType", C.c_int16), ("Compression", C.c_uint16)]
class FRAME(S): _fields_ = [("Left", FIX32), ("Top", FIX32), ("Right", FIX32), ("Bottom", FIX32)]
class IMAGELAYOUT(S): _fields_ = [("Frame", FRAME), ("DocumentNumber", C.c_uint32), ("PageNumber", C.c_uint32), ("FrameNumber", C.c_uint32)]
class MEMORY(S): _fields_ = [("Flags", C.c_uint32), ("Length", C.c_uint32), ("TheMem", C.c_uint64)]
class IMAGEMEMXFER(S): _fields_ = [("Compression", C.c_uint16), ("BytesPerRow", C.c_uint32), ("Columns", C.c_uint32), ("Rows", C.c_uint32), ("XOffset", C.c_uint32), ("YOffset", C.c_uint32), ("BytesWritten", C.c_uint32), ("Memory", MEMORY)]

sizes = [(IDENTITY, 156), (CAPABILITY, 12), (STATUS, 4), (PENDINGXFERS, 6), (USERINTERFACE, 12), (EVENT, 10), (CALLBACK, 14), (ENTRYPOINT, 44), (SETUPMEMXFER, 12), (IMAGEINFO, 42), (IMAGELAYOUT, 28), (IMAGEMEMXFER, 42)]
for t, n in sizes:
    assert C.sizeof(t) == n, (t.__name__, C.sizeof(t), n)

rnd = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
u16 = lambda: rnd.randrange(1 << 16)
u32 = lambda: rnd.randrange(1 << 32)
u64 = lambda: rnd.randrange(1 << 64)
word = lambda: "".join(rnd.choice(string.ascii_letters) for _ in range(rnd.randrange(1, 33)))
def fix():
    f = FIX32(rnd.randrange(-32768, 32768), u16())
    return f, (f.Whole & 0xFFFF) | (f.Frac << 16)
def out(name, vals, rec):
    print(name, *vals, bytes(rec).hex())

for _ in range(20):
    v = [u32(), u16(), u16(), u16(), u16(), word(), u16(), u16(), u32(), word(), word(), word()]
    out("identity", v, IDENTITY(v[0], VERSION(v[1], v[2], v[3], v[4], v[5].encode()), v[6], v[7], v[8], v[9].encode(), v[10].encode(), v[11].encode()))
    v = [u16(), u16(), u64()]; out("capability", v, CAPABILITY(*v))
    v = [u16(), u16()]; out("status", v, STATUS(*v))
    v = [rnd.randrange(-32768, 32768), u32()]; out("pendingxfers", v, PENDINGXFERS(*v))
    v = [rnd.randrange(2), rnd.randrange(2), u64()]; out("userinterface", v, USERINTERFACE(*v))
    v = [u64()]; out("event", v, EVENT(v[0], 0))
    v = [u64()]; out("callback", v, CALLBACK(v[0], 0, 0))
    out("entrypoint", [], ENTRYPOINT(44))
    v = [u32(), u32(), u32()]; out("setupmemxfer", v, SETUPMEMXFER(*v))
    (x, xb), (y, yb) = fix(), fix()
    bps = [rnd.randrange(1 << 15) for _ in range(8)]
    v = [xb, yb, rnd.randrange(-2**31, 2**31), rnd.randrange(-2**31, 2**31), rnd.randrange(1 << 15)] + bps + [rnd.randrange(1 << 15), rnd.randrange(2), rnd.randrange(1 << 15), u16()]
    out("imageinfo", v, IMAGEINFO(x, y, v[2], v[3], v[4], (C.c_int16 * 8)(*bps), v[13], v[14], v[15], v[16]))
    fr = [fix() for _ in range(4)]
    out("layout", [b for _, b in fr], IMAGELAYOUT(FRAME(*[f for f, _ in fr]), 1, 1, 1))
    v = [u16()] + [u32() for _ in range(8)] + [u64()]
    out("memxfer", v, IMAGEMEMXFER(*v[:7], MEMORY(v[7], v[8], v[9])))
