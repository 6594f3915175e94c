// Numeric codes of the TWAIN 2.x standard that this layer sends or reads.
//
// Values marked "(TWAIN 2.4)" are not used by name anywhere in our texts but
// are needed on the wire; they are copied from the TWAIN 2.4 specification.
#pragma once

#include <cstdint>

namespace pelorin::twain {

// Data groups and the SupportedGroups flags of TW_IDENTITY.
inline constexpr uint32_t DG_CONTROL = 0x0001;
// Groups and flags share one 32-bit word and are joined with OR: DG_CONTROL, DG_IMAGE and DF_APP2
// together give 0x20000003.
inline constexpr uint32_t DG_IMAGE = 0x0002;
inline constexpr uint32_t DF_DSM2 = 0x10000000;
inline constexpr uint32_t DF_APP2 = 0x20000000;
inline constexpr uint32_t DF_DS2 = 0x40000000;

// Data argument types (TWAIN 2.4).
inline constexpr uint16_t DAT_CAPABILITY = 0x0001;
// The list isn't in numeric order: DAT_ENTRYPOINT (0x0403) stands before the image arguments
// (0x01xx).
inline constexpr uint16_t DAT_EVENT = 0x0002;
inline constexpr uint16_t DAT_IDENTITY = 0x0003;
inline constexpr uint16_t DAT_PARENT = 0x0004;
inline constexpr uint16_t DAT_PENDINGXFERS = 0x0005;
inline constexpr uint16_t DAT_SETUPMEMXFER = 0x0006;
inline constexpr uint16_t DAT_STATUS = 0x0008;
inline constexpr uint16_t DAT_USERINTERFACE = 0x0009;
inline constexpr uint16_t DAT_CALLBACK = 0x0010;
inline constexpr uint16_t DAT_ENTRYPOINT = 0x0403;
// The four 0x01xx arguments go with DG_IMAGE, the ones above with DG_CONTROL. A right argument
// under the wrong group is a different, invalid operation.
inline constexpr uint16_t DAT_IMAGEINFO = 0x0101;
inline constexpr uint16_t DAT_IMAGELAYOUT = 0x0102;
inline constexpr uint16_t DAT_IMAGEMEMXFER = 0x0103;
inline constexpr uint16_t DAT_IMAGENATIVEXFER = 0x0104;

// Messages (TWAIN 2.4).
inline constexpr uint16_t MSG_NULL = 0x0000;
inline constexpr uint16_t MSG_GET = 0x0001;
inline constexpr uint16_t MSG_GETCURRENT = 0x0002;
inline constexpr uint16_t MSG_GETDEFAULT = 0x0003;
inline constexpr uint16_t MSG_GETFIRST = 0x0004;
inline constexpr uint16_t MSG_GETNEXT = 0x0005;
inline constexpr uint16_t MSG_SET = 0x0006;
inline constexpr uint16_t MSG_RESET = 0x0007;
inline constexpr uint16_t MSG_QUERYSUPPORT = 0x0008;
// The messages 0x0101 to 0x0104 travel the other way: the source sends them to the application.
inline constexpr uint16_t MSG_XFERREADY = 0x0101;
inline constexpr uint16_t MSG_CLOSEDSREQ = 0x0102;
inline constexpr uint16_t MSG_CLOSEDSOK = 0x0103;
inline constexpr uint16_t MSG_DEVICEEVENT = 0x0104;
inline constexpr uint16_t MSG_OPENDSM = 0x0301;
inline constexpr uint16_t MSG_CLOSEDSM = 0x0302;
inline constexpr uint16_t MSG_OPENDS = 0x0401;
inline constexpr uint16_t MSG_CLOSEDS = 0x0402;
// Here the closing message has the lower number (disable 0x0501, enable 0x0502), unlike the open
// and close pairs above. Don't derive one from the other.
inline constexpr uint16_t MSG_DISABLEDS = 0x0501;
inline constexpr uint16_t MSG_ENABLEDS = 0x0502;
inline constexpr uint16_t MSG_ENABLEDSUIONLY = 0x0503;
inline constexpr uint16_t MSG_PROCESSEVENT = 0x0601;
// Sent with DAT_PENDINGXFERS after each image to acknowledge it; the reply tells how many are
// still waiting. MSG_RESET with the same argument discards those.
inline constexpr uint16_t MSG_ENDXFER = 0x0701;
inline constexpr uint16_t MSG_STOPFEEDER = 0x0702;
inline constexpr uint16_t MSG_REGISTER_CALLBACK = 0x0902;

// Return codes.
inline constexpr uint16_t TWRC_SUCCESS = 0;
// Says only that the call failed. The reason is a condition code, which has to be asked for
// separately with DAT_STATUS.
inline constexpr uint16_t TWRC_FAILURE = 1;
inline constexpr uint16_t TWRC_CHECKSTATUS = 2;
inline constexpr uint16_t TWRC_CANCEL = 3;
// The event belonged to the source, so the application must not dispatch it again; TWRC_NOTDSEVENT
// leaves it to the application.
inline constexpr uint16_t TWRC_DSEVENT = 4;         // (TWAIN 2.4)
inline constexpr uint16_t TWRC_NOTDSEVENT = 5;      // (TWAIN 2.4)
// This, not TWRC_SUCCESS, marks the end of an image. In a memory transfer TWRC_SUCCESS means that
// a strip arrived and more follow.
inline constexpr uint16_t TWRC_XFERDONE = 6;        // (TWAIN 2.4)
inline constexpr uint16_t TWRC_ENDOFLIST = 7;
inline constexpr uint16_t TWRC_INFONOTSUPPORTED = 8;
inline constexpr uint16_t TWRC_DATANOTAVAILABLE = 9;
inline constexpr uint16_t TWRC_BUSY = 10;
inline constexpr uint16_t TWRC_SCANNERLOCKED = 11;

// Condition codes.
inline constexpr uint16_t TWCC_SUCCESS = 0;
// Condition codes reuse the numbers of the return codes: 10 is TWRC_BUSY there and TWCC_BADVALUE
// here. A bare number needs to be kept with its kind.
inline constexpr uint16_t TWCC_BUMMER = 1;
inline constexpr uint16_t TWCC_LOWMEMORY = 2;
inline constexpr uint16_t TWCC_NODS = 3;
inline constexpr uint16_t TWCC_MAXCONNECTIONS = 4;
inline constexpr uint16_t TWCC_OPERATIONERROR = 5;
inline constexpr uint16_t TWCC_BADCAP = 6;
// The numbering jumps from 6 to 9, so a table indexed by code needs room for the gap.
inline constexpr uint16_t TWCC_BADPROTOCOL = 9;
inline constexpr uint16_t TWCC_BADVALUE = 10;
inline constexpr uint16_t TWCC_SEQERROR = 11;
inline constexpr uint16_t TWCC_BADDEST = 12;
inline constexpr uint16_t TWCC_CAPUNSUPPORTED = 13;
inline constexpr uint16_t TWCC_CAPBADOPERATION = 14;
inline constexpr uint16_t TWCC_CAPSEQERROR = 15;
inline constexpr uint16_t TWCC_DENIED = 16;
inline constexpr uint16_t TWCC_FILEEXISTS = 17;       // (TWAIN 2.4)
inline constexpr uint16_t TWCC_FILENOTFOUND = 18;     // (TWAIN 2.4)
inline constexpr uint16_t TWCC_NOTEMPTY = 19;         // (TWAIN 2.4)
inline constexpr uint16_t TWCC_PAPERJAM = 20;
inline constexpr uint16_t TWCC_PAPERDOUBLEFEED = 21;
inline constexpr uint16_t TWCC_FILEWRITEERROR = 22;   // (TWAIN 2.4)
inline constexpr uint16_t TWCC_CHECKDEVICEONLINE = 23;
inline constexpr uint16_t TWCC_INTERLOCK = 24;
inline constexpr uint16_t TWCC_DAMAGEDCORNER = 25;    // (TWAIN 2.4)
inline constexpr uint16_t TWCC_FOCUSERROR = 26;
inline constexpr uint16_t TWCC_DOCTOOLIGHT = 27;
inline constexpr uint16_t TWCC_DOCTOODARK = 28;
inline constexpr uint16_t TWCC_NOMEDIA = 29;

// Item types of capability containers.
inline constexpr uint16_t TWTY_INT8 = 0;
inline constexpr uint16_t TWTY_INT16 = 1;
inline constexpr uint16_t TWTY_INT32 = 2;
inline constexpr uint16_t TWTY_UINT8 = 3;
inline constexpr uint16_t TWTY_UINT16 = 4;
inline constexpr uint16_t TWTY_UINT32 = 5;
// Takes 16 bits in a container, not the single byte of a C++ bool.
inline constexpr uint16_t TWTY_BOOL = 6;
// A signed 16-bit whole part followed by an unsigned 16-bit fraction in 65536ths: 300.5 is stored
// as 300 and 32768. It isn't a float.
inline constexpr uint16_t TWTY_FIX32 = 7;
inline constexpr uint16_t TWTY_FRAME = 8;
// The number in the name isn't the storage size: a STR32 item occupies 34 bytes, so stepping
// through items by 32 would go wrong.
inline constexpr uint16_t TWTY_STR32 = 9;
inline constexpr uint16_t TWTY_STR64 = 10;
inline constexpr uint16_t TWTY_STR128 = 11;
inline constexpr uint16_t TWTY_STR255 = 12;
inline constexpr uint16_t TWTY_STR1024 = 13;
inline constexpr uint16_t TWTY_UNI512 = 14;
inline constexpr uint16_t TWTY_HANDLE = 15;

// Container types.
inline constexpr uint16_t TWON_ARRAY = 3;
inline constexpr uint16_t TWON_ENUMERATION = 4;
inline constexpr uint16_t TWON_ONEVALUE = 5;
inline constexpr uint16_t TWON_RANGE = 6;
// Not a real container: an application puts it in a request to leave the choice to the source,
// then reads back which kind it got.
inline constexpr uint16_t TWON_DONTCARE16 = 0xFFFF;

// Capabilities.
inline constexpr uint16_t CAP_XFERCOUNT = 0x0001;
inline constexpr uint16_t ICAP_COMPRESSION = 0x0100;
inline constexpr uint16_t ICAP_PIXELTYPE = 0x0101;
// Resolutions, physical sizes and frames are expressed in the current unit, so settle this before
// reading or setting them: 300 per inch is about 118 per centimetre.
inline constexpr uint16_t ICAP_UNITS = 0x0102;
inline constexpr uint16_t ICAP_XFERMECH = 0x0103;
inline constexpr uint16_t CAP_FEEDERENABLED = 0x1002;
inline constexpr uint16_t CAP_INDICATORS = 0x100B;
inline constexpr uint16_t CAP_UICONTROLLABLE = 0x100E;
inline constexpr uint16_t ICAP_AUTOBRIGHT = 0x1100;
inline constexpr uint16_t ICAP_GAMMA = 0x1108;
inline constexpr uint16_t ICAP_LIGHTSOURCE = 0x110E;
inline constexpr uint16_t ICAP_PHYSICALWIDTH = 0x1111;
inline constexpr uint16_t ICAP_PHYSICALHEIGHT = 0x1112;
inline constexpr uint16_t ICAP_FRAMES = 0x1114;
inline constexpr uint16_t ICAP_XRESOLUTION = 0x1118;
inline constexpr uint16_t ICAP_YRESOLUTION = 0x1119;
inline constexpr uint16_t ICAP_LIGHTPATH = 0x111E;
inline constexpr uint16_t ICAP_PIXELFLAVOR = 0x111F;
inline constexpr uint16_t ICAP_PLANARCHUNKY = 0x1120;
// Applies to the current pixel type, so ICAP_PIXELTYPE has to be set first.
inline constexpr uint16_t ICAP_BITDEPTH = 0x112B;
inline constexpr uint16_t ICAP_UNDEFINEDIMAGESIZE = 0x112D;
inline constexpr uint16_t ICAP_AUTOMATICBORDERDETECTION = 0x1150;
inline constexpr uint16_t ICAP_AUTOMATICDESKEW = 0x1151;
inline constexpr uint16_t ICAP_AUTOMATICROTATE = 0x1152;
inline constexpr uint16_t ICAP_AUTOMATICCOLORENABLED = 0x1159;
inline constexpr uint16_t ICAP_FILMTYPE = 0x115F;

// Pixel types (ICAP_PIXELTYPE).
inline constexpr uint16_t TWPT_BW = 0;
// The strip builder in image.cpp takes this type with one sample per pixel and TWPT_RGB with
// three; it refuses black-and-white.
inline constexpr uint16_t TWPT_GRAY = 1;
inline constexpr uint16_t TWPT_RGB = 2;

// Language and country of the application identity.
// Capability values the scanner asks for and the simulator offers.
inline constexpr uint16_t TWLP_REFLECTIVE = 0;
inline constexpr uint16_t TWLP_TRANSMISSIVE = 1;
inline constexpr uint16_t TWUN_INCHES = 0;
inline constexpr uint16_t TWUN_CENTIMETERS = 1;
inline constexpr uint16_t TWUN_PIXELS = 5;
inline constexpr uint16_t TWSX_NATIVE = 0;
// The mechanism decides the decoder: memory transfers arrive as strips for builder::put, a native
// transfer on Windows as one DIB for decodeDIB.
inline constexpr uint16_t TWSX_MEMORY = 2;
inline constexpr uint16_t TWLS_WHITE = 4;
inline constexpr uint16_t TWLS_IR = 6;
inline constexpr uint16_t TWFM_POSITIVE = 0;
inline constexpr uint16_t TWFM_NEGATIVE = 1;
// The builder rejects any other compression value.
inline constexpr uint16_t TWCP_NONE = 0;
// Zero stands for the darkest shade. The decoders copy samples without inverting them, so the
// opposite flavor would come out as a negative.
inline constexpr uint16_t TWPF_CHOCOLATE = 0;
// The samples of a pixel lie side by side (RGBRGB), the layout that builder::put computes its
// offsets for.
inline constexpr uint16_t TWPC_CHUNKY = 0;
// TW_MEMORY flags: the application owns the buffer and passes a pointer.
inline constexpr uint32_t TWMF_APPOWNS = 0x0001;
// Joined with TWMF_APPOWNS by OR, giving 0x0009.
inline constexpr uint32_t TWMF_POINTER = 0x0008;

inline constexpr uint16_t TWLG_ENGLISH_USA = 13;
inline constexpr uint16_t TWCY_USA = 1;

}  // namespace pelorin::twain
