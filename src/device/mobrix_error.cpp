/*
 * Turns device-protocol errors into values and text. Factory functions fill a MobrixError with a
 * kind and the fields that kind uses, and every printer then switches on that kind, so the two
 * must agree on what each field holds. There are two text forms: to_string gives a sentence for
 * people, debug_string gives the variant name with its payload in parentheses. to_chain wraps the
 * error for the general error chain and puts low-level detail beneath it as a cause. The last part
 * is separate and renders property lists as indented text for reading.
 */
#include "device/mobrix_error.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include "base/errors.hpp"

namespace zovazizor::device {

namespace {

// Merges several lambdas into one visitor for std::visit. The using-declaration brings every
// base's operator() into one overload set; without it the calls would be ambiguous between the
// bases. Brace initialisation deduces Fs without a deduction guide, which needs C++20.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// Wraps text in double quotes and escapes quotes, backslashes and control characters, so a debug
// string stays on one line and its end can be seen. Bytes of 0x80 and above pass through
// unchanged, which keeps multi-byte UTF-8 characters whole.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // The loop variable must be unsigned: where char is signed, a byte such as 0xC3 would be
  // negative, pass the c < 0x20 test below and be escaped as a control character.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// ---- nested enums ----

std::string to_string(HeartbeatError e) {
  // With just two outcomes tested, any value other than SleepyTime reads as a timeout, here and in
  // the debug form.
  return e == HeartbeatError::SleepyTime ? "device went to sleep" : "heartbeat timeout";
}
std::string debug_string(HeartbeatError e) {
  return e == HeartbeatError::SleepyTime ? "SleepyTime" : "Timeout";
}

std::string to_string(CdTunnelError e) {
  switch (e) {
    case CdTunnelError::PacketTooShort:
      return "CDTunnel packet too short";
    case CdTunnelError::InvalidMagic:
      return "CDTunnel packet invalid magic";
    case CdTunnelError::SizeMismatch:
      return "proclaimed packet size does not match actual size";
  }
  // Reached only if e holds a value outside the listed enumerators. The switch has no default, so
  // a compiler that warns about unhandled enumerators can point out a newly added one; the other
  // switches that end this way work alike.
  return {};
}
std::string debug_string(CdTunnelError e) {
  switch (e) {
    case CdTunnelError::PacketTooShort:
      return "PacketTooShort";
    case CdTunnelError::InvalidMagic:
      return "InvalidMagic";
    case CdTunnelError::SizeMismatch:
      return "SizeMismatch";
  }
  return {};
}

// The text field counts only for the last three kinds, where it names the field or message type at
// fault. For the others it is ignored, so a detail stored there would not be shown.
std::string to_string(const MuxdError& e) {
  using K = MuxdError::Kind;
  switch (e.kind) {
    case K::ConnectionRefused:
      return "device refused connection";
    case K::BadCommand:
      return "bad command";
    case K::BadDevice:
      return "bad device";
    case K::BadVersion:
      return "usb bad version";
    case K::MissingField:
      return "request missing required field: " + e.text;
    case K::UnexpectedFieldType:
      return "request field had an unexpected type: " + e.text;
    case K::UnknownMessageType:
      return "unknown or unsupported MessageType: " + e.text;
  }
  return {};
}
std::string debug_string(const MuxdError& e) {
  using K = MuxdError::Kind;
  switch (e.kind) {
    case K::ConnectionRefused:
      return "ConnectionRefused";
    case K::BadCommand:
      return "BadCommand";
    case K::BadDevice:
      return "BadDevice";
    case K::BadVersion:
      return "BadVersion";
    case K::MissingField:
      return "MissingField(" + debug_quote(e.text) + ")";
    case K::UnexpectedFieldType:
      return "UnexpectedFieldType(" + debug_quote(e.text) + ")";
    case K::UnknownMessageType:
      return "UnknownMessageType(" + debug_quote(e.text) + ")";
  }
  return {};
}

// Uses tlv for UnknownTlv and text for PairingRejected. The text of ChachaEncryption is left out
// of this sentence and appears in debug_string instead, so log the debug form when that detail
// matters.
std::string to_string(const RemotePairingError& e) {
  using K = RemotePairingError::Kind;
  switch (e.kind) {
    case K::UnknownTlv:
      return fmt::format("Unknown TLV: {}", e.tlv);
    case K::MalformedTlv:
      return "Malformed TLV";
    case K::PairingRejected:
      return "Pairing rejected: " + e.text;
    case K::Base64DecodeError:
      return "Base64 decode error";
    case K::PairVerifyFailed:
      return "Pair verify failed";
    case K::SrpAuthFailed:
      return "SRP auth failed";
    case K::ChachaEncryption:
      return "Chacha encryption error";
  }
  return {};
}
std::string debug_string(const RemotePairingError& e) {
  using K = RemotePairingError::Kind;
  switch (e.kind) {
    case K::UnknownTlv:
      return fmt::format("UnknownTlv({})", e.tlv);
    case K::MalformedTlv:
      return "MalformedTlv";
    case K::PairingRejected:
      return "PairingRejected(" + debug_quote(e.text) + ")";
    case K::Base64DecodeError:
      return "Base64DecodeError";
    case K::PairVerifyFailed:
      return "PairVerifyFailed";
    case K::SrpAuthFailed:
      return "SrpAuthFailed";
    case K::ChachaEncryption:
      return "ChachaEncryption(" + debug_quote(e.text) + ")";
  }
  return {};
}

// The three Unknown kinds print number, HttpGoAway prints text, and the remaining kinds carry no
// detail. The number is the raw value, in decimal.
std::string to_string(const XpcError& e) {
  using K = XpcError::Kind;
  switch (e.kind) {
    case K::UnknownFrame:
      return fmt::format("unknown http frame type: {}", e.number);
    case K::UnknownHttpSetting:
      return fmt::format("unknown http setting type: {}", e.number);
    case K::UninitializedStreamId:
      return "uninitialized stream ID";
    case K::UnknownXpcType:
      return fmt::format("unknown XPC type: {}", e.number);
    case K::MalformedXpc:
      return "malformed XPC message";
    case K::InvalidXpcMagic:
      return "invalid XPC magic";
    case K::UnexpectedXpcVersion:
      return "unexpected XPC version";
    case K::InvalidCString:
      return "invalid C string";
    case K::HttpStreamReset:
      return "stream reset";
    case K::HttpGoAway:
      return "go away packet received: " + e.text;
  }
  return {};
}
std::string debug_string(const XpcError& e) {
  using K = XpcError::Kind;
  switch (e.kind) {
    case K::UnknownFrame:
      return fmt::format("UnknownFrame({})", e.number);
    case K::UnknownHttpSetting:
      return fmt::format("UnknownHttpSetting({})", e.number);
    case K::UninitializedStreamId:
      return "UninitializedStreamId";
    case K::UnknownXpcType:
      return fmt::format("UnknownXpcType({})", e.number);
    case K::MalformedXpc:
      return "MalformedXpc";
    case K::InvalidXpcMagic:
      return "InvalidXpcMagic";
    case K::UnexpectedXpcVersion:
      return "UnexpectedXpcVersion";
    case K::InvalidCString:
      return "InvalidCString";
    case K::HttpStreamReset:
      return "HttpStreamReset";
    case K::HttpGoAway:
      return "HttpGoAway(" + debug_quote(e.text) + ")";
  }
  return {};
}

namespace {

// One line of the AFC table: the code, the variant name used by debug_string and the sentence used
// by to_string.
struct AfcRow {
  AfcError code;
  std::string_view name;
  std::string_view text;
};

// Single source for both AFC text forms and for the check of incoming codes, so a new AfcError
// must get a row here or it will be treated as unknown. The array size must grow with it: too many
// rows fail to compile, while a size larger than the list would leave zeroed rows with empty
// names.
constexpr std::array<AfcRow, 31> kAfcRows{{
    {AfcError::Success, "Success", "Success"},
    {AfcError::UnknownError, "UnknownError", "Unknown error"},
    {AfcError::OpHeaderInvalid, "OpHeaderInvalid", "Operation header invalid"},
    {AfcError::NoResources, "NoResources", "No resources available"},
    {AfcError::ReadError, "ReadError", "Read error"},
    {AfcError::WriteError, "WriteError", "Write error"},
    {AfcError::UnknownPacketType, "UnknownPacketType", "Unknown packet type"},
    {AfcError::InvalidArg, "InvalidArg", "Invalid argument"},
    {AfcError::ObjectNotFound, "ObjectNotFound", "Object not found"},
    {AfcError::ObjectIsDir, "ObjectIsDir", "Object is a directory"},
    {AfcError::PermDenied, "PermDenied", "Permission denied"},
    {AfcError::ServiceNotConnected, "ServiceNotConnected", "Service not connected"},
    {AfcError::OpTimeout, "OpTimeout", "Operation timed out"},
    {AfcError::TooMuchData, "TooMuchData", "Too much data"},
    {AfcError::EndOfData, "EndOfData", "End of data"},
    {AfcError::OpNotSupported, "OpNotSupported", "Operation not supported"},
    {AfcError::ObjectExists, "ObjectExists", "Object already exists"},
    {AfcError::ObjectBusy, "ObjectBusy", "Object is busy"},
    {AfcError::NoSpaceLeft, "NoSpaceLeft", "No space left"},
    {AfcError::OpWouldBlock, "OpWouldBlock", "Operation would block"},
    {AfcError::IoError, "IoError", "I/O error"},
    {AfcError::OpInterrupted, "OpInterrupted", "Operation interrupted"},
    {AfcError::OpInProgress, "OpInProgress", "Operation in progress"},
    {AfcError::InternalError, "InternalError", "Internal error"},
    {AfcError::MuxError, "MuxError", "Multiplexer error"},
    {AfcError::NoMem, "NoMem", "Out of memory"},
    {AfcError::NotEnoughData, "NotEnoughData", "Not enough data"},
    {AfcError::DirNotEmpty, "DirNotEmpty", "Directory not empty"},
    {AfcError::UnknownOpcode, "UnknownOpcode", "Unknown AFC opcode"},
    {AfcError::InvalidMagic, "InvalidMagic", "Invalid AFC magic"},
    {AfcError::MissingAttribute, "MissingAttribute", "Missing file attribute"},
}};

// Linear search by code, so row order has no meaning. The pointer refers to the static table and
// stays valid; it is null when no row has that code.
const AfcRow* afc_row(AfcError e) {
  for (const auto& row : kAfcRows) {
    if (row.code == e) return &row;
  }
  return nullptr;
}

}  // namespace

// Maps a number from the wire to a listed AfcError. Codes without a row collapse to UnknownError,
// so the original number is lost at this point. Success has a row too and comes back as Success,
// so a caller must test for it separately.
AfcError afc_error_from_code(std::uint64_t code) {
  const AfcRow* row = afc_row(static_cast<AfcError>(code));
  return row ? row->code : AfcError::UnknownError;
}
std::string to_string(AfcError e) {
  const AfcRow* row = afc_row(e);
  return std::string(row ? row->text : "Unknown error");
}
std::string debug_string(AfcError e) {
  const AfcRow* row = afc_row(e);
  return std::string(row ? row->name : "UnknownError");
}

// Two kinds are told apart by one test: anything but OperationFailed is worded as a malformed
// archive. Both forms include text.
std::string to_string(const InstallationProxyError& e) {
  if (e.kind == InstallationProxyError::Kind::OperationFailed) {
    return "installation proxy operation failed: " + e.text;
  }
  return "malformed package archive: " + e.text;
}
std::string debug_string(const InstallationProxyError& e) {
  if (e.kind == InstallationProxyError::Kind::OperationFailed) {
    return "OperationFailed(" + debug_quote(e.text) + ")";
  }
  return "MalformedPackageArchive(" + debug_quote(e.text) + ")";
}

// ---- MobrixError ----

MobrixError MobrixError::of(Kind kind) {
  // Base of the other factories: sets the kind and leaves the remaining fields at their defaults,
  // so a factory only has to fill what its kind uses.
  MobrixError e;
  e.kind = kind;
  return e;
}

// Keeps the system code beside a readable text. An empty text is replaced by the code's own
// message, so the debug form has something to print; to_chain later recognises that copy and does
// not repeat it.
MobrixError MobrixError::socket(std::error_code code, std::string text) {
  MobrixError e = of(Kind::Socket);
  e.io_code = code;
  e.text = text.empty() ? code.message() : std::move(text);
  return e;
}

// Reports a stream that ended too soon as a socket error. The eof code belongs to one of Asio's
// own categories, not the system one, so debug_mobrix_error prints it in the Custom form.
MobrixError MobrixError::early_eof() {
  return socket(boost::asio::error::make_error_code(boost::asio::error::eof), "early eof");
}

MobrixError MobrixError::with_text(Kind kind, std::string text) {
  MobrixError e = of(kind);
  e.text = std::move(text);
  return e;
}

// Looks through the chain for a PlistError. If one is found, its not_utf8 flag chooses between
// Utf8 and Plist and its message becomes the text. If none is found, the kind is Plist and the
// text is the whole chain on one line.
MobrixError MobrixError::plist_writer(const ErrorChain& error) {
  const auto* p = error.find<PlistError>();
  return with_text(p && p->not_utf8 ? Kind::Utf8 : Kind::Plist, p ? p->message : error.one_line());
}

// Stores got in first and expected in second, while the display text names expected first. With
// got 4 and expected 16, to_string gives "not enough bytes, expected 16, got 4" and debug_string
// gives "NotEnoughBytes(4, 16)".
MobrixError MobrixError::not_enough_bytes(std::size_t got, std::size_t expected) {
  MobrixError e = of(Kind::NotEnoughBytes);
  e.first = got;
  e.second = expected;
  return e;
}

// Here first is the needed size and second the size received, the opposite order to
// not_enough_bytes. Both printers rely on this, so keep the two factories and the format strings
// in step.
MobrixError MobrixError::ffi_buffer_too_small(std::size_t needed, std::size_t got) {
  MobrixError e = of(Kind::FfiBufferTooSmall);
  e.first = needed;
  e.second = got;
  return e;
}

MobrixError MobrixError::crash_report_mover_bad_response(std::vector<std::uint8_t> bytes) {
  MobrixError e = of(Kind::CrashReportMoverBadResponse);
  e.bytes = std::move(bytes);
  return e;
}

// Generates a factory that sets the kind and the nested variant together. The printers pick their
// prefix by kind but their wording by what the variant holds, so setting one without the other
// would give a mismatched or empty text.
#define ZV_NESTED_FACTORY(fn, Type, K)      \
  MobrixError MobrixError::fn(Type inner) { \
    MobrixError e = of(Kind::K);            \
    e.nested = std::move(inner);            \
    return e;                               \
  }
ZV_NESTED_FACTORY(heartbeat, HeartbeatError, Heartbeat)
ZV_NESTED_FACTORY(cd_tunnel, CdTunnelError, CdTunnel)
ZV_NESTED_FACTORY(usbmuxd, MuxdError, Usbmuxd)
ZV_NESTED_FACTORY(remote_pairing, RemotePairingError, RemotePairing)
ZV_NESTED_FACTORY(xpc, XpcError, Xpc)
ZV_NESTED_FACTORY(afc, AfcError, Afc)
ZV_NESTED_FACTORY(installation_proxy, InstallationProxyError, InstallationProxy)
#undef ZV_NESTED_FACTORY

std::optional<AfcError> MobrixError::afc_code() const {
  // Goes by the type held in nested and does not look at kind; any other content, including none,
  // gives nullopt.
  if (const auto* a = std::get_if<AfcError>(&nested)) return *a;
  return std::nullopt;
}

// Gives the variant name as a view of static text, so the result may be kept. The names are found
// by position: the array must follow the declaration order of Kind exactly, and a kind inserted in
// the middle needs its name at the same place, or every later name shifts by one.
std::string_view kind_name(MobrixError::Kind kind) {
  static constexpr std::array<std::string_view, 46> kNames{
      "Socket",
      "PemParseFailed",
      "Tls",
      "TlsBuilderFailed",
      "Timeout",
      "Plist",
      "Utf8",
      "Utf8Error",
      "Json",
      "AddrParseError",
      "NotEnoughBytes",
      "IntegerOverflow",
      "UnexpectedResponse",
      "GetProhibited",
      "UnknownErrorType",
      "InternalError",
      "SessionInactive",
      "InvalidHostID",
      "NoEstablishedConnection",
      "NotFound",
      "ServiceNotFound",
      "DeviceNotFound",
      "DeviceLocked",
      "DeveloperModeNotEnabled",
      "UnsupportedWatchKey",
      "MalformedCommand",
      "CanceledByUser",
      "BadBuildManifest",
      "ImageNotMounted",
      "PairingDialogResponsePending",
      "UserDeniedPairing",
      "PasswordProtected",
      "FfiInvalidArg",
      "FfiInvalidString",
      "FfiBufferTooSmall",
      "InvalidArgument",
      "Heartbeat",
      "CdTunnel",
      "Usbmuxd",
      "RemotePairing",
      "Xpc",
      "Afc",
      "InstallationProxy",
      "MisagentFailure",
      "CrashReportMoverBadResponse",
      "ApplicationVerificationFailed",
  };
  auto i = static_cast<std::size_t>(kind);
  // The bounds check turns a kind beyond the table into "Unknown" instead of reading past the
  // array.
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

namespace {

// An empty variant gives an empty string, since the exact monostate overload wins over the generic
// one. Every other alternative goes to its own to_string overload, so a type added to the variant
// without one fails to compile.
std::string nested_display(const MobrixError::Nested& n) {
  return std::visit(Overloaded{[](std::monostate) { return std::string(); },
                               [](const auto& inner) { return to_string(inner); }},
                    n);
}

std::string nested_debug(const MobrixError::Nested& n) {
  return std::visit(Overloaded{[](std::monostate) { return std::string(); },
                               [](const auto& inner) { return debug_string(inner); }},
                    n);
}

}  // namespace

// Appends to sink without clearing it. Kinds such as Socket, Tls and Plist print a fixed sentence
// and leave out their stored text, because to_chain attaches that text as a cause and it would
// otherwise show up twice.
void display_mobrix_error(std::string& sink, const MobrixError& e) {
  using K = MobrixError::Kind;
  switch (e.kind) {
    case K::Socket:
      sink += "device socket io failed";
      return;
    case K::PemParseFailed:
      sink += "PEM parse failed";
      return;
    case K::Tls:
      sink += "TLS error";
      return;
    case K::TlsBuilderFailed:
      sink += "TLS verification build failed";
      return;
    case K::Timeout:
      sink += "Operation Timeout";
      return;
    case K::Plist:
      sink += "io on plist";
      return;
    case K::Utf8:
      sink += "can't convert bytes to utf8";
      return;
    case K::Utf8Error:
      sink += "failed to parse bytes as valid utf8";
      return;
    case K::Json:
      sink += "JSON serialization failed";
      return;
    case K::AddrParseError:
      sink += "cannot parse string as IpAddr";
      return;
    case K::NotEnoughBytes:
      sink += fmt::format("not enough bytes, expected {}, got {}", e.second, e.first);
      return;
    case K::IntegerOverflow:
      sink += "integer overflow";
      return;
    case K::UnexpectedResponse:
      sink += "unexpected response from device: " + e.text;
      return;
    case K::GetProhibited:
      sink += "this request was prohibited";
      return;
    case K::UnknownErrorType:
      sink += "unknown error `" + e.text + "` returned from device";
      return;
    case K::InternalError:
      sink += "internal error";
      return;
    case K::SessionInactive:
      sink += "no SSL session is active";
      return;
    case K::InvalidHostID:
      sink += "device does not have pairing file";
      return;
    case K::NoEstablishedConnection:
      sink += "no established connection";
      return;
    case K::NotFound:
      sink += "not found";
      return;
    case K::ServiceNotFound:
      sink += "service not found";
      return;
    case K::DeviceNotFound:
      sink += "device not found";
      return;
    case K::DeviceLocked:
      sink += "device locked";
      return;
    case K::DeveloperModeNotEnabled:
      sink += "Developer mode is not enabled";
      return;
    case K::UnsupportedWatchKey:
      sink += "unsupported watch key";
      return;
    case K::MalformedCommand:
      sink += "malformed command";
      return;
    case K::CanceledByUser:
      sink += "canceled by user";
      return;
    case K::BadBuildManifest:
      sink += "bad build manifest";
      return;
    case K::ImageNotMounted:
      sink += "image not mounted";
      return;
    case K::PairingDialogResponsePending:
      sink += "pairing trust dialog pending";
      return;
    case K::UserDeniedPairing:
      sink += "user denied pairing trust";
      return;
    case K::PasswordProtected:
      sink += "device is locked";
      return;
    case K::FfiInvalidArg:
      sink += "invalid arguments were passed";
      return;
    case K::FfiInvalidString:
      sink += "invalid string was passed";
      return;
    case K::FfiBufferTooSmall:
      sink += fmt::format("buffer passed is too small - needs {}, got {}", e.first, e.second);
      return;
    case K::InvalidArgument:
      sink += "invalid argument passed";
      return;
    // These kinds show the inner error's sentence alone. Afc, handled just after, adds a prefix,
    // as in "afc error: Object not found".
    case K::Heartbeat:
    case K::CdTunnel:
    case K::Usbmuxd:
    case K::RemotePairing:
    case K::Xpc:
    case K::InstallationProxy:
      sink += nested_display(e.nested);
      return;
    case K::Afc:
      sink += "afc error: " + nested_display(e.nested);
      return;
    case K::MisagentFailure:
      sink += "misagent operation failed";
      return;
    case K::CrashReportMoverBadResponse:
      sink += "crash report mover sent the wrong response";
      return;
    case K::ApplicationVerificationFailed:
      sink += "Application verification failed: " + e.text;
      return;
  }
}

std::string to_string(const MobrixError& e) {
  std::string out;
  display_mobrix_error(out, e);
  return out;
}

// Appends the variant name and then, for kinds that carry data, the payload in parentheses. A new
// kind with a payload must be added to this switch, because the default prints the bare name and
// would hide its data.
void debug_mobrix_error(std::string& sink, const MobrixError& e) {
  using K = MobrixError::Kind;
  sink += kind_name(e.kind);
  switch (e.kind) {
    case K::Socket:
      // Plain operating-system codes print as Os with number and message. Codes from other
      // categories also name their category, since the same number means something else in each.
      if (e.io_code.category() == std::system_category() ||
          e.io_code.category() == std::generic_category()) {
        sink +=
            fmt::format("(Os {{ code: {}, message: {} }})", e.io_code.value(), debug_quote(e.text));
      } else {
        sink += fmt::format("(Custom {{ category: {}, code: {}, error: {} }})",
                            debug_quote(e.io_code.category().name()), e.io_code.value(),
                            debug_quote(e.text));
      }
      return;
    case K::PemParseFailed:
    case K::Tls:
    case K::TlsBuilderFailed:
    case K::Plist:
    case K::Utf8:
    case K::Json:
    case K::AddrParseError:
    case K::UnexpectedResponse:
    case K::UnknownErrorType:
    case K::InternalError:
    case K::ApplicationVerificationFailed:
      sink += "(" + debug_quote(e.text) + ")";
      return;
    case K::NotEnoughBytes:
    case K::FfiBufferTooSmall:
      sink += fmt::format("({}, {})", e.first, e.second);
      return;
    case K::Heartbeat:
    case K::CdTunnel:
    case K::Usbmuxd:
    case K::RemotePairing:
    case K::Xpc:
    case K::Afc:
    case K::InstallationProxy:
      sink += "(" + nested_debug(e.nested) + ")";
      return;
    // Prints the bytes as decimal numbers, so 01 FF becomes "([1, 255])" after the name, and no
    // bytes become "([])".
    case K::CrashReportMoverBadResponse: {
      sink += "([";
      for (std::size_t i = 0; i < e.bytes.size(); ++i) {
        if (i) sink += ", ";
        sink += std::to_string(e.bytes[i]);
      }
      sink += "])";
      return;
    }
    default:
      return;
  }
}

std::string debug_string(const MobrixError& e) {
  std::string out;
  debug_mobrix_error(out, e);
  return out;
}

// Builds a chain with the MobrixError on top and at most one cause below. Kinds whose sentence
// already includes their text, such as UnexpectedResponse, get no cause.
ErrorChain to_chain(MobrixError e) {
  using K = MobrixError::Kind;
  std::optional<ErrorChain> cause;
  switch (e.kind) {
    // A text equal to the code's own message is passed on as empty, so the same words do not
    // appear twice. An error made by early_eof keeps its "early eof", which differs from the
    // code's message.
    case K::Socket:
      // A connection failure, never one of this computer's files.
      cause = ErrorChain::of(
          IoError{e.io_code, e.text == e.io_code.message() ? std::string() : e.text, false});
      break;
    case K::PemParseFailed:
    case K::Tls:
    case K::TlsBuilderFailed:
    case K::Plist:
    case K::Utf8:
    case K::Json:
    case K::AddrParseError:
    case K::InternalError:
      // An empty text would add a blank entry to the chain, so it adds no cause at all.
      if (!e.text.empty()) cause = ErrorChain::message(e.text);
      break;
    default:
      break;
  }
  // The move must come after the switch, which still reads e.text and e.io_code to build the
  // cause.
  ErrorChain chain = ErrorChain::of(std::move(e));
  if (cause) chain.add_cause(std::move(*cause));
  return chain;
}

// ---- property-list text ----

namespace {

void spaces(std::string& out, std::size_t n) {
  out.append(n, ' ');
}

// Writes a number without an exponent, so 0.1 gives "0.1" and 1.0 gives "1". NaN and infinities
// are handled first to fix their spelling.
std::string real_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation, shortest digits that read back the same number; a very
  // large or very small value can need a few hundred characters.
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  // A fallback if the buffer were too short. The smallest positive double, about 5e-324, needs 326
  // characters in this notation, which fits in 400.
  if (ec != std::errc()) return fmt::format("{}", d);
  // to_chars writes no terminating zero, so the string is built from the returned end pointer.
  return std::string(buf.data(), end);
}

// Formats a date in UTC with whole seconds. The fraction is rounded down, not towards zero: half a
// second before kEpoch becomes -1 and shows 23:59:59 of the previous day.
std::string date_text(const plist::Date& date) {
  using namespace std::chrono;
  const sys_seconds secs =
      plist::Date::kEpoch +
      seconds{static_cast<std::int64_t>(std::floor(date.seconds_since_2001()))};
  // floor also rounds down for times before 1970, so the remainder secs - day stays between zero
  // and 24 hours and hms has no negative part.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Appends v to out, calling itself for containers. The caller has already indented the current
// line; n is the column for the closing bracket, and children sit at n + 2. An empty container
// still prints a blank line between its brackets. Keys and strings are written unescaped, so the
// output is for reading and cannot be parsed back reliably.
void pretty_into(std::string& out, const plist::Value& v, std::size_t n) {
  using Kind = plist::Value::Kind;
  switch (v.kind()) {
    case Kind::Array: {
      out += "[\n";
      bool first = true;
      for (const auto& element : *v.array()) {
        // The separator goes before every element except the first, which avoids a trailing comma
        // without knowing the length.
        if (!first) out += ",\n";
        first = false;
        spaces(out, n + 2);
        pretty_into(out, element, n + 2);
      }
      out += '\n';
      spaces(out, n);
      out += ']';
      return;
    }
    case Kind::Dict: {
      out += "{\n";
      bool first = true;
      for (const auto& [key, value] : *v.dict()) {
        if (!first) out += ",\n";
        first = false;
        spaces(out, n + 2);
        out += key;
        out += ": ";
        pretty_into(out, value, n + 2);
      }
      out += '\n';
      spaces(out, n);
      out += '}';
      return;
    }
    case Kind::Bool:
      out += *v.boolean() ? "true" : "false";
      return;
    case Kind::Data: {
      const auto& data = *v.data();
      out += "Data(";
      // Shows at most 20 bytes so that large blobs do not flood the output, but always the full
      // length. Three bytes give "Data(01 02 FF Len: 3)"; 25 bytes give the first 20, then "..."
      // and "Len: 25".
      const std::size_t shown = std::min<std::size_t>(data.size(), 20);
      for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ' ';
        out += fmt::format("{:02X}", data[i]);
      }
      if (data.size() > 20) out += "...";
      out += fmt::format(" Len: {})", data.size());
      return;
    }
    case Kind::Date:
      out += "Date(" + date_text(*v.date()) + ")";
      return;
    case Kind::Real:
      out += real_text(*v.real());
      return;
    case Kind::Integer: {
      const plist::Integer& i = *v.integer();
      // is_unsigned decides how the stored bits are read; without this test a large unsigned value
      // could be printed as a negative one.
      if (i.is_unsigned) {
        out += std::to_string(i.bits);
      } else {
        out += std::to_string(i.as_signed());
      }
      return;
    }
    case Kind::String:
      out += '"';
      out += *v.string();
      out += '"';
      return;
    case Kind::Uid:
      // The value of a Uid is not printed, just a fixed marker.
      out += "Uid(?)";
      return;
  }
}

}  // namespace

// The first line gets no indentation, so the result can follow a label. With indent 4, the
// children of a container start at column 6 and its closing bracket at column 4.
std::string pretty_plist(const plist::Value& value, std::size_t indent) {
  std::string out;
  pretty_into(out, value, indent);
  return out;
}

// Lays out the outermost level differently from pretty_plist: its keys start at column 0. Nested
// values are printed with indent 2, so the keys of an inner dictionary start at column 4 and its
// closing brace at column 2.
std::string pretty_plist_dict(const plist::Dict& dict) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : dict) {
    if (!first) out += ",\n";
    first = false;
    out += key;
    out += ": ";
    pretty_into(out, value, 2);
  }
  out += "\n}";
  return out;
}

}  // namespace zovazizor::device
