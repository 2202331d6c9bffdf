// The integer codes that the station's functions return and its rows show
// (as in "Comm Error: (2358)" or "Connection Error (3)"). One int carries
// codes of several owners; the number alone does not always say whose it
// is, the function that returned it does. Every code the station itself
// defines is named here, by owner:
//
//   0            success, for every owner
//   1            flash access (kFlashBadRange)
//   1 .. 8       image file statuses (kImage*)
//   1 .. 13      test-server link (kLink*); above 13 the link passes on the
//                server's three-digit statuses and socket error (errno) values
//   1, 5 .. 7    one range of the calibration or the accuracy test (kCalRange*)
//   203, 1227,
//   1300 .. 1499 device library (TKM_* in tkm/tkm.h; 1400 + n: Modbus exception n)
//   257 .. 259   register helpers of the station (feedback frames, analog input
//                settings)
//   2000 .. 2999 the device's own error codes, passed on as it sent them
//                (2358: flash busy)
//   10000, 10001 multimeter (kMeter*)
//   12345        upgrade engine: the device is no known product
#pragma once

// ---- Flash access (device/flash.h)
constexpr int kFlashBadRange = 1;  // odd length, or a range across a page

// ---- Image file statuses (firmware/image_file.h). 6, 7 and 8 are ours: an
// image the engine refuses before anything is erased, because writing it
// would leave nothing sensible.
enum : int {
  kImageLoaded = 0,
  kImageCannotOpen = 1,
  kImageIncompleteRead = 2,
  kImageBadMagic = 3,
  kImageTooShort = 5,          // shorter than the header
  kImageBelowOnePage = 6,      // imageLength < 4096: no whole page to write
  kImageLargerThanRegion = 7,  // imageLength beyond the target's erased region
  kImageLongerThanFile = 8,    // imageLength beyond the bytes after the header
};

// ---- Test-server link (server/test_server_link.h), besides the server's
// statuses and socket error codes.
constexpr int kLinkBadVersion = 1;     // socket layer granted another version
constexpr int kLinkStartupFailed = 2;  // socket layer start-up failed
constexpr int kLinkNoSocket = 3;       // connect failed, or the link has no socket
constexpr int kLinkNoStatus = 10;      // the reply carried no status
// Codes of our own. They stay clear of the server's three-digit statuses; a
// socket error code (an errno value) can in principle carry the same number
// (ENOMEM 12, EACCES 13), so the number alone does not tell them apart.
constexpr int kLinkLineTooLong = 11;   // request texts do not fit the line buffer; nothing sent
constexpr int kLinkTimeout = 12;       // no complete reply within the receive time-out
constexpr int kLinkReplyTooLong = 13;  // no line end within 499 bytes of reply

// ---- One range of the calibration or the accuracy test (steps/calibrate.h,
// steps/accuracy_test.h), besides 0 and the device library's codes.
constexpr int kCalRangeMeterOutOfRange = 1;   // a multimeter value beyond +-10 V
constexpr int kCalRangeImplausibleSlope = 5;  // a measured slope no device has
constexpr int kCalRangeRefused = 6;           // the record asks for more than the buffers hold
// A multimeter reading did not complete (no reply within its time limit):
// its values are not a measurement and must not become constants.
constexpr int kCalRangeMeterTimeout = 7;

// ---- Register helpers (device/feedback.h, device/registers.h)
constexpr int kFeedbackBadType = 257;  // data type above 4 (skipped)
// An op the frame cannot carry: direction other than read or write, register
// count outside 0..255, an odd count for a 32-bit read, or a null view.
constexpr int kFeedbackBadOp = 258;
// ConfigureAnalogInput with a range code outside 0..3 (nothing is sent).
constexpr int kBadRangeCode = 259;

// ---- The device's own codes that the station looks at
constexpr int kFlashBusyCode = 2358;

// ---- Multimeter (instruments/meter.h)
constexpr int kMeterNotFound = 10000;    // no identification came back
constexpr int kMeterPortFailed = 10001;  // the port could not be opened

// ---- Upgrade engine (firmware/upgrade.h)
constexpr int kUnknownProduct = 12345;  // the device is no known product
