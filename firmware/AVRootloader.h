#pragma once
// Binary interface of libAVRootloader.so, the bootloader library.
//
// Layout rules, so that a host built by another compiler run can use it:
// - Each interface is an abstract class without data and without a virtual
//   destructor. Its first three virtual functions are queryInterface, addRef
//   and release; its own operations follow in the order numbered below. The
//   order is the binary interface: never insert, remove or reorder.
// - Texts are null-terminated UTF-16 (char16_t), independent of wchar_t.
// - Numbers are 32-bit (int32_t) unless a signature says otherwise.
// - Nothing throws across this boundary: failures are result codes, and the
//   library tells the user why through IBootloaderHost::Output.
//
// Reference counting and ownership:
// - An object lives while its count is above zero; release() of the last
//   reference destroys it. Objects are never deleted by the caller.
// - OpenAVRootloader and OpenCOM return a new object with a count of one,
//   owned by the caller, who releases it.
// - IBootloaderHost::OpenConnection returns a new reference to the library,
//   which releases it when the link ends (Disconnect, a lost link, or the
//   release of the IAVRootloader).
// - IAVRootloader::Connection and ::Device return a borrowed pointer, no
//   reference added: valid while Mode() is 2 or 3, that is until the link
//   ends. A caller that keeps one longer calls addRef and later release.
// - The library keeps one reference to the host from OpenAVRootloader until
//   the IAVRootloader is destroyed. The host must stay alive that long.
// - A returned text belongs to the object that returned it and stays valid
//   until that object's next call of the same operation or its destruction.
//   Texts passed in belong to the caller and are copied if kept.
//
// Threads: every operation runs in the caller's thread and returns when it is
// finished. While it waits or transfers, the library calls PumpMessages at
// least every 100 ms, so the host's window stays responsive. From inside
// PumpMessages the host may call Mode, Connection, Device, Abort and
// Disconnect; Disconnect and Abort then stop the running operation at its
// next step. Other operations called from there answer kBusy.

#include <cstdint>

namespace krt::boot {

struct Iid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

constexpr bool operator==(const Iid& a, const Iid& b)
{
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i])
            return false;
    return true;
}

using Result = std::int32_t;
inline constexpr Result kOk = 0;
inline constexpr Result kFailed = -1;        // the reason went to Output
inline constexpr Result kBusy = -2;          // another operation is running
inline constexpr Result kStopped = -3;       // stopped by Disconnect or Abort
inline constexpr Result kNotConnected = -4;  // no device, and none could be reached
inline constexpr Result kNoInterface = -5;   // queryInterface: not this object's
// ProgramDevice: the image does not fit the connected device (sizes, signature,
// a device that takes only encrypted data) or cannot be read; Connect: the
// bootloader speaks no protocol version this library knows. Nothing was written,
// and the application the controller held runs again where it had one.
inline constexpr Result kRefused = -6;

// Output's code: 0 to 100 is the percentage done of the running operation
// (lines outside a transfer carry the percentage reached so far, 0 when none
// ran); kOutputError marks a line that reports a failure.
inline constexpr std::int32_t kOutputError = -1;

// Mode values.
inline constexpr std::uint8_t kModeIdle = 0;        // nothing running, no device
inline constexpr std::uint8_t kModeBusyNoDevice = 1; // connecting, or compiling without a device
inline constexpr std::uint8_t kModeConnected = 2;   // a device's bootloader is connected
inline constexpr std::uint8_t kModeWorking = 3;     // connected and an operation runs

// Number of values TransferSettings fills.
inline constexpr int kTransferSettingCount = 7;

// The base of every interface.
class IBootBase {
public:
    // On success stores an added reference in *object and answers kOk;
    // otherwise stores nullptr and answers kNoInterface.
    virtual Result queryInterface(const Iid& iid, void** object) = 0;
    virtual std::uint32_t addRef() = 0;  // answers the new count
    virtual std::uint32_t release() = 0; // answers the new count; 0: destroyed

protected:
    ~IBootBase() = default;  // not virtual: a virtual destructor would shift the operations
};
inline constexpr Iid kIidBootBase = {0x8FE56033, 0x7940, 0x40C9, {0xA3, 0x33, 0xEA, 0x3C, 0x53, 0xB0, 0x61, 0xE1}};

class IBootConnection;
class IBootDevice;

// A serial connection to the device, opened by OpenCOM (or provided by the
// host in any other way it likes).
class IBootConnection : public IBootBase {
public:
    virtual const char16_t* PortName() = 0;                                  // 1
    virtual std::int32_t IsOpen() = 0;                                       // 2 non-zero when usable
    virtual void Close() = 0;                                                // 3
    // 4: baud, parity (0 none, 1 odd, 2 even), data bits (5..8), stop bits
    // (0 one, 2 two), handshake (0 none). Answers kOk or kFailed.
    virtual Result SetLine(std::int32_t baud, std::int32_t parity, std::int32_t dataBits,
                           std::int32_t stopBits, std::int32_t handshake) = 0;
    virtual std::int32_t Baud() = 0;                                         // 5
    virtual std::int32_t OneWire() = 0;                                      // 6 non-zero: one-wire link (hears its own bytes)
    // 7: writes up to count bytes, waiting at most timeoutMs for the driver
    // to take them. Answers the bytes taken (0 on time-out) or kFailed.
    virtual std::int32_t Write(const std::uint8_t* data, std::int32_t count, std::int32_t timeoutMs) = 0;
    // 8: waits at most timeoutMs for input, then reads up to capacity bytes.
    // Answers the bytes read (0 on time-out) or kFailed (the link is gone).
    virtual std::int32_t Read(std::uint8_t* buffer, std::int32_t capacity, std::int32_t timeoutMs) = 0;
    virtual void Purge() = 0;                                                // 9 drops unread input
    virtual const char16_t* LastError() = 0;                                 // 10 why the last call failed
};
inline constexpr Iid kIidBootConnection = {0x2F2D3031, 0x6A60, 0x4F61, {0xAE, 0xF0, 0xC5, 0x35, 0x50, 0x2E, 0x3E, 0x52}};

// What the connected bootloader told about its device. Sizes are in bytes.
class IBootDevice : public IBootBase {
public:
    virtual std::int32_t Signature() = 0;     // 1 three signature bytes, e.g. 0x1E950F
    virtual const char16_t* Name() = 0;       // 2
    virtual const char16_t* Info() = 0;       // 3 may be empty
    virtual std::int32_t FlashSize() = 0;     // 4
    virtual std::int32_t AppFlashSize() = 0;  // 5
    virtual std::int32_t EepromSize() = 0;    // 6
    virtual std::int32_t SramSize() = 0;      // 7
    virtual std::int32_t SramStart() = 0;     // 8
    virtual std::int32_t PageSize() = 0;      // 9
    virtual std::int32_t AppVersion() = 0;    // 10 the application's version word; -1 without a verified application
    virtual std::int32_t Version() = 0;       // 11 bootloader version
    virtual std::int32_t BootSection() = 0;   // 12 non-zero: the bootloader sits in the boot section
    virtual std::int32_t AppValid() = 0;      // 13 non-zero: a verified application is present
    virtual std::int32_t CryptoFlags() = 0;   // 14 bit 0 supported, bit 1 flash must be encrypted, bit 2 EEPROM
};
inline constexpr Iid kIidBootDevice = {0x43453973, 0x7141, 0x42A2, {0xA3, 0x3B, 0x6B, 0x9F, 0xE7, 0xB8, 0x76, 0x4E}};

// Implemented by the host. The library calls it from the thread that called
// the library's operation.
class IBootloaderHost : public IBootBase {
public:
    virtual void PumpMessages() = 0;                                   // 1
    virtual void StateChanged() = 0;                                   // 2 Mode() has changed
    virtual void Output(const char16_t* text, std::int32_t code) = 0;  // 3 one line for the user
    virtual const char16_t* DataFileName() = 0;                        // 4 HEX file for CompileImage
    virtual const char16_t* SecondFileName() = 0;                      // 5 EEPROM HEX file; empty: none
    virtual const char16_t* ImageFileName() = 0;                       // 6 ".acy" image file
    virtual const char16_t* Password() = 0;                            // 7 asked only for encrypted transfers
    virtual const char16_t* SignText() = 0;                            // 8 text that wakes the bootloader
    virtual void TransferSettings(std::int32_t values[kTransferSettingCount]) = 0;  // 9
    virtual IBootConnection* OpenConnection() = 0;                     // 10 a new reference, or nullptr
};
inline constexpr Iid kIidBootloaderHost = {0x62DEB67D, 0x8AB2, 0x476E, {0x9C, 0xB6, 0xF5, 0x82, 0xA5, 0x08, 0xB1, 0xF7}};

// The library object. flash and eeprom arguments: non-zero (the tool passes
// -1) selects that memory, 0 leaves it out. The image format carries no
// EEPROM data, so the EEPROM selection has nothing to write or compare.
class IAVRootloader : public IBootBase {
public:
    virtual std::uint8_t Mode() = 0;                                        // 1
    // 2: reaches the bootloader (waking the application with the sign text)
    // and reads the device information. attempts: 0 the transfer settings'
    // count, otherwise that many sign texts.
    virtual Result Connect(std::int32_t attempts) = 0;
    virtual Result Disconnect() = 0;                                        // 3 ends the link; starts a verified application left waiting
    virtual Result EraseDevice(std::int32_t flash, std::int32_t eeprom) = 0;    // 4 erases the application
    virtual Result ProgramDevice(std::int32_t flash, std::int32_t eeprom) = 0;  // 5 writes, verifies and starts the image
    virtual Result CompileImage(std::int32_t flash, std::int32_t eeprom) = 0;   // 6 HEX file to image file
    virtual Result VerifyDevice(std::int32_t flash, std::int32_t eeprom) = 0;   // 7 compares the device with the image
    virtual Result StartApplication() = 0;                                  // 8 leaves the bootloader
    virtual void Abort() = 0;                                               // 9 stops the running operation, keeps the link
    virtual IBootConnection* Connection() = 0;                              // 10 borrowed; nullptr without a link
    virtual IBootDevice* Device() = 0;                                      // 11 borrowed; nullptr without a device
    virtual std::int32_t LibraryVersion() = 0;                              // 12 major * 100 + minor
};
inline constexpr Iid kIidAVRootloader = {0x3A2E99C2, 0xCE9E, 0x407B, {0x89, 0x43, 0xA6, 0xD5, 0xEB, 0x1F, 0x6B, 0x7A}};

}  // namespace krt::boot

extern "C" {
// Never nullptr unless memory runs out. host may not be nullptr.
krt::boot::IAVRootloader* OpenAVRootloader(krt::boot::IBootloaderHost* host);
// Opens the port named like "\\.\COM3" exclusively, 8N1 at 9600 until SetLine.
// Always answers an object (nullptr only when memory runs out); when the port
// cannot be opened, IsOpen() answers 0, LastError() says why, and the reason
// went to host->Output if host is not nullptr.
krt::boot::IBootConnection* OpenCOM(const char16_t* portName, krt::boot::IBootloaderHost* host);
}

// Types of the exports, for dlsym.
using OpenAVRootloaderFunction = krt::boot::IAVRootloader* (*)(krt::boot::IBootloaderHost*);
using OpenCOMFunction = krt::boot::IBootConnection* (*)(const char16_t*, krt::boot::IBootloaderHost*);
