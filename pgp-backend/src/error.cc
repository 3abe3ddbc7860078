/*
 * Turns backend errors into codes and text: each Kind indexes two parallel tables for its numeric
 * status and its name, display gives a sentence for users and report a constructor-like form for
 * debugging. Cause holds a chain of messages; Cause::from builds it from an openpgp::Error, and it
 * is flattened by to_string or nested by report. report passes texts through quoted, which escapes
 * control bytes. recorded writes the cause, context and a backtrace to standard error and only
 * then hands both to the error factory.
 */
#include "error.hh"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>

#include "frame.hh"

namespace Tavo::Pgp {
namespace {

using Kind = BackendError::Kind;

// Entry i belongs to the Kind with value i, so this table, kKindNames and the enumeration must
// keep the same order; a shorter list would leave zero-filled entries rather than fail to compile.
constexpr std::array<TavoStatus, BackendError::kKindCount> kStatusTable = {
    0,      0x111,  0x121,  0x1ff,  0x201, 0x203, 0x206, 0x212, 0x220, 0x221,
    0x223,  0x400,  0x401,  0x402,  0x403, 0x404, 0x405, 0x406, 0x407, 0x40a,
    0x4ff,  0x601,  0xa00,  0xa01,  0xa02, 0xff04, -4,   -2,    -1,
};

constexpr std::array<const char*, BackendError::kKindCount> kKindNames = {
    "StatusOk",
    "InitCryptoLibInitFailed",
    "InitCannotOpenDB",
    "UnknownDbError",
    "KeyNotFound",
    "GetKeyFailed",
    "KeyUnsuitable",
    "CannotDeleteKey",
    "KeyImported",
    "NoKeyImported",
    "SomeKeysImported",
    "Unencrypted",
    "Verified",
    "Decrypted",
    "DecryptedAndVerified",
    "DecryptWrongFormat",
    "DecryptNoKey",
    "DecryptSignatureDoesNotMatch",
    "VerifyNoKey",
    "VerifySignerKeyRevoked",
    "CannotDecryptUnknown",
    "CannotCreateKey",
    "PassphraseRequired",
    "WrongPassphrase",
    "PassphraseForNewKeysRequired",
    "CannotConfig",
    "IllegalValue",
    "OutOfMemory",
    "UnknownError",
};

// A text in double quotes with C-style escapes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // With true, quotes and backslashes are escaped as well, so an embedded quote cannot end the
    // quoted text early.
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string key_handle_report(const openpgp::KeyHandle& h) {
    // A fingerprint handle gives "Fingerprint(HEX)", any other "KeyID(HEX)", with HEX taken from
    // h.hex().
    return (h.is_fingerprint() ? "Fingerprint(" : "KeyID(") + h.hex() + ")";
}

// No cause gives an empty text, so display then ends with ": ".
std::string own_cause_text(const Cause* cause) { return cause ? cause->text() : std::string(); }

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool quotes_and_backslashes) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each case uses continue, which moves on to the next byte of the for loop; only default
        // falls through to the byte checks below.
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '"':
            case '\\':
                if (quotes_and_backslashes) out.push_back('\\');
                out.push_back(static_cast<char>(c));
                continue;
            default:
                break;
        }
        char buf[8];
        // Other C0 controls and DEL become \xNN, e.g. byte 1 gives "\x01".
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F in UTF-8: C1 controls, which some terminals obey as well.
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[++i]));
            out += buf;
        } else {
            // All other bytes, other UTF-8 sequences included, are copied unchanged.
            out.push_back(static_cast<char>(c));
        }
    }
}

Cause Cause::from(const openpgp::Error& error) {
    // Build from the innermost link outwards.
    std::optional<Cause> chain;
    // Iterating from the last cause makes it the innermost: causes A then B with message M give
    // Cause(M, Cause(A, Cause(B))).
    for (auto it = error.causes.rbegin(); it != error.causes.rend(); ++it) {
        chain = chain ? Cause(*it, std::move(*chain)) : Cause(*it);
    }
    // Without causes the result is a single link holding only the message.
    return chain ? Cause(error.message, std::move(*chain)) : Cause(error.message);
}

std::string Cause::to_string() const {
    std::string out = text_;
    // For the chain above this gives "M: A: B".
    for (const Cause* c = inner(); c != nullptr; c = c->inner()) out.append(": ").append(c->text());
    return out;
}

std::string Cause::report() const {
    std::string out = "Cause(" + quoted(text_);
    // Nests like the chain itself, e.g. Cause("M", Cause("A")).
    if (inner_) out += ", " + inner_->report();
    return out + ")";
}

const char* kind_name(BackendError::Kind kind) noexcept {
    return kKindNames[static_cast<std::size_t>(kind)];
}

TavoStatus BackendError::status() const noexcept { return kStatusTable[static_cast<std::size_t>(kind_)]; }

std::string BackendError::display() const {
    switch (kind_) {
        case Kind::StatusOk: return "Success";
        case Kind::InitCryptoLibInitFailed: return "Initializing the crypto library failed: " + text_;
        case Kind::InitCannotOpenDB: return "Opening the database failed: " + text_;
        case Kind::UnknownDbError: return "Database error: " + text_;
        case Kind::KeyNotFound: return "Key " + (handle_ ? handle_->hex() : std::string()) + " not present in database";
        case Kind::GetKeyFailed: return "Getting key: " + text_;
        case Kind::KeyUnsuitable: return "Key unsuitable: " + own_cause_text(cause());
        case Kind::CannotDeleteKey: return "Cannot delete key: " + own_cause_text(cause());
        case Kind::KeyImported: return "Imported key";
        case Kind::NoKeyImported: return "No key imported";
        case Kind::SomeKeysImported: return "Some keys imported";
        case Kind::Unencrypted: return "Message not encrypted and not verified";
        case Kind::Verified: return "Message not encrypted, but verified";
        case Kind::Decrypted: return "Decrypted message";
        case Kind::DecryptedAndVerified: return "Decrypted and verified message";
        case Kind::DecryptWrongFormat: return "Decrypted failed: wrong format";
        case Kind::DecryptNoKey: return "Decrypted failed: no key";
        case Kind::DecryptSignatureDoesNotMatch: return "Decrypted failed: signature does not match";
        case Kind::VerifyNoKey: return "Verification failed: no key";
        case Kind::VerifySignerKeyRevoked: return "Signer's key is revoked";
        case Kind::CannotDecryptUnknown: return "Cannot decrypt: " + text_;
        case Kind::CannotCreateKey: return "Cannot create key";
        case Kind::PassphraseRequired: return "Passphrase required";
        case Kind::WrongPassphrase: return "Bad passphrase";
        case Kind::PassphraseForNewKeysRequired: return "Passphrase required for new keys";
        case Kind::CannotConfig: return "Invalid configuration: " + text_;
        case Kind::IllegalValue: return "Illegal value: " + text_;
        case Kind::OutOfMemory:
            return "Out of memory: " + std::to_string(size_) + " bytes for " + text_;
        case Kind::UnknownError: return "Unknown error: " + text_;
    }
    // Reached only for values outside the enumerators, since every case above returns.
    return "Unknown error";
}

std::string BackendError::report() const {
    std::vector<std::string> items;
    // Built before the switch, although only some kinds use it; an absent cause reads None.
    const std::string cause_report = cause_ ? cause_->report() : std::string("None");
    switch (kind_) {
        case Kind::InitCryptoLibInitFailed:
        case Kind::CannotDecryptUnknown:
        case Kind::CannotConfig:
        case Kind::IllegalValue:
            items = {quoted(text_)};
            break;
        case Kind::InitCannotOpenDB:
        case Kind::UnknownDbError:
        case Kind::GetKeyFailed:
        case Kind::KeyUnsuitable:
        case Kind::CannotDeleteKey:
        case Kind::CannotCreateKey:
        case Kind::WrongPassphrase:
        case Kind::UnknownError:
            items = {cause_report, quoted(text_)};
            break;
        case Kind::DecryptNoKey:
        case Kind::VerifyNoKey:
            items = {cause_report};
            break;
        case Kind::KeyNotFound:
            items = {handle_ ? key_handle_report(*handle_) : std::string("None")};
            break;
        case Kind::OutOfMemory:
            items = {quoted(text_), std::to_string(size_)};
            break;
        // Kinds not listed print as the bare name, e.g. "Verified".
        default:
            break;
    }
    std::string out = kind_name(kind_);
    if (items.empty()) return out;
    out += '(';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    // OutOfMemory with text buf and size 64 gives OutOfMemory("buf", 64).
    return out + ')';
}

namespace {

void write_error_record(const Cause& cause, std::string_view context) {
    std::string record = "Error: " + cause.to_string() + ": ";
    record.append(context).push_back('\n');

    constexpr int kMaxFrames = 64;
    void* frames[kMaxFrames];
    const int depth = backtrace(frames, kMaxFrames);
    // backtrace_symbols returns one block holding the pointer array and the strings, so a single
    // free releases it; a null result prints each frame as "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, depth), &std::free);
    for (int i = 0; i < depth; ++i) {
        record += "  ";
        record += symbols ? symbols.get()[i] : "?";
        record += '\n';
    }
    record += '\n';
    // The whole record is passed in one write_stderr call.
    write_stderr(record);
}

}  // namespace

BackendError recorded(MakeError make, Cause cause, std::string context) {
    // Written before make runs, because cause and context are moved into make afterwards.
    write_error_record(cause, context);
    return make(std::move(cause), std::move(context));
}

}  // namespace Tavo::Pgp
