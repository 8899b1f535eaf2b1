/*
 * Pins the exact wording of device errors and of the property-list pretty printer, so a changed
 * character in either output fails a test. The error half builds values through MobrixError
 * factories, compares their display and debug strings, then converts some into cause chains and
 * looks typed errors up again. A separate table maps numeric AFC codes to enum values, names and
 * texts. The printer half feeds small plist values to pretty_plist and pretty_plist_dict and
 * compares whole strings, including indentation and line breaks. The tests share no mutable state
 * and can run in any order.
 */
#include "device/mobrix_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/errors.hpp"

namespace zovazizor::device {
namespace {

using K = MobrixError::Kind;

// One expected rendering. An empty debug string means the debug form is not compared for that row,
// not that it should be empty.
struct TextCase {
  MobrixError error;
  std::string display;
  std::string debug;
};

// The table is written by hand, so a newly added kind stays untested here until someone adds a row
// for it.
TEST(MobrixError, DisplayAndDebugTextsOfEveryVariant) {
  // Display and debug treat payloads differently. Tls shows a fixed "TLS error" and drops its
  // text, while UnknownErrorType puts its text into the sentence. The debug form quotes and
  // escapes the payload, so no "Number" gains a backslash before each quote. Nested errors supply
  // their own display sentence, with AFC adding an "afc error: " prefix, and their debug form is
  // wrapped in the outer name, as in Xpc(UnknownFrame(9)).
  const std::vector<TextCase> cases = {
      {MobrixError::socket(std::make_error_code(std::errc::connection_refused)),
       "device socket io failed", ""},
      {MobrixError::with_text(K::PemParseFailed, "bad base64"), "PEM parse failed",
       "PemParseFailed(\"bad base64\")"},
      {MobrixError::with_text(K::Tls, "handshake failure"), "TLS error",
       "Tls(\"handshake failure\")"},
      {MobrixError::with_text(K::TlsBuilderFailed, "no roots"), "TLS verification build failed",
       "TlsBuilderFailed(\"no roots\")"},
      {MobrixError::of(K::Timeout), "Operation Timeout", "Timeout"},
      {MobrixError::plist("bad xml"), "io on plist", "Plist(\"bad xml\")"},
      {MobrixError::with_text(K::Utf8, "invalid byte"), "can't convert bytes to utf8",
       "Utf8(\"invalid byte\")"},
      {MobrixError::of(K::Utf8Error), "failed to parse bytes as valid utf8", "Utf8Error"},
      {MobrixError::with_text(K::Json, "eof"), "JSON serialization failed", "Json(\"eof\")"},
      {MobrixError::with_text(K::AddrParseError, "x"), "cannot parse string as IpAddr",
       "AddrParseError(\"x\")"},
      // The display names expected first; the debug form lists got first.
      {MobrixError::not_enough_bytes(4, 8), "not enough bytes, expected 8, got 4",
       "NotEnoughBytes(4, 8)"},
      {MobrixError::of(K::IntegerOverflow), "integer overflow", "IntegerOverflow"},
      {MobrixError::unexpected_response("no \"Number\""),
       "unexpected response from device: no \"Number\"",
       "UnexpectedResponse(\"no \\\"Number\\\"\")"},
      {MobrixError::of(K::GetProhibited), "this request was prohibited", "GetProhibited"},
      {MobrixError::with_text(K::UnknownErrorType, "Weird"),
       "unknown error `Weird` returned from device", "UnknownErrorType(\"Weird\")"},
      {MobrixError::with_text(K::InternalError, "detail"), "internal error",
       "InternalError(\"detail\")"},
      {MobrixError::of(K::SessionInactive), "no SSL session is active", "SessionInactive"},
      {MobrixError::of(K::InvalidHostID), "device does not have pairing file", "InvalidHostID"},
      {MobrixError::of(K::NoEstablishedConnection), "no established connection",
       "NoEstablishedConnection"},
      {MobrixError::of(K::NotFound), "not found", "NotFound"},
      {MobrixError::of(K::ServiceNotFound), "service not found", "ServiceNotFound"},
      {MobrixError::of(K::DeviceNotFound), "device not found", "DeviceNotFound"},
      {MobrixError::of(K::DeviceLocked), "device locked", "DeviceLocked"},
      {MobrixError::of(K::DeveloperModeNotEnabled), "Developer mode is not enabled",
       "DeveloperModeNotEnabled"},
      {MobrixError::of(K::UnsupportedWatchKey), "unsupported watch key", "UnsupportedWatchKey"},
      {MobrixError::of(K::MalformedCommand), "malformed command", "MalformedCommand"},
      {MobrixError::of(K::CanceledByUser), "canceled by user", "CanceledByUser"},
      {MobrixError::of(K::BadBuildManifest), "bad build manifest", "BadBuildManifest"},
      {MobrixError::of(K::ImageNotMounted), "image not mounted", "ImageNotMounted"},
      {MobrixError::of(K::PairingDialogResponsePending), "pairing trust dialog pending",
       "PairingDialogResponsePending"},
      {MobrixError::of(K::UserDeniedPairing), "user denied pairing trust", "UserDeniedPairing"},
      {MobrixError::of(K::PasswordProtected), "device is locked", "PasswordProtected"},
      {MobrixError::of(K::FfiInvalidArg), "invalid arguments were passed", "FfiInvalidArg"},
      {MobrixError::of(K::FfiInvalidString), "invalid string was passed", "FfiInvalidString"},
      {MobrixError::ffi_buffer_too_small(32, 16), "buffer passed is too small - needs 32, got 16",
       "FfiBufferTooSmall(32, 16)"},
      {MobrixError::of(K::InvalidArgument), "invalid argument passed", "InvalidArgument"},
      {MobrixError::heartbeat(HeartbeatError::SleepyTime), "device went to sleep",
       "Heartbeat(SleepyTime)"},
      {MobrixError::heartbeat(HeartbeatError::Timeout), "heartbeat timeout", "Heartbeat(Timeout)"},
      {MobrixError::cd_tunnel(CdTunnelError::PacketTooShort), "CDTunnel packet too short",
       "CdTunnel(PacketTooShort)"},
      {MobrixError::cd_tunnel(CdTunnelError::InvalidMagic), "CDTunnel packet invalid magic",
       "CdTunnel(InvalidMagic)"},
      {MobrixError::cd_tunnel(CdTunnelError::SizeMismatch),
       "proclaimed packet size does not match actual size", "CdTunnel(SizeMismatch)"},
      {MobrixError::usbmuxd({MuxdError::Kind::ConnectionRefused}), "device refused connection",
       "Usbmuxd(ConnectionRefused)"},
      {MobrixError::usbmuxd({MuxdError::Kind::BadCommand}), "bad command", "Usbmuxd(BadCommand)"},
      {MobrixError::usbmuxd({MuxdError::Kind::BadDevice}), "bad device", "Usbmuxd(BadDevice)"},
      {MobrixError::usbmuxd({MuxdError::Kind::BadVersion}), "usb bad version",
       "Usbmuxd(BadVersion)"},
      {MobrixError::usbmuxd({MuxdError::Kind::MissingField, "DeviceID"}),
       "request missing required field: DeviceID", "Usbmuxd(MissingField(\"DeviceID\"))"},
      {MobrixError::usbmuxd({MuxdError::Kind::UnexpectedFieldType, "PortNumber"}),
       "request field had an unexpected type: PortNumber",
       "Usbmuxd(UnexpectedFieldType(\"PortNumber\"))"},
      {MobrixError::usbmuxd({MuxdError::Kind::UnknownMessageType, "Listen2"}),
       "unknown or unsupported MessageType: Listen2", "Usbmuxd(UnknownMessageType(\"Listen2\"))"},
      {MobrixError::remote_pairing({RemotePairingError::Kind::UnknownTlv, 7}), "Unknown TLV: 7",
       "RemotePairing(UnknownTlv(7))"},
      {MobrixError::remote_pairing({RemotePairingError::Kind::MalformedTlv}), "Malformed TLV",
       "RemotePairing(MalformedTlv)"},
      {MobrixError::remote_pairing({RemotePairingError::Kind::PairingRejected, 0, "no"}),
       "Pairing rejected: no", "RemotePairing(PairingRejected(\"no\"))"},
      {MobrixError::remote_pairing({RemotePairingError::Kind::Base64DecodeError}),
       "Base64 decode error", "RemotePairing(Base64DecodeError)"},
      {MobrixError::remote_pairing({RemotePairingError::Kind::PairVerifyFailed}),
       "Pair verify failed", "RemotePairing(PairVerifyFailed)"},
      {MobrixError::remote_pairing({RemotePairingError::Kind::SrpAuthFailed}), "SRP auth failed",
       "RemotePairing(SrpAuthFailed)"},
      {MobrixError::remote_pairing({RemotePairingError::Kind::ChachaEncryption, 0, "tag"}),
       "Chacha encryption error", "RemotePairing(ChachaEncryption(\"tag\"))"},
      {MobrixError::xpc({XpcError::Kind::UnknownFrame, 9}), "unknown http frame type: 9",
       "Xpc(UnknownFrame(9))"},
      {MobrixError::xpc({XpcError::Kind::UnknownHttpSetting, 300}),
       "unknown http setting type: 300", "Xpc(UnknownHttpSetting(300))"},
      {MobrixError::xpc({XpcError::Kind::UninitializedStreamId}), "uninitialized stream ID",
       "Xpc(UninitializedStreamId)"},
      {MobrixError::xpc({XpcError::Kind::UnknownXpcType, 70000}), "unknown XPC type: 70000",
       "Xpc(UnknownXpcType(70000))"},
      {MobrixError::xpc({XpcError::Kind::MalformedXpc}), "malformed XPC message",
       "Xpc(MalformedXpc)"},
      {MobrixError::xpc({XpcError::Kind::InvalidXpcMagic}), "invalid XPC magic",
       "Xpc(InvalidXpcMagic)"},
      {MobrixError::xpc({XpcError::Kind::UnexpectedXpcVersion}), "unexpected XPC version",
       "Xpc(UnexpectedXpcVersion)"},
      {MobrixError::xpc({XpcError::Kind::InvalidCString}), "invalid C string",
       "Xpc(InvalidCString)"},
      {MobrixError::xpc({XpcError::Kind::HttpStreamReset}), "stream reset", "Xpc(HttpStreamReset)"},
      {MobrixError::xpc({XpcError::Kind::HttpGoAway, 0, "bye"}), "go away packet received: bye",
       "Xpc(HttpGoAway(\"bye\"))"},
      {MobrixError::afc(AfcError::PermDenied), "afc error: Permission denied", "Afc(PermDenied)"},
      {MobrixError::installation_proxy({InstallationProxyError::Kind::OperationFailed, "x"}),
       "installation proxy operation failed: x", "InstallationProxy(OperationFailed(\"x\"))"},
      {MobrixError::installation_proxy(
           {InstallationProxyError::Kind::MalformedPackageArchive, "zip"}),
       "malformed package archive: zip", "InstallationProxy(MalformedPackageArchive(\"zip\"))"},
      {MobrixError::of(K::MisagentFailure), "misagent operation failed", "MisagentFailure"},
      {MobrixError::crash_report_mover_bad_response({1, 2, 255}),
       "crash report mover sent the wrong response", "CrashReportMoverBadResponse([1, 2, 255])"},
      {MobrixError::with_text(K::ApplicationVerificationFailed, "revoked"),
       "Application verification failed: revoked", "ApplicationVerificationFailed(\"revoked\")"},
  };
  for (const auto& c : cases) {
    // The trace prints only the outer kind, which several rows share (for example the Xpc ones),
    // so use the expected text in the failure message to find the exact row.
    SCOPED_TRACE(std::string(kind_name(c.error.kind)));
    EXPECT_EQ(to_string(c.error), c.display);
    // The connection_refused row is skipped here because its debug text carries an operating
    // system error code, which differs between platforms. The next test checks only the stable
    // start of that text.
    if (!c.debug.empty()) {
      EXPECT_EQ(debug_string(c.error), c.debug);
    }
    // The sink form appends, it does not replace.
    std::string sink = ">";
    // The sink starts with a marker character, so Timeout must end up as ">Operation Timeout"; an
    // implementation that assigned to the string would lose the marker.
    display_mobrix_error(sink, c.error);
    EXPECT_EQ(sink, ">" + c.display);
  }
}

// Converting a socket error gives two typed entries in one chain: the MobrixError itself, and
// beneath it the IoError that caused it. Callers can therefore look for either type.
TEST(MobrixError, SocketKeepsTheIoErrorAsACauseInTheChain) {
  auto chain = to_chain(MobrixError::early_eof());
  const auto* m = chain.find<MobrixError>();
  // ASSERT rather than EXPECT, because the lines below dereference the pointer and must not run
  // when the lookup found nothing.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, K::Socket);
  // text() gives just the outermost message, while full_text() also covers the causes. That is why
  // "early eof" is searched for in the latter.
  EXPECT_EQ(chain.text(), "device socket io failed");
  const auto* io = chain.find<IoError>();
  ASSERT_NE(io, nullptr);
  // Code that treats local file failures specially must be able to tell them from a broken device
  // connection, so the flag has to be false for socket errors.
  EXPECT_FALSE(io->is_local_file());
  EXPECT_NE(chain.full_text().find("early eof"), std::string::npos);
  // rfind with position 0 can match only at the very start, which makes this a "starts with"
  // check. An error carrying its own message prints as Custom, whereas one built from a system
  // code prints as Os, as checked below.
  EXPECT_EQ(debug_string(*m).rfind("Socket(Custom {", 0), 0u);

  auto refused = MobrixError::socket(std::make_error_code(std::errc::connection_refused));
  // The comparison stops just before the number, since the value of the code depends on the
  // platform.
  EXPECT_EQ(debug_string(refused).rfind("Socket(Os { code: ", 0), 0u);
  // The operating system's text appears once, not twice.
  const auto refused_chain = to_chain(refused);
  // The expected wording is taken from the same error code at run time, because the message
  // differs between platforms and standard libraries.
  const std::string os_text = std::make_error_code(std::errc::connection_refused).message();
  // Full equality is what catches duplication: a cause that repeated the system text, or put a
  // prefix before it, would no longer match.
  EXPECT_EQ(refused_chain.root().causes().at(0).text(), os_text);
}

// Kinds with a fixed display sentence would otherwise hide the library's message. The chain keeps
// it, so a log that prints full_text() still shows why the handshake failed.
TEST(MobrixError, LibraryErrorTextSurvivesInTheChainButNotInTheDisplay) {
  auto chain = to_chain(MobrixError::with_text(K::Tls, "certificate verify failed"));
  EXPECT_EQ(chain.text(), "TLS error");
  EXPECT_NE(chain.full_text().find("certificate verify failed"), std::string::npos);
  // Not a property-list or I/O failure node: only the device error is typed.
  EXPECT_EQ(chain.find<IoError>(), nullptr);
  // Although its display text is "io on plist", the device error adds no PlistError to the chain.
  // Code that searches for PlistError will not match failures reported this way.
  EXPECT_EQ(to_chain(MobrixError::plist("x")).find<PlistError>(), nullptr);
}

// Two context layers are put on top of the error, so the typed value is no longer the outermost
// entry. The lookup has to search past both and return the error with its nested muxd part intact.
TEST(MobrixError, ContextKeepsTheTypedValueFindable) {
  auto chain = to_chain(MobrixError::usbmuxd({MuxdError::Kind::BadDevice}))
                   .context("connecting to lockdown")
                   .context("installing");
  const auto* m = chain.find<MobrixError>();
  ASSERT_NE(m, nullptr);
  // muxd() returns a pointer to the nested error, so it is checked for null before the kind is
  // read through it.
  ASSERT_NE(m->muxd(), nullptr);
  EXPECT_EQ(m->muxd()->kind, MuxdError::Kind::BadDevice);
}

// The rows sit on the edges of the known ranges: 23 and 30 on either side of the gap, 36 as the
// last known code before 37, and the largest 64-bit value. An unknown code must give UnknownError
// instead of an enum value outside the list.
TEST(AfcError, CodesNamesAndTexts) {
  struct Row {
    std::uint64_t code;
    AfcError expected;
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      {0, AfcError::Success, "Success", "Success"},
      {8, AfcError::ObjectNotFound, "ObjectNotFound", "Object not found"},
      {10, AfcError::PermDenied, "PermDenied", "Permission denied"},
      {23, AfcError::InternalError, "InternalError", "Internal error"},
      // 24 to 29 do not exist; unknown codes read as UnknownError.
      {27, AfcError::UnknownError, "UnknownError", "Unknown error"},
      {30, AfcError::MuxError, "MuxError", "Multiplexer error"},
      {36, AfcError::MissingAttribute, "MissingAttribute", "Missing file attribute"},
      {37, AfcError::UnknownError, "UnknownError", "Unknown error"},
      {~0ull, AfcError::UnknownError, "UnknownError", "Unknown error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    // The two checks after this one use the expected enum value, not the conversion result, so a
    // wrong mapping is reported once and does not also show up as wrong texts.
    EXPECT_EQ(afc_error_from_code(r.code), r.expected);
    EXPECT_EQ(debug_string(r.expected), r.name);
    // A bare AfcError prints without a prefix. PermDenied is "Permission denied" here but "afc
    // error: Permission denied" once wrapped in a MobrixError.
    EXPECT_EQ(to_string(r.expected), r.text);
  }
}

// Request is inserted before Key, which is not alphabetical order. The expected strings list them
// the same way, so a printer or dictionary that sorted keys would fail.
plist::Dict get_value_request() {
  plist::Dict d;
  d.set("Request", plist::Value("GetValue"));
  d.set("Key", plist::Value("ProductVersion"));
  return d;
}

// Entries are indented two spaces deeper than the container, and the closing brace returns to the
// container's own indent, here zero. Commas go between entries, with none after the last.
TEST(PrettyPlist, DictionaryAtIndentZero) {
  EXPECT_EQ(pretty_plist(plist::Value(get_value_request()), 0),
            "{\n  Request: \"GetValue\",\n  Key: \"ProductVersion\"\n}");
}

// Top-level keys start at column zero, yet nested values are laid out as if their parent were
// indented by two. Entries of Inner therefore get four spaces and its closing brace two.
TEST(PrettyPlist, DictFormLeavesTopLevelKeysUnindented) {
  EXPECT_EQ(pretty_plist_dict(get_value_request()),
            "{\nRequest: \"GetValue\",\nKey: \"ProductVersion\"\n}");
  plist::Dict inner;
  inner.set("A", plist::Value(1));
  inner.set("B", plist::Value(true));
  plist::Dict outer;
  outer.set("Inner", plist::Value(inner));
  outer.set("List", plist::Value(plist::Array{plist::Value("x"), plist::Value(false)}));
  EXPECT_EQ(pretty_plist_dict(outer),
            "{\nInner: {\n    A: 1,\n    B: true\n  },\nList: [\n    \"x\",\n    false\n  ]\n}");
  // The line break after the opening brace and the one before the closing brace are both written
  // even without entries, which leaves one blank line between them.
  EXPECT_EQ(pretty_plist_dict(plist::Dict{}), "{\n\n}");
}

TEST(PrettyPlist, ScalarForms) {
  using plist::Value;
  // Parentheses matter: they ask for 25 bytes, whereas braces would make a single byte of value
  // 25. Each byte then holds its own index, so the output shows where the listing stops: 00 to 13
  // in hex is twenty bytes, followed by "..." and the full length of 25.
  plist::Data twenty_five(25);
  for (std::size_t i = 0; i < twenty_five.size(); ++i) twenty_five[i] = static_cast<uint8_t>(i);
  // 2001-01-01T00:00:00Z is the property-list epoch; 978307200 s after 1970.
  const auto epoch2001 = std::chrono::system_clock::time_point(std::chrono::seconds(978307200));
  struct Case {
    Value value;
    std::string text;
  };
  // Dates are cut to whole seconds: 86400500 ms is one day and half a second, and prints as
  // midnight of 2001-01-02. Reals are written without an exponent and without a trailing ".0", so
  // 1.0 and the integer 1 look alike. Strings are quoted but not escaped, unlike in the debug form
  // of errors, so inner quotes and line breaks come out raw. A Uid prints a question mark in place
  // of its number.
  const std::vector<Case> cases = {
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(plist::Data{0x0A, 0xFF, 0x00}), "Data(0A FF 00 Len: 3)"},
      {Value(twenty_five),
       "Data(00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13... Len: 25)"},
      {Value(plist::Data{}), "Data( Len: 0)"},
      {Value(plist::Date{epoch2001}), "Date(2001-01-01T00:00:00Z)"},
      {Value(plist::Date{epoch2001 + std::chrono::milliseconds(86400500)}),
       "Date(2001-01-02T00:00:00Z)"},
      {Value(plist::Date{epoch2001 - std::chrono::seconds(1)}), "Date(2000-12-31T23:59:59Z)"},
      {Value(1.0), "1"},
      {Value(0.1), "0.1"},
      {Value(-2.5), "-2.5"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1.5e-7), "0.00000015"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(42), "42"},
      {Value(std::int64_t{-7}), "-7"},
      {Value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value("say \"hi\"\nnow"), "\"say \"hi\"\nnow\""},
      {Value(plist::Uid{12}), "Uid(?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pretty_plist(c.value, 0), c.text);
    // The container writes the indent before it prints a child, so a scalar that added its own
    // would be indented twice.
    EXPECT_EQ(pretty_plist(c.value, 6), c.text) << "scalars carry no indent of their own";
  }
}

// The indent argument applies to the entries and the closing bracket, not to the opening one,
// which follows directly after a key or the caller's own spacing. With indent 2, entries get four
// spaces and the closing bracket two.
TEST(PrettyPlist, EmptyContainersAndIndent) {
  using plist::Value;
  EXPECT_EQ(pretty_plist(Value(plist::Array{}), 0), "[\n\n]");
  // The blank line stays free of spaces; only the closing brace receives the three-space indent.
  EXPECT_EQ(pretty_plist(Value(plist::Dict{}), 3), "{\n\n   }");
  EXPECT_EQ(pretty_plist(Value(plist::Array{Value(1), Value(2)}), 2), "[\n    1,\n    2\n  ]");
}

// The values cover fractions with no exact binary form as well as the smallest positive and the
// largest finite double, where plain decimal notation needs hundreds of digits.
TEST(PrettyPlist, RealsReadBackTheSame) {
  for (double d : {0.3, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, -0.0}) {
    const std::string text = pretty_plist(plist::Value(d), 0);
    // Rules out scientific notation at both extremes, where default number formatting would
    // normally switch to it.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // The comparison is exact, with no tolerance, so the printer must write enough digits to
    // identify the double. Six digits would turn 1.0 / 3.0 into 0.333333 and fail.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

}  // namespace
}  // namespace zovazizor::device
