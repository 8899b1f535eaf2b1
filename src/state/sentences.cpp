/*
 * Translates an error chain into one fixed user sentence and logs a one-line report of the chain
 * on the way. error_sentence and install_error_sentence are the entry points for whole chains;
 * both try typed nodes, then known phrases in the full text, and end in a general sentence, so
 * there is an answer for any chain. The install path first asks whether the phone connection was
 * lost, while the other path also weighs HTTP results. The smaller lookups return nullopt for "no
 * sentence here", which lets the search go on to the next node or step.
 */
#include "state/sentences.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"

namespace zovazizor::state {

using text::is_valid_utf8;
using text::split_chars;
using text::to_lower;
using text::trim;
namespace {

using device::MobrixError;
using signin::SideloadError;

std::shared_ptr<spdlog::logger> logger() {
  return log::module("errors");
}

// Case-sensitive: callers lower the text first, except where the exact case is meant to count.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string owned(std::string_view sentence) {
  return std::string(sentence);
}

// The tree drawing in front of a line of the full text.
std::string_view strip_tree_drawing(std::string_view line) {
  // The drawing characters take several bytes each in UTF-8, so they are kept as strings and
  // removed by their full size, never byte by byte.
  static constexpr std::string_view kDrawing[] = {"│", "├", "╰", "─", " "};
  // Repeats until a whole pass removes nothing, since pieces come in any order and number. For "│
  // ╰─ x", pass one drops the bar and a space, pass two the other space, pass three the corner,
  // dash and space, and pass four ends the loop.
  for (bool again = true; again;) {
    again = false;
    for (auto d : kDrawing) {
      if (line.starts_with(d)) {
        line.remove_prefix(d.size());
        again = true;
      }
    }
  }
  return line;
}

struct AppleCodeRow {
  std::int64_t code;
  std::string_view sentence;
};

// Apple's sign-in service: codes of its refusals.
constexpr AppleCodeRow kAuthCodes[] = {
    {-80045, sentence::kAppleSignInServiceDown}, {-45061, sentence::kAppleSignInServiceDown},
    {-36607, sentence::kAppleSignInServiceDown}, {-22421, sentence::kTooManyAttempts},
    {-22406, sentence::kWrongEmailOrPassword},   {-20970, sentence::kWrongEmailOrPassword},
    {-20101, sentence::kWrongEmailOrPassword},   {-21669, sentence::kWrongCode},
    {-20209, sentence::kAppleIdLocked},
};

// Apple's developer services: result codes.
constexpr AppleCodeRow kDeveloperCodes[] = {
    {1102, sentence::kUnder18},
    {4550, sentence::kAppleTermsUpdated},
    {7460, sentence::kTooManyCertificates},
};

// An unknown code gives nullopt, on which the caller logs Apple's message and falls back to a
// general sentence.
std::optional<std::string_view> lookup(std::span<const AppleCodeRow> rows, std::int64_t code) {
  for (const auto& row : rows)
    if (row.code == code) return row.sentence;
  return std::nullopt;
}

struct DeviceRow {
  MobrixError::Kind kind;
  std::string_view sentence;
};

// ApplicationVerificationFailed is absent because device_error_sentence settles it from the
// message text first. A kind without a row, such as Socket, has no sentence of its own.
constexpr DeviceRow kDeviceKinds[] = {
    {MobrixError::Kind::SessionInactive, sentence::kPhoneForgotComputer},
    {MobrixError::Kind::InvalidHostID, sentence::kPhoneForgotComputer},
    {MobrixError::Kind::DeviceNotFound, sentence::kPhoneDisconnected},
    {MobrixError::Kind::DeveloperModeNotEnabled, sentence::kDeveloperModeOff},
    {MobrixError::Kind::PairingDialogResponsePending, sentence::kTrustPending},
    {MobrixError::Kind::UserDeniedPairing, sentence::kTrustDenied},
    {MobrixError::Kind::PasswordProtected, sentence::kPhoneLocked},
    {MobrixError::Kind::Timeout, sentence::kPhoneTooSlow},
};

// Phrases of a lower-cased chain text; any phrase of a row hits, and every
// `also` phrase must be there too. The first hit decides.
struct PhraseRow {
  std::vector<std::string_view> any;
  // Empty means no further condition. Like `any`, it must be written in lower case, as it is
  // searched for in lowered text.
  std::string_view also;
  std::string_view sentence;
};

// Built on the first call and then shared; the rows hold vectors, so the table cannot be a
// constexpr array like the others. Row order matters when a text contains phrases of several rows.
const std::vector<PhraseRow>& phrase_rows() {
  static const std::vector<PhraseRow> rows = {
      {{"not enough available app ids"}, {}, sentence::kFreeAppIdLimit},
      {{"maximum number of installed apps"}, {}, sentence::kFreeAppLimit},
      {{"revoked"}, "certificate", sentence::kCertificateRevoked},
      {{"program license agreement"}, {}, sentence::kAppleTermsUpdated},
      {{"no developer teams"}, {}, sentence::kDeveloperTermsNotAccepted},
      {{"429 too many requests"}, {}, sentence::kTooManyAttempts},
      {{"no 2fa code provided", "no 2fa method selected"}, {}, sentence::kCodeNotEntered},
      {{"sms 2fa code submission failed"}, {}, sentence::kTextedCodeRefused},
      {{"sms 2fa request failed", "failed to request sms 2fa"}, {}, sentence::kCannotTextCode},
      {{"capabilit", "app group"}, {}, sentence::kCapabilityRefused},
      {{"additional authentication required"}, {}, sentence::kOneMoreStep},
  };
  return rows;
}

// The kinds that count as the phone having gone away. A time-out is among them, although
// device_error_sentence has a separate sentence for it.
bool is_lost_connection_kind(MobrixError::Kind kind) {
  return kind == MobrixError::Kind::Socket || kind == MobrixError::Kind::Timeout ||
         kind == MobrixError::Kind::DeviceNotFound;
}

// A failure of this computer's own files (a full disk, a refused data
// folder), as opposed to an I/O failure of the phone connection.
bool has_local_file_failure(const ErrorChain& chain) {
  bool found = false;
  chain.walk([&](const ErrorNode& n) {
    if (const auto* io = n.get<IoError>(); io != nullptr && io->is_local_file()) found = true;
    return !found;
  });
  return found;
}

}  // namespace

std::string render_error_report(std::string_view full_text) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  std::vector<std::string_view> lines;
  for (;;) {
    const auto end = full_text.find('\n', pos);
    // With no further newline the count is npos, which takes the rest of the text. Empty text
    // still gives one empty line, so the loop ends normally.
    lines.push_back(full_text.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  for (auto line : lines) {
    const auto rest = strip_tree_drawing(line);
    if ((rest.size() >= 3 && rest.starts_with("●")) ||
        (rest.size() >= 9 && rest.starts_with("Caused by")))
      kept.push_back(log::cut(rest));
  }
  // The bullet stays in the report: "● copy failed" above "╰─ ● socket closed" becomes "● copy
  // failed <- ● socket closed".
  if (!kept.empty()) {
    std::string out;
    for (const auto& k : kept) {
      if (!out.empty()) out += " <- ";
      out += k;
    }
    return out;
  }
  for (auto line : lines)
    if (auto t = trim(line); !t.empty()) return std::string(log::cut(t));
  // Reached only when each line is blank, so the log line is never left without a reason.
  return "unknown error";
}

std::string render_error_report(const ErrorChain& chain) {
  return render_error_report(chain.full_text());
}

void log_error(const ErrorChain& chain) {
  logger()->warn("operation failed: {}", render_error_report(chain));
}

std::optional<std::string> apple_error_sentence(const SideloadError& error) {
  if (const auto* auth = error.get<SideloadError::AuthWithMessage>()) {
    // A known code needs no extra log line. For an unknown one, Apple's message is logged because
    // the general sentence returned below does not carry it.
    if (auto s = lookup(kAuthCodes, auth->code)) return owned(*s);
    logger()->warn("sign-in refused: {}", log::cut(auth->message));
    return owned(sentence::kSignInNotVerified);
  }
  if (const auto* dev = error.get<SideloadError::DeveloperError>()) {
    if (auto s = lookup(kDeveloperCodes, dev->code)) return owned(*s);
    logger()->warn("developer service refused: {}", log::cut(dev->message));
    return owned(sentence::kAppleRefusedSigning);
  }
  if (error.get<SideloadError::InvalidBundle>()) return owned(sentence::kAppIncomplete);
  if (const auto* m = error.get<SideloadError::MobrixError>())
    return device_error_sentence(m->error);
  return std::nullopt;  // PlistParseError
}

std::optional<std::string> device_error_sentence(const MobrixError& error) {
  if (error.kind == MobrixError::Kind::ApplicationVerificationFailed) {
    // The phone's own message names the reason; its install limit is matched
    // in the case the phone writes it.
    if (contains(error.text, "maximum number of installed apps"))
      return owned(sentence::kFreeAppLimit);
    // "revoked" alone is enough here because the error kind already says verification failed; the
    // phrase table, which sees arbitrary text, also demands "certificate".
    if (contains(to_lower(error.text), "revoked")) return owned(sentence::kCertificateRevoked);
    return owned(sentence::kPhoneRejectedApp);
  }
  for (const auto& row : kDeviceKinds)
    if (row.kind == error.kind) return owned(row.sentence);
  return std::nullopt;
}

std::optional<std::string> sentence_from_text(std::string_view text) {
  const std::string lower = to_lower(text);
  for (const auto& row : phrase_rows()) {
    const bool hit = std::any_of(row.any.begin(), row.any.end(),
                                 [&](std::string_view p) { return contains(lower, p); });
    // A row whose `also` is missing does not end the search. "Certificate was Revoked" gives
    // kCertificateRevoked, while "session revoked" passes on to the later rows.
    if (hit && (row.also.empty() || contains(lower, row.also))) return owned(row.sentence);
  }
  return std::nullopt;
}

bool is_connection_lost(const ErrorChain& chain) {
  bool lost = false;
  chain.walk([&](const ErrorNode& n) {
    // Each typed node sets `lost` afresh, and the walk stops at the first that makes it true. A
    // local file failure leaves it false, so a later node can still report a lost connection.
    if (const auto* m = n.get<MobrixError>()) lost = is_lost_connection_kind(m->kind);
    // Only I/O of the phone connection: a full disk or a refused data folder
    // on this computer is no sign that the phone went away.
    if (const auto* io = n.get<IoError>()) lost = !io->is_local_file();
    return !lost;
  });
  if (lost) return true;
  // Catches connection failures that show only in the wording, with no typed node to say so.
  const std::string lower = to_lower(chain.full_text());
  return contains(lower, "socket io failed") || contains(lower, "connection reset") ||
         contains(lower, "broken pipe");
}

bool is_network_error(const ErrorChain& chain) {
  bool network = false;
  chain.walk([&](const ErrorNode& n) {
    if (const auto* h = n.get<HttpError>())
      network = h->is_connect() || h->is_timeout() || h->is_request();
    return !network;
  });
  if (network) return true;
  const std::string lower = to_lower(chain.full_text());
  // Matched against lowered text. "timed out" is broad and hits time-outs of any origin, which is
  // why error_sentence asks this function only after its more exact tests.
  static constexpr std::string_view kPhrases[] = {
      "dns error", "error sending request",  "connection refused",
      "timed out", "network is unreachable", "no route to host",
  };
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view p) { return contains(lower, p); });
}

std::string error_sentence(const ErrorChain& chain) {
  log_error(chain);

  std::optional<std::string> found;
  // The first node that yields a sentence wins. A recognised type may still yield none, and then
  // `found` stays empty and the walk continues.
  chain.walk([&](const ErrorNode& n) {
    if (const auto* s = n.get<SideloadError>())
      found = apple_error_sentence(*s);
    else if (const auto* m = n.get<MobrixError>())
      found = device_error_sentence(*m);
    else if (n.get<CredentialError>())
      found = owned(sentence::kCredentialStoreRefused);
    else if (n.get<PlistError>())
      found = owned(sentence::kAppIncomplete);
    return !found;
  });
  if (found) return std::move(*found);

  const std::string full = chain.full_text();
  // Phrases go before HTTP statuses because they say more: a refusal that mentions an app group
  // gets kCapabilityRefused, not the general sentence for its 4xx status.
  if (auto s = sentence_from_text(full)) return std::move(*s);

  // The sign-in helper (the anisette server) speaks HTTP too; a refusal that
  // names it is about the helper, not Apple.
  const bool mentions_helper = contains(to_lower(full), "anisette");
  std::optional<std::string_view> decided;
  chain.walk([&](const ErrorNode& n) {
    const auto* h = n.get<HttpError>();
    if (h == nullptr) return true;
    // No answer arrived at all, so this is treated as a connection problem even when the text
    // names the helper.
    if (h->is_connect() || h->is_timeout()) {
      decided = sentence::kAppleUnreachable;
      return false;
    }
    // Also guards the dereference below: a status failure without a stored number is skipped.
    if (!h->is_status() || !h->status) return true;
    const int status = *h->status;
    std::string_view candidate;
    // Decided ahead of the 4xx range, and directly, so the helper's name in the text does not
    // change it.
    if (status == 429) {
      decided = sentence::kTooManyAttempts;
      return false;
    }
    // These two must come before the 4xx range, which would otherwise give them the "turned down"
    // sentence.
    if (status == 401 || status == 403)
      candidate = sentence::kSignInNoLongerAccepted;
    else if (status >= 400 && status <= 499)
      candidate = sentence::kAppleTurnedDownRequest;
    else if (status >= 500 && status <= 599)
      candidate = sentence::kAppleSignInServiceDown;
    else
      return true;
    // A 503 gives kAppleSignInServiceDown, but kSignInHelperUnreachable when the chain names the
    // helper. Statuses outside 400 to 599 never get here; the walk moves on to the next node.
    decided = mentions_helper ? sentence::kSignInHelperUnreachable : candidate;
    return false;
  });
  if (decided) return owned(*decided);

  // The helper was named, but no HTTP node settled the matter. This goes before the network test,
  // which would blame the connection to Apple.
  if (mentions_helper) return owned(sentence::kSignInHelperUnreachable);
  if (is_network_error(chain)) return owned(sentence::kAppleUnreachable);
  return owned(sentence::kSomethingWentWrong);
}

std::string install_error_sentence(const ErrorChain& chain, bool over_wifi) {
  log_error(chain);

  // Goes before the device table, so a DeviceNotFound node found during an install reads as
  // "stopped answering", not as kPhoneDisconnected. The Wi-Fi flag changes only the advice; both
  // sentences map to the copyDropped code.
  if (is_connection_lost(chain))
    return owned(over_wifi ? sentence::kPhoneStoppedAnsweringWifi
                           : sentence::kPhoneStoppedAnswering);
  // Where a lost connection would have been reported, a failure of this
  // computer's files gets the sentence about this computer instead.
  if (has_local_file_failure(chain)) return owned(sentence::kComputerDiskFull);

  std::optional<std::string> found;
  // Credential and plist nodes are not looked at here, unlike in error_sentence; a chain with only
  // those goes on to the phrases and then the general install sentence.
  chain.walk([&](const ErrorNode& n) {
    if (const auto* m = n.get<MobrixError>())
      found = device_error_sentence(*m);
    else if (const auto* s = n.get<SideloadError>())
      found = apple_error_sentence(*s);
    return !found;
  });
  if (found) return std::move(*found);

  if (auto s = sentence_from_text(chain.full_text())) return std::move(*s);
  return owned(sentence::kPhoneDidNotTakeApp);
}

}  // namespace zovazizor::state
