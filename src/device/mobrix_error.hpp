// The one error type of the phone protocols, and the two text forms of
// property lists that protocol traces and some error texts use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"

namespace zovazizor::device {

enum class HeartbeatError { SleepyTime, Timeout };
std::string to_string(HeartbeatError e);
std::string debug_string(HeartbeatError e);

enum class CdTunnelError { PacketTooShort, InvalidMagic, SizeMismatch };
std::string to_string(CdTunnelError e);
std::string debug_string(CdTunnelError e);

// The multiplexer's own refusals.
struct MuxdError {
  enum class Kind {
    ConnectionRefused,
    BadCommand,
    BadDevice,
    BadVersion,
    MissingField,         // text: the field name
    UnexpectedFieldType,  // text: the field name
    UnknownMessageType,   // text: the message type
  };
  Kind kind = Kind::BadCommand;
  std::string text;
  friend bool operator==(const MuxdError&, const MuxdError&) = default;
};
std::string to_string(const MuxdError& e);
std::string debug_string(const MuxdError& e);

struct RemotePairingError {
  enum class Kind {
    UnknownTlv,  // tlv: the type byte
    MalformedTlv,
    PairingRejected,  // text
    Base64DecodeError,
    PairVerifyFailed,
    SrpAuthFailed,
    ChachaEncryption,  // text: the cipher's error
  };
  Kind kind = Kind::MalformedTlv;
  std::uint8_t tlv = 0;
  std::string text;
  friend bool operator==(const RemotePairingError&, const RemotePairingError&) = default;
};
std::string to_string(const RemotePairingError& e);
std::string debug_string(const RemotePairingError& e);

struct XpcError {
  enum class Kind {
    UnknownFrame,        // number: one-byte frame type
    UnknownHttpSetting,  // number: 16-bit setting id
    UninitializedStreamId,
    UnknownXpcType,  // number: 32-bit type
    MalformedXpc,
    InvalidXpcMagic,
    UnexpectedXpcVersion,
    InvalidCString,
    HttpStreamReset,
    HttpGoAway,  // text
  };
  Kind kind = Kind::MalformedXpc;
  std::uint32_t number = 0;
  std::string text;
  friend bool operator==(const XpcError&, const XpcError&) = default;
};
std::string to_string(const XpcError& e);
std::string debug_string(const XpcError& e);

// The status codes of an AFC Status reply. Codes 24 to 29 do not exist.
enum class AfcError : std::uint64_t {
  Success = 0,
  UnknownError = 1,
  OpHeaderInvalid = 2,
  NoResources = 3,
  ReadError = 4,
  WriteError = 5,
  UnknownPacketType = 6,
  InvalidArg = 7,
  ObjectNotFound = 8,
  ObjectIsDir = 9,
  PermDenied = 10,
  ServiceNotConnected = 11,
  OpTimeout = 12,
  TooMuchData = 13,
  EndOfData = 14,
  OpNotSupported = 15,
  ObjectExists = 16,
  ObjectBusy = 17,
  NoSpaceLeft = 18,
  OpWouldBlock = 19,
  IoError = 20,
  OpInterrupted = 21,
  OpInProgress = 22,
  InternalError = 23,
  MuxError = 30,
  NoMem = 31,
  NotEnoughData = 32,
  DirNotEmpty = 33,
  UnknownOpcode = 34,
  InvalidMagic = 35,
  MissingAttribute = 36,
};
// A status code the table does not know reads as UnknownError.
AfcError afc_error_from_code(std::uint64_t code);
std::string to_string(AfcError e);
std::string debug_string(AfcError e);

struct InstallationProxyError {
  enum class Kind {
    OperationFailed,          // text
    MalformedPackageArchive,  // text: the archive error
  };
  Kind kind = Kind::OperationFailed;
  std::string text;
  friend bool operator==(const InstallationProxyError&, const InstallationProxyError&) = default;
};
std::string to_string(const InstallationProxyError& e);
std::string debug_string(const InstallationProxyError& e);

// One value at a time: `kind` says which variant, and only the payload fields
// that variant uses are meaningful. Build values with the factories.
struct MobrixError {
  enum class Kind {
    Socket,
    PemParseFailed,
    Tls,
    TlsBuilderFailed,
    Timeout,
    Plist,
    Utf8,
    Utf8Error,
    Json,
    AddrParseError,
    NotEnoughBytes,
    IntegerOverflow,
    UnexpectedResponse,
    GetProhibited,
    UnknownErrorType,
    InternalError,
    SessionInactive,
    InvalidHostID,
    NoEstablishedConnection,
    NotFound,
    ServiceNotFound,
    DeviceNotFound,
    DeviceLocked,
    DeveloperModeNotEnabled,
    UnsupportedWatchKey,
    MalformedCommand,
    CanceledByUser,
    BadBuildManifest,
    ImageNotMounted,
    PairingDialogResponsePending,
    UserDeniedPairing,
    PasswordProtected,
    FfiInvalidArg,
    FfiInvalidString,
    FfiBufferTooSmall,
    InvalidArgument,
    Heartbeat,
    CdTunnel,
    Usbmuxd,
    RemotePairing,
    Xpc,
    Afc,
    InstallationProxy,
    MisagentFailure,
    CrashReportMoverBadResponse,
    ApplicationVerificationFailed,
  };

  using Nested = std::variant<std::monostate, HeartbeatError, CdTunnelError, MuxdError,
                              RemotePairingError, XpcError, AfcError, InstallationProxyError>;

  Kind kind = Kind::InvalidArgument;
  // Socket: the operating-system or Asio error code.
  std::error_code io_code;
  // Text payloads: the library error text (Socket, PemParseFailed, Tls,
  // TlsBuilderFailed, Plist, Utf8, Json, AddrParseError) or the variant's own
  // text (UnexpectedResponse, UnknownErrorType, InternalError,
  // ApplicationVerificationFailed).
  std::string text;
  // NotEnoughBytes: first = got, second = expected.
  // FfiBufferTooSmall: first = needed, second = got.
  std::size_t first = 0;
  std::size_t second = 0;
  // CrashReportMoverBadResponse.
  std::vector<std::uint8_t> bytes;
  Nested nested;

  // A variant without payload.
  static MobrixError of(Kind kind);
  // Socket from an I/O error code; `text` replaces the code's own message
  // when given (as "early eof" does).
  static MobrixError socket(std::error_code code, std::string text = {});
  // Socket for a stream that ended before the expected bytes arrived.
  static MobrixError early_eof();
  // A variant whose payload is a text (see `text` above).
  static MobrixError with_text(Kind kind, std::string text);
  static MobrixError plist(std::string message) {
    return with_text(Kind::Plist, std::move(message));
  }
  // The property-list writer's failure: Utf8 for a text that is not UTF-8,
  // Plist for anything else.
  static MobrixError plist_writer(const ErrorChain& error);
  static MobrixError unexpected_response(std::string text) {
    return with_text(Kind::UnexpectedResponse, std::move(text));
  }
  static MobrixError not_enough_bytes(std::size_t got, std::size_t expected);
  static MobrixError ffi_buffer_too_small(std::size_t needed, std::size_t got);
  static MobrixError crash_report_mover_bad_response(std::vector<std::uint8_t> bytes);
  static MobrixError heartbeat(HeartbeatError e);
  static MobrixError cd_tunnel(CdTunnelError e);
  static MobrixError usbmuxd(MuxdError e);
  static MobrixError remote_pairing(RemotePairingError e);
  static MobrixError xpc(XpcError e);
  static MobrixError afc(AfcError e);
  static MobrixError installation_proxy(InstallationProxyError e);

  const MuxdError* muxd() const { return std::get_if<MuxdError>(&nested); }
  std::optional<AfcError> afc_code() const;

  friend bool operator==(const MobrixError&, const MobrixError&) = default;
};

// The variant's name as written in the enum ("Socket", "UnexpectedResponse").
std::string_view kind_name(MobrixError::Kind kind);

// The display text (what the logs and the sentences see).
void display_mobrix_error(std::string& sink, const MobrixError& e);
std::string to_string(const MobrixError& e);
// The debug text: the variant name, then the payload's debug text in parentheses.
void debug_mobrix_error(std::string& sink, const MobrixError& e);
std::string debug_string(const MobrixError& e);

// The error as a chain. The display text leaves out the payload of library
// errors, so their own text follows as a cause: an I/O failure (IoError) for
// Socket, a plain message for the others.
ErrorChain to_chain(MobrixError e);
inline std::unexpected<ErrorChain> mobrix_fail(MobrixError e) {
  return std::unexpected<ErrorChain>(to_chain(std::move(e)));
}

// The MobrixError of a chain, if it holds one anywhere.
inline const MobrixError* find_mobrix(const ErrorChain& chain) {
  return chain.find<MobrixError>();
}

// Multi-line text of a property-list value, indented by `indent` spaces.
std::string pretty_plist(const plist::Value& value, std::size_t indent = 0);
// Same for a dictionary, with the top-level keys not indented.
std::string pretty_plist_dict(const plist::Dict& dict);

// Quoted, escaped text as a debug form shows a string payload.
std::string debug_quote(std::string_view text);

}  // namespace zovazizor::device
